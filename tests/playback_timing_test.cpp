// Pacing, blit skipping and statistics of a decoder handle on a test clock: the schedule
// with and without sound, the late offset, the skip rule, pause, the timers, the summary
// and run-time statistics, and the summary text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder/playback.h"
#include "foundation/memory.h"
#include "playback/sound_driver.h"
#include "tests/fake_sound.h"
#include "tests/playback_fixture.h"

namespace {

using namespace vell;

uint32_t g_now = 1000;
bool NoCounter(uint64_t*) { return false; }
uint64_t NoTicks() { return 0; }
uint32_t TestMs() { return g_now; }
const TimerClocks kTestClocks = {NoCounter, NoTicks, TestMs};

class PlaybackTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    TimerSetClocks(&kTestClocks);
    std::vector<vtest::SoundTrackSpec> tracks(1);
    image_ = vtest::BuildVell(vtest::SoundFileSpec(60, tracks));
  }
  void TearDown() override {
    for (DecoderHandle* h : open_) TaskUnlock(&h->sound_task);
    for (DecoderHandle* h : open_) DecoderClose(h);
    SelectSoundDriver(nullptr, nullptr);
    TimerSetClocks(nullptr);
  }
  // A 25 fps, 32x32 handle; with `sound` its track plays on the fake block driver (the test
  // holds the sound lock, so only its own calls service the sound).
  DecoderHandle* Open(bool sound, uint32_t flags = 0) {
    if (sound) {
      EXPECT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
    }
    PresetTracks(sound ? 1 : 0, std::vector<uint32_t>{0}.data());
    DecoderHandle* h = DecoderOpenMemory(image_.data(), image_.size(), flags | OPEN_PRESET_TRACKS);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(h->open_track_count, sound ? 1u : 0u);
    TaskLock(&h->sound_task);
    open_.push_back(h);
    return h;
  }
  // Decodes the current frame at the current time and loads the next one.
  void Step(DecoderHandle* h) {
    ASSERT_EQ(DecodeFrame(h), 0);
    NextFrame(h);
  }
  std::vector<uint8_t> image_;
  vtest::FakeSound fake_;
  std::vector<DecoderHandle*> open_;
};

TEST_F(PlaybackTiming, WithoutSoundTheScheduleRestartsWhenFarBehind) {
  DecoderHandle* h = Open(false);
  EXPECT_EQ(ShouldWait(h), 0);  // nothing decoded yet
  EXPECT_EQ(h->late_threshold, 80u);
  ASSERT_EQ(DecodeFrame(h), 0);  // t = 1000: the schedule starts
  EXPECT_EQ(h->schedule_start, 1000u);
  g_now = 1039;
  EXPECT_EQ(ShouldWait(h), 1);
  g_now = 1040;  // one period on
  EXPECT_EQ(ShouldWait(h), 0);
  NextFrame(h);
  Step(h);  // frame 2 at 1040
  g_now = 1080 + 80;  // frame 3 was due at 1080: 80 ms late is not beyond two periods
  EXPECT_EQ(ShouldWait(h), 0);
  EXPECT_EQ(h->schedule_start, 1000u);
  Step(h);  // frame 3
  g_now = 1120 + 81;  // frame 4 81 ms late: the schedule restarts now
  EXPECT_EQ(ShouldWait(h), 0);
  EXPECT_EQ(h->schedule_start, 1201u);
  EXPECT_EQ(h->schedule_frame, 2u);
  EXPECT_EQ(h->late_offset, 0u);
  Step(h);  // frame 4, shown late; frame 5 is not due at once but on the new schedule
  EXPECT_EQ(ShouldWait(h), 1);
  g_now = 1201 + 79;
  EXPECT_EQ(ShouldWait(h), 1);
  g_now = 1201 + 80;
  EXPECT_EQ(ShouldWait(h), 0);
  EXPECT_EQ(h->skipped_blits, 0u);
}

TEST_F(PlaybackTiming, WithSoundTheLateOffsetFallsToZeroOverASecond) {
  DecoderHandle* h = Open(true);
  ASSERT_EQ(h->sound_playing, 1u);
  ASSERT_EQ(DecodeFrame(h), 0);
  NextFrame(h);
  g_now = 1000 + 40 + 1000;  // frame 2 a second late
  EXPECT_EQ(ShouldWait(h), 0);
  EXPECT_EQ(h->schedule_start, 1000u);  // kept: sound goes on
  EXPECT_EQ(h->late_step, 40u);         // lateness x 1 / 25 per frame
  EXPECT_EQ(h->late_offset, 960u);
  uint32_t frames = 1;
  for (uint32_t expected = 920;; expected -= 40) {
    ASSERT_EQ(DecodeFrame(h), 0);
    NextFrame(h);
    ASSERT_EQ(ShouldWait(h), 0);  // every frame is due at once while the offset eases
    ++frames;
    EXPECT_EQ(h->late_offset, expected);
    if (!expected) break;
  }
  EXPECT_EQ(frames, 25u);  // one second of frames at 25 fps
  for (int result : {0, 1}) {  // back on the schedule: the next frame is due now, then later
    ASSERT_EQ(DecodeFrame(h), 0);
    EXPECT_EQ(ShouldWait(h), result);
    EXPECT_EQ(h->late_offset, 0u);
    NextFrame(h);
  }
}

TEST_F(PlaybackTiming, LateBlitsAreSkippedAtMostThreeInARowNeverFrames) {
  DecoderHandle* h = Open(true);
  std::vector<uint8_t> screen(32 * 32 * 4, 0xEE);
  ASSERT_EQ(DecodeFrame(h), 0);  // t = 1000
  EXPECT_EQ(CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3), 0);
  EXPECT_NE(screen[0], 0xEE);
  struct Expect {
    uint32_t at;
    int result;
    uint32_t skip_run, skipped;
  } steps[] = {
      // After frame f is decoded, frame f + 1 is due at 1000 + 40 f.
      {1040, 0, 0, 0},  // frame 2: early
      {1200, 0, 0, 0},  // frame 3: 80 ms late, within two periods
      {1241, 1, 1, 1},  // frame 4: 81 ms late, skipped
      {1400, 1, 2, 2},
      {1500, 1, 3, 3},
      {1600, 0, 0, 3},  // the fourth late blit in a row is performed
      {1700, 1, 1, 4},
  };
  uint32_t frame = 1;
  for (const Expect& e : steps) {
    NextFrame(h);
    g_now = e.at;
    ASSERT_EQ(DecodeFrame(h), 0);
    ++frame;
    std::fill(screen.begin(), screen.end(), 0xEE);
    EXPECT_EQ(CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3), e.result) << "frame " << frame;
    EXPECT_EQ(h->blit_skipped, uint32_t(e.result)) << frame;
    EXPECT_EQ(h->skip_run, e.skip_run) << frame;
    EXPECT_EQ(h->skipped_blits, e.skipped) << frame;
    const bool untouched = std::all_of(screen.begin(), screen.end(), [](uint8_t b) { return b == 0xEE; });
    EXPECT_EQ(untouched, e.result == 1) << frame;
    // A skipped blit has no rectangles; its changes wait in the map for the next blit.
    // Frame f changes the macroblock ((f - 1) % 2, (f - 1) / 2 % 2) of the 2 x 2.
    const int rects = GetChangedRects(h, 0);
    if (e.result == 1) {
      EXPECT_EQ(rects, 0) << frame;
    } else if (frame == 7) {  // frames 4 to 7 changed all four macroblocks
      ASSERT_EQ(rects, 1);
      EXPECT_EQ(h->rects[0].left, 0);
      EXPECT_EQ(h->rects[0].top, 0);
      EXPECT_EQ(h->rects[0].width, 32);
      EXPECT_EQ(h->rects[0].height, 32);
    } else if (frame > 1) {
      ASSERT_EQ(rects, 1) << frame;
      EXPECT_EQ(h->rects[0].left, int((frame - 1) % 2 * 16)) << frame;
      EXPECT_EQ(h->rects[0].top, int((frame - 1) / 2 % 2 * 16)) << frame;
      EXPECT_EQ(h->rects[0].width, 16);
    }
  }
  EXPECT_EQ(h->frames_decoded, frame);  // every frame was decoded

  // Never-skip, in the copy flags or at open: copied, but reported late.
  NextFrame(h);
  g_now = 2000;
  ASSERT_EQ(DecodeFrame(h), 0);
  std::fill(screen.begin(), screen.end(), 0xEE);
  EXPECT_EQ(CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3 | OPEN_NEVER_SKIP), 1);
  EXPECT_NE(screen[0], 0xEE);
  EXPECT_EQ(h->blit_skipped, 0u);
  EXPECT_EQ(h->skipped_blits, 4u);

  // Without sound nothing is skipped, however late.
  DecoderHandle* q = Open(false);
  ASSERT_EQ(DecodeFrame(q), 0);
  NextFrame(q);
  g_now += 5000;
  ASSERT_EQ(DecodeFrame(q), 0);
  EXPECT_EQ(CopyFrame(q, screen.data(), 32 * 4, 32, 0, 0, 3), 0);
  EXPECT_EQ(q->skipped_blits, 0u);
}

TEST_F(PlaybackTiming, AsFastAsPossibleNeverWaitsOrSkips) {
  PresetFrameRate(0, 0);
  DecoderHandle* h = Open(true, OPEN_PRESET_RATE);
  ASSERT_EQ(h->rate_numerator, 0u);
  EXPECT_EQ(h->late_threshold, 2000u);
  std::vector<uint8_t> screen(32 * 32 * 4);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ShouldWait(h), 0);
    ASSERT_EQ(DecodeFrame(h), 0);
    g_now += 3000;
    EXPECT_EQ(CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3), 0);
    NextFrame(h);
  }
  EXPECT_EQ(h->skipped_blits, 0u);
}

TEST_F(PlaybackTiming, PauseHoldsTheScheduleAndTheSound) {
  DecoderHandle* h = Open(true);
  vtest::FakeDevice* d = fake_.last();
  EXPECT_EQ(SetPaused(h, 1), 1);
  EXPECT_EQ(ShouldWait(h), 1);  // paused before the first frame: wait
  EXPECT_EQ(SetPaused(h, 0), 0);
  Step(h);  // frame 1: the driver pre-rolls and plays the lead
  ASSERT_TRUE(d->running);
  g_now = 1100;
  ShouldWait(h);
  EXPECT_EQ(SetPaused(h, 1), 1);
  EXPECT_FALSE(d->running);
  g_now = 9000;
  EXPECT_EQ(ShouldWait(h), 1);
  EXPECT_EQ(SetPaused(h, 0), 0);
  EXPECT_TRUE(d->running);
  EXPECT_EQ(h->schedule_start, 0u);  // restarts with the next frame
  EXPECT_EQ(h->late_offset, 0u);
  Step(h);
  EXPECT_EQ(h->schedule_start, 9000u);
  EXPECT_EQ(ShouldWait(h), 1);
}

TEST_F(PlaybackTiming, TimersSummaryAndRealtimeStatistics) {
  DecoderHandle* h = Open(false);
  std::vector<uint8_t> screen(32 * 32 * 4);
  // Frame k takes 10 x k ms between its decode and the next wait (blit time).
  for (uint32_t k = 1; k <= 5; ++k) {
    ASSERT_EQ(DecodeFrame(h), 0);
    CopyFrame(h, screen.data(), 32 * 4, 32, 0, 0, 3);
    g_now += 10 * k;
    ShouldWait(h);
    g_now += 40;
    NextFrame(h);
  }
  EXPECT_EQ(h->blit_ms, 150u);
  EXPECT_EQ(h->slowest_ms, 50u);
  EXPECT_EQ(h->slowest_frame, 5u);
  EXPECT_EQ(h->second_slowest_ms, 40u);
  EXPECT_EQ(h->second_slowest_frame, 4u);

  PlaybackSummary s;
  GetPlaybackSummary(h, &s);
  EXPECT_EQ(s.width, 32u);
  EXPECT_EQ(s.height, 32u);
  EXPECT_EQ(s.playback_ms, 350u);
  EXPECT_EQ(s.file_rate_numerator, 25u);
  EXPECT_EQ(s.rate_numerator, 25u);
  EXPECT_EQ(s.rate_denominator, 1u);
  EXPECT_EQ(s.total_frames, 60u);
  EXPECT_EQ(s.frames_played, 5u);
  EXPECT_EQ(s.skipped_frames, 0u);
  EXPECT_EQ(s.blit_ms, 150u);
  EXPECT_EQ(s.slowest_ms, 50u);
  EXPECT_EQ(s.peak_frame, h->peak_window_frame + 1);
  EXPECT_EQ(s.peak_data_rate, h->peak_window_bytes);
  const uint32_t data = h->body_size - FrameOffset(h, 0);
  EXPECT_EQ(s.average_frame_size, data / 60);
  EXPECT_EQ(s.average_data_rate, uint32_t(uint64_t(data) * 25 / 60));
  EXPECT_EQ(s.total_memory, uint32_t(h->total_memory));
  EXPECT_GT(s.total_memory, 0u);

  RealtimeStats r;
  GetRealtimeStats(h, &r, 0);  // at frame 6 (5 decoded): n = 5
  EXPECT_EQ(r.frames, 5u);
  EXPECT_EQ(r.frame, 5u);
  EXPECT_EQ(r.elapsed_ms, 1260u - 960u);  // one period before frame 1 to frame 5's decode
  EXPECT_EQ(r.blit_ms, 100u);                     // frames 1 to 4
  EXPECT_EQ(r.data_rate, uint32_t(uint64_t(h->frame_index[6] - h->frame_index[1]) * 25 / 5));
}

TEST_F(PlaybackTiming, RealtimeStatisticsAtTheFirstFrameUseOneFrame) {
  DecoderHandle* h = Open(false);
  g_now = 5000;
  ASSERT_EQ(DecodeFrame(h), 0);
  RealtimeStats r;
  GetRealtimeStats(h, &r, 0);
  EXPECT_EQ(r.frames, 1u);
  EXPECT_EQ(r.elapsed_ms, 40u);  // seeded with one period of the file's rate
  EXPECT_EQ(r.data_rate, uint32_t(uint64_t(h->frame_index[1] - h->frame_index[0]) * 25));
  GetRealtimeStats(h, &r, 100);  // beyond the window: clamped as well
  EXPECT_EQ(r.frames, 1u);
}

TEST(PlaybackSummaryText, FollowsThePlayersLayout) {
  PlaybackSummary s{};
  s.width = 320;
  s.height = 240;
  s.playback_ms = 4000;
  s.file_rate_numerator = 30000;
  s.file_rate_denominator = 1001;
  s.rate_numerator = 30000;
  s.rate_denominator = 1001;
  s.open_ms = 12;
  s.total_frames = 120;
  s.frames_played = 119;
  s.skipped_blits = 3;
  s.sound_skips = 1;
  s.blit_ms = 400;
  s.read_ms = 41;
  s.video_ms = 1234;
  s.audio_ms = 200;
  s.idle_read_ms = 5;
  s.background_read_ms = 7;
  s.device_speed = 123456;
  s.slowest_ms = 45;
  s.second_slowest_ms = 0;
  s.slowest_frame = 1;
  s.second_slowest_frame = 17;
  s.average_data_rate = 187500;
  s.average_frame_size = 6250;
  s.total_memory = 1000000;
  s.input_memory = 196608;
  s.highest_input_memory = 196608;
  s.peak_data_rate = 250000;
  s.peak_frame = 31;
  EXPECT_EQ(PlaybackSummaryText(s, "Memory buffer", 320, 240, 32),
            "Video: 320 x 240 at 29.9 frames/sec\n"
            "Total frames: 120\n\n"
            "Total frames played: 119\n"
            "Frame rate played: 29.9 frames/sec\n"
            "Frame rate obtained: 29.7 frames/sec\n"
            "Skipped frames: 0\n"
            "Skipped blits: 3\n"
            "Sound skips: 1\n\n"
            "Percentage spent decompressing video: 30.8\n"
            "Percentage spent decompressing audio: 5.0\n"
            "Percentage spent blitting: 10.0\n"
            "Percentage spent reading: 1.0\n"
            "Percentage spent reading while idle: 0.1\n"
            "Percentage spent reading in background: 0.1\n"
            "Speed of playback device: 123456 bytes/sec\n\n"
            "Total playback time: 4 seconds\n"
            "Total open time: 12 milliseconds\n"
            "Slowest frame: 1 (22.2 frames/sec)\n"
            "Second slowest frame: 17 (1000.0 frames/sec)\n\n"
            "Average data rate: 187500\n"
            "Average frame size: 6250\n"
            "Peak data rate: 250000 bytes/sec (frame: 31)\n\n"
            "Total memory used: 1000000\n"
            "Total input memory: 196608\n"
            "Highest input memory used: 196608\n\n"
            "Blitting style: Memory buffer\n"
            "Video mode: 320 x 240 at 32 bits\n");

  // As fast as possible, one frame: no second slowest line.
  s.rate_numerator = 0;
  s.frames_played = 1;
  const std::string one = PlaybackSummaryText(s, "x", 1, 1, 8);
  EXPECT_NE(one.find("Frame rate played: As fast as possible\n"), std::string::npos);
  EXPECT_NE(one.find("Slowest frame: 1 (22.2 frames/sec)\n\nAverage data rate"), std::string::npos);
  EXPECT_EQ(one.find("Second slowest"), std::string::npos);
}

}  // namespace
