// The sound drivers over a fake device and clock: sizes, pre-roll, underruns and their
// repair, volume and pan, pause and on/off, and the process-wide driver selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "playback/read_buffer.h"
#include "playback/sound_driver.h"
#include "tests/fake_sound.h"

namespace {

using namespace vell;
using vtest::FakeDevice;

class SoundDriverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (SoundStream* s : open_)
      if (s->close) s->close(s);
    SelectSoundDriver(nullptr, nullptr);
  }
  // Opens a stream on `driver` for a video of `frames` frames at 25 fps.
  SoundStream* Open(SoundDriverFn driver, uint32_t rate, uint32_t bits, uint32_t channels, uint32_t frames = 250) {
    EXPECT_EQ(SelectSoundDriver(driver, fake_.system()), 1);
    SoundTrackOpenFn open = SelectedTrackOpen();
    EXPECT_NE(open, nullptr);
    streams_.push_back(std::make_unique<SoundStream>());
    SoundStream* s = streams_.back().get();
    const SoundVideoInfo video{frames, 25, 1};
    if (!open(s, rate, bits, channels, 0, &video)) return nullptr;
    open_.push_back(s);
    return s;
  }
  // One ready/lock/unlock round writing bytes base, base + 1, ...; returns the bytes written
  // (0 when the stream was not ready).
  uint32_t Write(SoundStream* s, uint32_t max, uint8_t base, std::vector<uint8_t>* log) {
    if (!s->ready(s)) return 0;
    void* area = nullptr;
    uint32_t size = 0;
    if (!s->lock(s, &area, &size)) return 0;
    const uint32_t n = size < max ? size : max;
    uint8_t* p = static_cast<uint8_t*>(area);
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(base + i);
    if (log) log->insert(log->end(), p, p + n);
    s->unlock(s, n);
    return n;
  }
  vtest::FakeSound fake_;
  std::vector<std::unique_ptr<SoundStream>> streams_;
  std::vector<SoundStream*> open_;
};

TEST(SoundDriverSizes, FollowTheByteRate) {
  struct Case {
    uint32_t bytes_per_second, block, preroll, ring, chunk;
  } cases[] = {
      {176400, 11040, 88224, 106496, 8960},  // 44100 Hz, 16-bit stereo
      {44100, 2784, 22080, 26624, 2304},     // 22050 Hz, 16-bit mono
      {11025, 704, 5536, 7168, 768},         // 11025 Hz, 8-bit mono
      {1, 32, 0, 4096, 256},                 // the floors (half a byte of pre-roll is none)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes_per_second);
    EXPECT_EQ(BlockDriverBlockSize(c.bytes_per_second), c.block);
    EXPECT_EQ(BlockDriverPreroll(c.bytes_per_second, ~uint64_t(0)), c.preroll);
    EXPECT_EQ(BlockDriverPreroll(c.bytes_per_second, 10), std::min(c.preroll, 10u));  // a shorter track
    EXPECT_EQ(RingDriverSize(c.bytes_per_second), c.ring);
    EXPECT_EQ(RingDriverChunk(c.bytes_per_second), c.chunk);
  }
}

TEST(SoundDriverLevels, AttenuationPanAndDeviceVolume) {
  EXPECT_EQ(RingAttenuation(0), -10000);
  EXPECT_EQ(RingAttenuation(1), -4208);
  EXPECT_EQ(RingAttenuation(64), -595);
  EXPECT_EQ(RingAttenuation(127), 0);
  EXPECT_EQ(RingVolumeLevel(0), -10000);
  EXPECT_EQ(RingVolumeLevel(32767), 0);
  EXPECT_EQ(RingVolumeLevel(40000), 0);  // clamped
  struct PanCase {
    uint32_t pan;
    int32_t level;
  } pans[] = {{0, -10000}, {16384, -595}, {32767, 0}, {32768, 0}, {49152, 595}, {65536, 10000}, {70000, 10000}};
  for (const PanCase& c : pans) EXPECT_EQ(RingPanLevel(c.pan), c.level) << c.pan;

  struct VolumeCase {
    uint32_t volume, pan, word;
  } words[] = {{32767, 32767, 0x7FFF7FFFu},  // centre: both full
               {32767, 0, 0x00007FFFu},      // full left: the right level is 0
               {32767, 65536, 0x7FFF0000u},  // full right
               {16383, 32767, 0x3FFF3FFFu},
               {0, 32767, 0}};
  for (const VolumeCase& c : words) EXPECT_EQ(BlockDeviceVolume(c.volume, c.pan), c.word) << c.volume << " " << c.pan;
}

TEST_F(SoundDriverTest, BlockDriverPrerollsThenPlaysTheBlocksInOrder) {
  SoundStream* s = Open(BlockSoundDriver, 22050, 16, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(fake_.device_count(), 1u);
  FakeDevice* d = fake_.last();
  EXPECT_EQ(d->rate, 22050u);
  EXPECT_EQ(d->bits, 16u);
  EXPECT_EQ(s->request_size, 2784u);
  EXPECT_EQ(s->active, 1u);

  std::vector<uint8_t> written;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Write(s, ~0u, uint8_t(i * 16), &written), 2784u);
  EXPECT_FALSE(d->running);  // 7 blocks are less than the half-second pre-roll (22080 bytes)
  EXPECT_EQ(s->queued(s), 7u * 2784);
  ASSERT_EQ(Write(s, ~0u, 7 * 16, &written), 2784u);
  EXPECT_TRUE(d->running);

  // Every block in the order written, then silence.
  EXPECT_EQ(fake_.Pull(d, 8 * 2784), written);
  EXPECT_EQ(s->queued(s), 0u);
  const std::vector<uint8_t> after = fake_.Pull(d, 100);
  EXPECT_EQ(after, std::vector<uint8_t>(100, 0));

  // Every block has played: one `starved`, and the stream pre-rolls again.
  EXPECT_EQ(AtomicGet(s->starved), 0u);
  ASSERT_EQ(Write(s, ~0u, 1, &written), 2784u);
  EXPECT_EQ(AtomicGet(s->starved), 1u);
  AtomicSet(s->starved, 0u);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Write(s, ~0u, uint8_t(2 + i), &written), 2784u);
  EXPECT_EQ(AtomicGet(s->starved), 0u);  // reported once, not on every block
  EXPECT_EQ(fake_.Pull(d, 2784), std::vector<uint8_t>(2784, 0));  // held back while pre-rolling
  ASSERT_EQ(Write(s, ~0u, 9, &written), 2784u);
  const std::vector<uint8_t> second = fake_.Pull(d, 8 * 2784);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), written.end() - 8 * 2784));
}

TEST_F(SoundDriverTest, BlockDriverStartsATrackShorterThanThePreroll) {
  // 5 frames at 25 fps of 22050 Hz 16-bit mono: 8820 bytes, less than half a second.
  SoundStream* s = Open(BlockSoundDriver, 22050, 16, 1, 5);
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  std::vector<uint8_t> written;
  for (int i = 0; i < 3; ++i) Write(s, ~0u, uint8_t(i), &written);
  EXPECT_FALSE(d->running);
  ASSERT_EQ(Write(s, 8820 - 3 * 2784, 50, &written), 468u);
  EXPECT_TRUE(d->running);
  // The short last block plays its 468 bytes, not the rest of the block.
  std::vector<uint8_t> expected = written;
  expected.resize(written.size() + 1000, 0);
  EXPECT_EQ(fake_.Pull(d, uint32_t(expected.size())), expected);
}

TEST_F(SoundDriverTest, BlockDriverPrerollsOnlyTheRestOfTheTrackAfterAnUnderrun) {
  // 20 frames at 25 fps of 22050 Hz 16-bit mono: 35280 bytes.
  SoundStream* s = Open(BlockSoundDriver, 22050, 16, 1, 20);
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  std::vector<uint8_t> written;
  for (int i = 0; i < 8; ++i) Write(s, ~0u, uint8_t(i), &written);  // 22272 bytes: playing
  ASSERT_TRUE(d->running);
  fake_.Pull(d, 22272);  // run dry with 13008 bytes of the track to come
  std::vector<uint8_t> tail;
  for (int i = 0; i < 4; ++i) Write(s, ~0u, uint8_t(40 + i), &tail);
  EXPECT_EQ(AtomicGet(s->starved), 1u);
  EXPECT_EQ(fake_.Pull(d, 100), std::vector<uint8_t>(100, 0));  // 11136 bytes: still pre-rolling
  ASSERT_EQ(Write(s, 13008 - 11136, 60, &tail), 1872u);
  EXPECT_EQ(fake_.Pull(d, 13008), tail);  // the rest of the track plays
}

TEST_F(SoundDriverTest, BlockDriverPauseOnOffAndEightBitSilence) {
  SoundStream* s = Open(BlockSoundDriver, 11025, 8, 1);
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  EXPECT_EQ(d->bits, 8u);
  EXPECT_EQ(s->request_size, 2u * 704);  // the decoder writes two bytes per device byte
  std::vector<uint8_t> written;
  while (!d->running) ASSERT_GT(Write(s, ~0u, 0, &written), 0u);
  fake_.Pull(d, uint32_t(written.size()));
  EXPECT_EQ(fake_.Pull(d, 64), std::vector<uint8_t>(64, 128));  // 8-bit silence

  EXPECT_EQ(s->pause(s, 1), 1);
  EXPECT_FALSE(d->running);
  EXPECT_EQ(s->ready(s), 0);
  EXPECT_EQ(s->pause(s, 0), 0);
  EXPECT_TRUE(d->running);

  EXPECT_EQ(s->on_off(s, 0), 0);
  EXPECT_TRUE(d->closed);
  EXPECT_EQ(s->active, 0u);
  EXPECT_EQ(s->ready(s), 0);
  EXPECT_EQ(s->on_off(s, 1), 1);  // a new device, pre-rolling again
  ASSERT_EQ(fake_.device_count(), 2u);
  EXPECT_FALSE(fake_.last()->running);
  EXPECT_EQ(s->queued(s), 0u);
  EXPECT_EQ(s->ready(s), 1);

  fake_.fail_open = true;
  EXPECT_EQ(s->on_off(s, 0), 0);
  EXPECT_EQ(s->on_off(s, 1), 0);  // the device cannot come back
}

TEST_F(SoundDriverTest, BlockDriverOpenFailsCleanly) {
  fake_.fail_open = true;
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
  SoundStream s;
  std::memset(static_cast<void*>(&s), 0xAB, sizeof s);
  const SoundVideoInfo video{10, 25, 1};
  EXPECT_EQ(SelectedTrackOpen()(&s, 22050, 16, 2, 0, &video), 0);
  EXPECT_EQ(s.ready, nullptr);  // left zeroed
  EXPECT_EQ(s.driver_state, nullptr);
  fake_.fail_open = false;
  EXPECT_EQ(SelectedTrackOpen()(&s, 0, 16, 2, 0, &video), 0);    // no rate
  EXPECT_EQ(SelectedTrackOpen()(&s, 22050, 12, 2, 0, &video), 0);  // no such sample size
}

TEST_F(SoundDriverTest, RingDriverPrerollsTheRingThenWritesBehindThePlayPosition) {
  SoundStream* s = Open(RingSoundDriver, 22050, 16, 1);  // ring 26624, chunk 2304
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  EXPECT_EQ(s->request_size, 2304u);
  std::vector<uint8_t> written;
  ASSERT_EQ(Write(s, 10000, 0, &written), 10000u);  // pre-rolling: any amount
  EXPECT_FALSE(d->running);
  ASSERT_EQ(Write(s, ~0u, 16, &written), 26624u - 10000);
  EXPECT_TRUE(d->running);
  EXPECT_EQ(Write(s, ~0u, 0, &written), 0u);  // full

  // Room opens up behind the play position, less the 1024-byte gap, once it is a chunk.
  EXPECT_EQ(fake_.Pull(d, 3000), std::vector<uint8_t>(written.begin(), written.begin() + 3000));
  EXPECT_EQ(Write(s, ~0u, 0, &written), 0u);  // 3000 - 1024 is less than a chunk
  fake_.Pull(d, 1000);
  ASSERT_EQ(Write(s, ~0u, 77, &written), 4000u - 1024);
  EXPECT_EQ(s->queued(s), 26624u - 1024);
  const std::vector<uint8_t> rest = fake_.Pull(d, 26624 - 1024);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), written.begin() + 4000));
  EXPECT_EQ(s->queued(s), 0u);
  EXPECT_EQ(AtomicGet(s->starved), 0u);
}

TEST_F(SoundDriverTest, RingDriverResynchronisesAfterAServiceGap) {
  SoundStream* s = Open(RingSoundDriver, 22050, 16, 1);  // ring 26624
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  std::vector<uint8_t> written;
  ASSERT_EQ(Write(s, ~0u, 3, &written), 26624u);
  ASSERT_TRUE(d->running);
  fake_.Pull(d, 20000);

  // 540 ms without a `ready`: starved, and half a ring of silence after the 6624 bytes still
  // to play, with the next writes behind it.
  fake_.now += 539;
  s->ready(s);
  EXPECT_EQ(AtomicGet(s->starved), 0u);
  fake_.now += 540;
  std::vector<uint8_t> next;
  ASSERT_EQ(Write(s, 1000, 9, &next), 1000u);
  EXPECT_EQ(AtomicGet(s->starved), 1u);
  const std::vector<uint8_t> out = fake_.Pull(d, 6624 + 13312 + 1000);
  EXPECT_TRUE(std::equal(written.begin() + 20000, written.end(), out.begin()));  // nothing lost
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6624, out.begin() + 6624 + 13312), std::vector<uint8_t>(13312, 0));
  EXPECT_TRUE(std::equal(next.begin(), next.end(), out.begin() + 6624 + 13312));
}

TEST_F(SoundDriverTest, RingDriverResynchronisesWhenNearlyEmpty) {
  SoundStream* s = Open(RingSoundDriver, 22050, 16, 1);  // ring 26624, resync at 23961 free
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  std::vector<uint8_t> written;
  ASSERT_EQ(Write(s, ~0u, 3, &written), 26624u);
  fake_.Pull(d, 22900);  // 3724 bytes left: 21876 free
  fake_.now += 50;
  EXPECT_EQ(s->ready(s), 1);
  EXPECT_EQ(AtomicGet(s->starved), 0u);
  fake_.Pull(d, 2200);  // 1524 left: 24076 free
  fake_.now += 50;
  s->ready(s);
  EXPECT_EQ(AtomicGet(s->starved), 1u);
  EXPECT_EQ(s->queued(s), 1524u);  // the rest of the sound still plays, then silence
  const std::vector<uint8_t> out = fake_.Pull(d, 1524 + 4000);
  EXPECT_TRUE(std::equal(written.end() - 1524, written.end(), out.begin()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1524, out.end()), std::vector<uint8_t>(4000, 0));
}

TEST_F(SoundDriverTest, RingDriverVolumeAndPanScaleTheChannels) {
  SoundStream* s = Open(RingSoundDriver, 22050, 16, 2);
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  auto fill = [&] {
    void* area;
    uint32_t size;
    while (s->ready(s) && s->lock(s, &area, &size)) {
      int16_t* p = static_cast<int16_t*>(area);
      for (uint32_t i = 0; i < size / 2; ++i) p[i] = 1000;
      s->unlock(s, size);
    }
  };
  auto play = [&] {
    std::vector<uint8_t> b = fake_.Pull(d, 400);
    std::vector<int16_t> v(200);
    std::memcpy(v.data(), b.data(), 400);
    return std::make_pair(v[0], v[1]);
  };
  fill();
  ASSERT_TRUE(d->running);
  EXPECT_EQ(play(), std::make_pair(int16_t(1000), int16_t(1000)));  // full volume, centred
  s->set_pan(s, 0);
  EXPECT_EQ(play(), std::make_pair(int16_t(1000), int16_t(0)));
  s->set_pan(s, 65536);
  EXPECT_EQ(play(), std::make_pair(int16_t(0), int16_t(1000)));
  s->set_pan(s, 32768);
  EXPECT_EQ(play(), std::make_pair(int16_t(1000), int16_t(1000)));
  s->set_volume(s, 0);
  EXPECT_EQ(play(), std::make_pair(int16_t(0), int16_t(0)));
  s->set_volume(s, 16384);  // table entry 63: -6.09 dB
  const auto half = play();
  EXPECT_EQ(half.first, 496);
  EXPECT_EQ(half.second, 496);
  const uint32_t speakers[3] = {1, 2, 3}, volumes[3] = {32767, 0, 100};
  s->set_speakers(s, speakers, 3);
  s->set_speaker_volumes(s, speakers, volumes, 3);
  EXPECT_EQ(play(), half);  // the settings are applied again, unchanged
}

TEST_F(SoundDriverTest, RingDriverPauseAndOnOff) {
  SoundStream* s = Open(RingSoundDriver, 11025, 8, 1);
  ASSERT_NE(s, nullptr);
  FakeDevice* d = fake_.last();
  EXPECT_EQ(s->request_size, 2u * 768);
  std::vector<uint8_t> written;
  Write(s, ~0u, 0, &written);
  ASSERT_TRUE(d->running);
  EXPECT_EQ(s->pause(s, 1), 1);
  EXPECT_FALSE(d->running);
  EXPECT_EQ(s->ready(s), 0);
  fake_.now += 5000;  // a long pause is not a service gap
  EXPECT_EQ(s->pause(s, 0), 0);
  EXPECT_TRUE(d->running);
  s->ready(s);
  EXPECT_EQ(AtomicGet(s->starved), 0u);

  EXPECT_EQ(s->on_off(s, 0), 0);
  EXPECT_FALSE(d->running);
  EXPECT_EQ(s->queued(s), 0u);
  EXPECT_EQ(fake_.Pull(d, 32), std::vector<uint8_t>(32, 128));
  EXPECT_EQ(s->on_off(s, 1), 1);
  EXPECT_EQ(fake_.device_count(), 1u);  // the same device, pre-rolling from the start
  std::vector<uint8_t> again;
  Write(s, ~0u, 40, &again);
  EXPECT_TRUE(d->running);
  EXPECT_EQ(fake_.Pull(d, 100), std::vector<uint8_t>(again.begin(), again.begin() + 100));
}

TEST_F(SoundDriverTest, SelectionIsRefusedWhileAnotherDriverHasStreamsOpen) {
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
  SoundStreamsOpened(1);
  EXPECT_EQ(SelectSoundDriver(RingSoundDriver, fake_.system()), 0);
  EXPECT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);  // the same one again
  EXPECT_EQ(SelectSoundDriver(nullptr, nullptr), 0);
  EXPECT_NE(SelectedTrackOpen(), nullptr);  // still selected
  SoundStreamsOpened(-1);
  EXPECT_EQ(SelectSoundDriver(RingSoundDriver, fake_.system()), 1);
  fake_.available = false;
  EXPECT_EQ(SelectSoundDriver(RingSoundDriver, fake_.system()), 0);  // checked at selection
  EXPECT_EQ(SelectSoundDriver(BlockSoundDriver, nullptr), 0);
  EXPECT_EQ(SelectSoundDriver(nullptr, nullptr), 0);
  EXPECT_EQ(SelectedTrackOpen(), nullptr);
}

}  // namespace
