// Seeking: key-frame search in every direction, and GotoFrame with and without the second
// of sound before the target, checked against a handle that decoded every frame in order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder/playback.h"
#include "playback/sound_driver.h"
#include "tests/fake_sound.h"
#include "tests/playback_fixture.h"

namespace {

using namespace vell;

std::vector<uint8_t> File(uint32_t frames, const std::vector<uint32_t>& keys) {
  std::vector<vtest::SoundTrackSpec> tracks(1);
  return vtest::BuildVell(vtest::SoundFileSpec(frames, tracks, 18, keys));
}

// The picture of frame n as a handle that decoded frames 1..n in order shows it.
std::vector<uint8_t> Picture(const std::vector<uint8_t>& image, uint32_t n) {
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  for (uint32_t f = 1; f <= n; ++f) {
    DecodeFrame(h);
    if (f < n) NextFrame(h);
  }
  const uint8_t* p = h->yuv_planes[h->plane_set];
  std::vector<uint8_t> out(p, p + h->luma_pitch * h->luma_rows * 3 / 2);
  DecoderClose(h);
  return out;
}

std::vector<uint8_t> Current(const DecoderHandle* h) {
  const uint8_t* p = h->yuv_planes[h->plane_set];
  return std::vector<uint8_t>(p, p + h->luma_pitch * h->luma_rows * 3 / 2);
}

TEST(FindKeyFrame, EveryDirection) {
  const std::vector<uint8_t> image = File(12, {1, 5, 9});
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  struct Case {
    uint32_t n, flags, key;
  } cases[] = {
      {5, 0, 5},    {7, 0, 5},   {5, 0x80, 1}, {2, 0, 1},     {1, 0, 1},    {1, 0x80, 0},  // backwards
      {6, 1, 9},    {9, 1, 9},   {9, 0x81, 0}, {10, 1, 0},                                   // forwards
      {7, 2, 5},    {8, 2, 9},   {3, 2, 1},    {12, 0x82, 9}, {5, 0x82, 1},                  // nearest
      {4, 3, 0},    {0, 0, 0},   {13, 0, 0},                                                 // others
  };
  for (const Case& c : cases) EXPECT_EQ(FindKeyFrame(h, c.n, c.flags), c.key) << c.n << " " << c.flags;
  DecoderClose(h);

  // Only frame 1 is a key frame: backwards from any later frame gives 1; 0x80 never gives n.
  const std::vector<uint8_t> one = File(8, {1});
  h = DecoderOpenMemory(one.data(), one.size(), 0);
  for (uint32_t n = 2; n <= 8; ++n) EXPECT_EQ(FindKeyFrame(h, n, 0), 1u) << n;
  EXPECT_EQ(FindKeyFrame(h, 1, 0), 1u);
  EXPECT_EQ(FindKeyFrame(h, 1, 0x80), 0u);
  EXPECT_EQ(FindKeyFrame(h, 3, 1), 0u);
  EXPECT_EQ(FindKeyFrame(nullptr, 3, 0), 0u);
  DecoderClose(h);
}

TEST(GotoFrame, DecodesFromTheKeyFrameAndLeavesTheTargetUndecoded) {
  const std::vector<uint8_t> image = File(40, {1, 12, 30});
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);  // no sound: no pre-roll
  ASSERT_NE(h, nullptr);
  struct Case {
    uint32_t target, decoded;  // frames the seek decodes
  } cases[] = {{14, 2}, {20, 5}, {31, 1}, {29, 17}, {12, 0}, {3, 2}, {40, 10}};
  for (const Case& c : cases) {
    const uint32_t before = h->frames_decoded;
    GotoFrame(h, c.target, 0);
    EXPECT_EQ(h->current_frame, c.target);
    EXPECT_NE(h->last_decoded_frame, c.target);
    EXPECT_EQ(h->frames_decoded - before, c.decoded) << c.target;
    if (c.decoded) {
      EXPECT_EQ(h->schedule_start, 0u) << c.target;  // the schedule starts again after a seek
    }
    ASSERT_EQ(DecodeFrame(h), 0);
    EXPECT_EQ(Current(h), Picture(image, c.target)) << c.target;
  }
  // To the current frame: nothing happens.
  const uint32_t before = h->frames_decoded;
  GotoFrame(h, 40, 0);
  EXPECT_EQ(h->frames_decoded, before);
  EXPECT_EQ(h->last_decoded_frame, 40u);
  // Clamped to the file.
  GotoFrame(h, 0, 0);
  EXPECT_EQ(h->current_frame, 1u);
  GotoFrame(h, 500, 0);
  EXPECT_EQ(h->current_frame, 40u);
  // Exact without pre-roll: only loaded.
  const uint32_t n = h->frames_decoded;
  GotoFrame(h, 20, GOTO_EXACT | GOTO_NO_PREROLL);
  EXPECT_EQ(h->current_frame, 20u);
  EXPECT_EQ(h->frames_decoded, n);
  DecoderClose(h);
}

TEST(GotoFrame, TheChangedMapAccumulatesUntilTheNextBlit) {
  const std::vector<uint8_t> image = File(40, {1, 12});
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> screen(32 * 32 * 4);
  DecodeFrame(h);
  CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3);
  GotoFrame(h, 14, 0);  // decodes 12 (everything) and 13
  EXPECT_EQ(h->blit_skipped, 1u);
  EXPECT_EQ(GetChangedRects(h, 0), 0);
  DecodeFrame(h);  // frame 14 adds its own change to the map
  CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3);
  ASSERT_EQ(GetChangedRects(h, 0), 1);
  EXPECT_EQ(h->rects[0].width, 32);
  EXPECT_EQ(h->rects[0].height, 32);
  DecoderClose(h);
}

TEST(GotoFrame, WithSoundTheSecondBeforeIsDecodedForItsSound) {
  vtest::FakeSound fake;
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake.system()), 1);
  const std::vector<uint8_t> image = File(60, {1, 40});
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->open_track_count, 1u);
  TaskLock(&h->sound_task);
  SoundStream* s = &h->track_states[0];

  // Frame 42: from 17 (25 frames earlier), sound only up to the key frame 40, then 40 and
  // 41 with their pictures.
  GotoFrame(h, 42, 0);
  EXPECT_EQ(h->current_frame, 42u);
  EXPECT_EQ(h->frames_decoded, 42u - 17u);
  EXPECT_EQ(h->video_on, 1u);
  EXPECT_EQ(h->sound_playing, 1u);  // back on after the seek
  EXPECT_GT(s->buffered + s->queued(s), 0u);
  ASSERT_EQ(DecodeFrame(h), 0);
  EXPECT_EQ(Current(h), Picture(image, 42));

  // Without pre-roll only the key frame's run is decoded; with video off, no picture work.
  GotoFrame(h, 45, GOTO_NO_PREROLL);
  EXPECT_EQ(h->frames_decoded, 26u + 2u);  // 43, 44
  EXPECT_EQ(SetVideoOn(h, 0), 1);
  const std::vector<uint8_t> held = Current(h);
  ASSERT_EQ(DecodeFrame(h), 0);
  EXPECT_EQ(Current(h), held);
  EXPECT_EQ(SetVideoOn(h, 1), 0);
  TaskUnlock(&h->sound_task);
  DecoderClose(h);
  SelectSoundDriver(nullptr, nullptr);
}

}  // namespace
