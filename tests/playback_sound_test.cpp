// Sound tracks of a decoder handle over the fake sound system: which tracks open and how,
// the rings that DecodeFrame fills, what reaches the devices, the end-of-file drain,
// resynchronisation after an underrun, and damaged sound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "decoder/playback.h"
#include "decoder/track_audio.h"
#include "playback/sound_driver.h"
#include "tests/fake_sound.h"
#include "tests/playback_fixture.h"
#include "tests/testutil.h"

namespace {

using namespace vell;
using vtest::FakeDevice;
using vtest::SoundTrackSpec;

// Track 0: id 0, 22050 Hz 16-bit stereo, DCT. Track 1: id 1, 11025 Hz 8-bit mono, DFT.
std::vector<SoundTrackSpec> TwoTracks() {
  std::vector<SoundTrackSpec> t(2);
  t[1].rate = 11025;
  t[1].channels = 1;
  t[1].sixteen = false;
  t[1].dct = false;
  t[1].id = 1;
  return t;
}

// The whole sound of a track as the direct track reader delivers it.
std::vector<uint8_t> TrackSound(const std::vector<uint8_t>& image, uint32_t track) {
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_NO_THREAD);
  TrackAudio* t = OpenTrackAudio(h, track);
  std::vector<uint8_t> all, buf(t->buffer_size);
  for (uint32_t f = 1; f <= h->frame_count; ++f) {
    LoadFrame(h, f);
    all.insert(all.end(), buf.begin(), buf.begin() + DecodeTrackAudio(t, buf.data()));
  }
  CloseTrackAudio(t);
  DecoderClose(h);
  return all;
}

// The ring's buffered bytes, oldest first.
std::vector<uint8_t> RingBytes(const SoundStream* s) {
  std::vector<uint8_t> out;
  const uint8_t* p = s->read_pos;
  for (uint32_t i = 0; i < s->buffered; ++i) {
    out.push_back(*p++);
    if (p == s->ring_end) p = s->ring_start;
  }
  return out;
}

class PlaybackSound : public ::testing::Test {
 protected:
  void TearDown() override {
    for (DecoderHandle* h : open_) Close(h);
    SelectSoundDriver(nullptr, nullptr);
  }
  // Opens a memory image playing the tracks with these ids. The test holds the handle's
  // sound lock, so the sound thread never services it: the test's own calls do.
  DecoderHandle* Open(const std::vector<uint8_t>& image, std::vector<uint32_t> ids, uint32_t flags = 0) {
    PresetTracks(uint32_t(ids.size()), ids.data());
    DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), flags | OPEN_PRESET_TRACKS);
    EXPECT_NE(h, nullptr) << GetDecoderError();
    if (h) {
      TaskLock(&h->sound_task);
      open_.push_back(h);
    }
    return h;
  }
  void Close(DecoderHandle* h) {
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    TaskUnlock(&h->sound_task);
    DecoderClose(h);
  }
  // A file of `frames` frames whose one track (22050 Hz 16-bit stereo, id 0) plays on
  // `driver`.
  DecoderHandle* OpenTone(uint32_t frames, SoundDriverFn driver) {
    std::vector<SoundTrackSpec> tracks(1);
    images_.push_back(vtest::BuildVell(vtest::SoundFileSpec(frames, tracks)));
    EXPECT_EQ(SelectSoundDriver(driver, fake_.system()), 1);
    return Open(images_.back(), {0});
  }
  // Plays the whole file: after each frame the device plays what it holds except `keep`
  // bytes (so that it never runs dry), and at the end everything. Returns what it played.
  std::vector<uint8_t> PlayThrough(DecoderHandle* h, FakeDevice* d, uint32_t keep) {
    std::vector<uint8_t> out;
    SoundStream* s = &h->track_states[0];
    for (;;) {
      EXPECT_EQ(DecodeFrame(h), 0);
      const uint32_t q = s->queued(s);
      if (d->running && q > keep) {
        std::vector<uint8_t> b = fake_.Pull(d, q - keep);
        out.insert(out.end(), b.begin(), b.end());
      }
      if (h->current_frame == h->frame_count) break;
      NextFrame(h);
    }
    for (int round = 0; round < 100 && SoundPending(h); ++round) {
      std::vector<uint8_t> b = fake_.Pull(d, s->queued(s));
      out.insert(out.end(), b.begin(), b.end());
    }
    EXPECT_EQ(SoundPending(h), 0u);
    EXPECT_EQ(h->sound_skips, 0u);
    return out;
  }
  vtest::FakeSound fake_;
  std::vector<DecoderHandle*> open_;
  std::deque<std::vector<uint8_t>> images_;  // memory images of open handles
};

TEST_F(PlaybackSound, WantedTracksOpenInOrderOnTheSelectedDriver) {
  std::vector<SoundTrackSpec> tracks = TwoTracks();
  const std::vector<uint8_t> image = vtest::BuildVell(vtest::SoundFileSpec(10, tracks));
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);

  DecoderHandle* h = Open(image, {1, 0, 5});  // 5 matches no track
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->open_track_count, 2u);
  EXPECT_EQ(h->open_tracks[0], 1u);
  EXPECT_EQ(h->open_tracks[1], 0u);
  EXPECT_EQ(h->sound_playing, 1u);
  EXPECT_EQ(SoundStreamsOpen(), 2u);
  ASSERT_EQ(fake_.device_count(), 2u);
  EXPECT_EQ(fake_.device(0)->rate, 11025u);
  EXPECT_EQ(fake_.device(0)->bits, 8u);
  EXPECT_EQ(fake_.device(0)->channels, 1u);
  EXPECT_EQ(fake_.device(1)->rate, 22050u);
  EXPECT_EQ(fake_.device(1)->bits, 16u);
  EXPECT_EQ(fake_.device(1)->channels, 2u);
  EXPECT_EQ(h->track_states[0].to_8bit, 1u);
  EXPECT_EQ(h->track_states[0].prime_bytes, (11025u * 2 * 750 / 1000) & ~3u);
  EXPECT_EQ(h->track_states[0].prime_end_frame, 0u);  // 10 frames are less than 0.75 s
  Close(h);
  EXPECT_EQ(SoundStreamsOpen(), 0u);
  EXPECT_TRUE(fake_.device(0)->closed && fake_.device(1)->closed);

  // Without the preset flag the track with id 0 plays; a preset rate scales the sample rate.
  PresetFrameRate(50, 1);
  DecoderHandle* fast = DecoderOpenMemory(image.data(), image.size(), OPEN_PRESET_RATE);
  ASSERT_NE(fast, nullptr);
  ASSERT_EQ(fast->open_track_count, 1u);
  EXPECT_EQ(fast->open_tracks[0], 0u);
  EXPECT_EQ(fake_.last()->rate, 44100u);
  DecoderClose(fast);

  // Ids that match nothing, or no device: no sound, and the video plays.
  for (bool fail : {false, true}) {
    fake_.fail_open = fail;
    DecoderHandle* quiet = Open(image, fail ? std::vector<uint32_t>{0} : std::vector<uint32_t>{7});
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->open_track_count, 0u);
    EXPECT_EQ(quiet->sound_playing, 0u);
    EXPECT_EQ(DecodeFrame(quiet), 0);
    EXPECT_EQ(quiet->frames_decoded, 1u);
    EXPECT_EQ(quiet->yuv_planes[quiet->plane_set][0], 100);  // frame 1's fill
    Close(quiet);
  }
  EXPECT_EQ(SoundStreamsOpen(), 0u);
  EXPECT_EQ(fake_.device_count(), 3u);
}

struct PlayCase {
  const char* name;
  bool ring;
  uint32_t track;
};

class PlaybackSoundPlays : public PlaybackSound, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlaybackSoundPlays, TheDeviceGetsExactlyTheDecodedSound) {
  std::vector<SoundTrackSpec> tracks = TwoTracks();
  const std::vector<uint8_t> image = vtest::BuildVell(vtest::SoundFileSpec(40, tracks));
  ASSERT_EQ(SelectSoundDriver(GetParam().ring ? RingSoundDriver : BlockSoundDriver, fake_.system()), 1);
  DecoderHandle* h = Open(image, {GetParam().track});
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->open_track_count, 1u);
  FakeDevice* d = fake_.last();
  // Leave a third of the ring, or a block, so that the device never runs dry.
  const uint32_t rate = d->rate * (d->bits / 8) * d->channels;
  const uint32_t keep = GetParam().ring ? RingDriverSize(rate) / 3 : BlockDriverBlockSize(rate);
  const std::vector<uint8_t> played = PlayThrough(h, d, keep);
  const std::vector<uint8_t> expected = TrackSound(image, GetParam().track);
  ASSERT_GT(expected.size(), 20000u);
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == expected);
  if (GetParam().track == 1) {  // 8-bit: unsigned samples around 128
    uint32_t high = 0;
    for (uint8_t b : played) high += b >= 128;
    EXPECT_GT(high, played.size() / 3);
    EXPECT_LT(high, played.size() * 2 / 3);
  }
}

// The same with every thread at work: the sound service thread drains the rings while the
// main thread decodes, and a device thread of the test plays what the driver holds. The
// main thread waits (for a condition, not a time) while more than half a second of sound
// is pending, so the ring always has room for a frame, and the device thread always leaves
// some sound queued until the end, so whatever the timing nothing runs dry or over and the
// device must get exactly the decoded sound.
TEST_P(PlaybackSoundPlays, TheSoundThreadAndADeviceThreadShareTheHandle) {
  std::vector<SoundTrackSpec> tracks = TwoTracks();
  const std::vector<uint8_t> image = vtest::BuildVell(vtest::SoundFileSpec(40, tracks));
  ASSERT_EQ(SelectSoundDriver(GetParam().ring ? RingSoundDriver : BlockSoundDriver, fake_.system()), 1);
  const uint32_t id = GetParam().track;
  PresetTracks(1, &id);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_PRESET_TRACKS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->open_track_count, 1u);
  SoundStream* s = &h->track_states[0];
  FakeDevice* d = fake_.last();
  const uint32_t rate = d->rate * (d->bits / 8) * d->channels;
  const uint32_t keep = GetParam().ring ? RingDriverSize(rate) / 3 : BlockDriverBlockSize(rate);

  std::atomic<bool> ending{false};
  std::vector<uint8_t> played;
  std::thread device([&] {
    for (;;) {
      const bool last = ending.load();
      const uint32_t q = s->queued(s);
      if (d->running && q > (last ? 0 : keep)) {
        const std::vector<uint8_t> b = fake_.Pull(d, last ? q : q - keep);
        played.insert(played.end(), b.begin(), b.end());
      } else if (last && !q) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (;;) {
    while (SoundPending(h) > rate / 2) std::this_thread::yield();
    ASSERT_EQ(DecodeFrame(h), 0);
    if (h->current_frame == h->frame_count) break;
    NextFrame(h);
  }
  while (SoundPending(h) > s->queued(s)) std::this_thread::yield();  // the rings are empty
  ending = true;
  device.join();
  EXPECT_EQ(SoundPending(h), 0u);
  EXPECT_EQ(h->sound_skips, 0u);
  DecoderClose(h);
  EXPECT_TRUE(played == TrackSound(image, GetParam().track));
}

INSTANTIATE_TEST_SUITE_P(Drivers, PlaybackSoundPlays,
                         ::testing::Values(PlayCase{"block16", false, 0}, PlayCase{"block8", false, 1},
                                           PlayCase{"ring16", true, 0}, PlayCase{"ring8", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackSound, DecodeFrameFillsTheRingOncePerFrame) {
  std::vector<SoundTrackSpec> tracks(1);
  vtest::VellFileSpec spec = vtest::SoundFileSpec(6, tracks, 2);
  // Frame 3 carries no sound for the track: its audio packet is the single zero word.
  tracks[0].plan.decoded[2] = 0;
  std::vector<uint8_t>& p3 = spec.frames[2].packet;
  p3.erase(p3.begin(), p3.begin() + 4 + ReadLE32(p3.data()));
  p3.insert(p3.begin(), 4, 0);
  const std::vector<uint8_t> image = vtest::BuildVell(spec);
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
  DecoderHandle* h = Open(image, {0});
  ASSERT_NE(h, nullptr);
  SoundStream* s = &h->track_states[0];
  // Sound that entered the ring: what it holds plus what the (pre-rolling) driver took.
  auto taken = [s] { return s->buffered + s->queued(s); };
  uint32_t total = 0;
  for (uint32_t f = 1; f <= 4; ++f) {
    ASSERT_EQ(DecodeFrame(h), 0);
    total += tracks[0].plan.decoded[f - 1];
    EXPECT_EQ(taken(), total) << "frame " << f;
    ASSERT_EQ(DecodeFrame(h), 0);  // again: nothing decoded
    EXPECT_EQ(taken(), total) << "frame " << f;
    EXPECT_EQ(h->frames_decoded, f);
    NextFrame(h);
  }
  EXPECT_EQ(tracks[0].plan.decoded[2], 0u);
  EXPECT_GT(tracks[0].plan.decoded[3], 0u);
}

TEST_F(PlaybackSound, AFullRingDiscardsTheOldestSoundNeverTheNew) {
  std::vector<SoundTrackSpec> tracks(1);
  vtest::VellFileSpec spec = vtest::SoundFileSpec(30, tracks, 3);
  spec.tracks[0].max_decoded = 1000;  // a ring of 1024 bytes, less than any frame's sound
  const std::vector<uint8_t> image = vtest::BuildVell(spec);
  const std::vector<int16_t> pcm = vtest::ReferencePcm(tracks[0].plan, 22050, 2, true);
  const std::vector<uint8_t> sound(reinterpret_cast<const uint8_t*>(pcm.data()),
                                   reinterpret_cast<const uint8_t*>(pcm.data() + pcm.size()));
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
  DecoderHandle* h = Open(image, {0});
  ASSERT_NE(h, nullptr);
  SoundStream* s = &h->track_states[0];
  ASSERT_EQ(s->ring_size, 1024u);
  uint32_t end = 0;
  for (uint32_t f = 1; f <= 3; ++f) {
    ASSERT_EQ(DecodeFrame(h), 0);
    end += tracks[0].plan.decoded[f - 1];
    ASSERT_EQ(s->buffered, 1024u);  // never drained: below a request
    EXPECT_EQ(RingBytes(s), std::vector<uint8_t>(sound.begin() + end - 1024, sound.begin() + end)) << f;
    NextFrame(h);
  }
}

TEST_F(PlaybackSound, TheLastThreeQuartersOfASecondDrainBelowTheRequestSize) {
  DecoderHandle* h = OpenTone(40, BlockSoundDriver);
  ASSERT_NE(h, nullptr);
  SoundStream* s = &h->track_states[0];
  FakeDevice* d = fake_.last();
  ASSERT_EQ(s->prime_end_frame, 22u);  // 40 frames less 0.75 s at 25 fps
  for (uint32_t f = 1;; ++f) {
    ASSERT_EQ(DecodeFrame(h), 0);
    if (f <= 22) {
      EXPECT_LE(s->buffered, s->request_size) << f;
    } else {
      EXPECT_EQ(s->buffered, 0u) << f;  // flushed into the driver
    }
    if (f == 22) {
      EXPECT_GT(s->buffered, 0u);
    }
    if (d->running && s->queued(s) > s->request_size) fake_.Pull(d, s->queued(s) - s->request_size);
    if (f == 24) break;
    NextFrame(h);
  }
}

TEST_F(PlaybackSound, AnUnderrunInsideTheFileResynchronisesTheSound) {
  DecoderHandle* h = OpenTone(40, BlockSoundDriver);
  ASSERT_NE(h, nullptr);
  SoundStream* s = &h->track_states[0];

  // Frame 1: an underrun there is not counted.
  ASSERT_EQ(DecodeFrame(h), 0);
  AtomicSet(s->starved, 1u);
  NextFrame(h);
  EXPECT_EQ(h->sound_skips, 0u);
  EXPECT_EQ(AtomicGet(s->starved), 0u);

  for (uint32_t f = 2; f <= 5; ++f) {
    ASSERT_EQ(DecodeFrame(h), 0);
    if (f < 5) NextFrame(h);
  }
  ASSERT_NE(h->schedule_start, 0u);
  const size_t devices = fake_.device_count();
  const uint32_t before = s->buffered;
  ASSERT_LT(before, s->prime_bytes);
  AtomicSet(s->starved, 1u);
  NextFrame(h);
  EXPECT_EQ(h->sound_skips, 1u);
  EXPECT_EQ(h->schedule_start, 0u);
  EXPECT_EQ(h->sound_playing, 1u);
  EXPECT_EQ(fake_.device_count(), devices + 1);  // the block driver reopened its device
  // The ring holds 0.75 s again (a driver may already have taken some): silence, then the
  // sound that was waiting.
  EXPECT_EQ(s->buffered + s->queued(s), s->prime_bytes);

  // Inside the last 0.75 s an underrun is the end of the sound, not a skip.
  while (h->current_frame <= s->prime_end_frame) NextFrame(h);
  AtomicSet(s->starved, 1u);
  NextFrame(h);
  EXPECT_EQ(h->sound_skips, 1u);
}

TEST_F(PlaybackSound, SoundOffPrimesTheRingWithSilenceAndHoldsThePicture) {
  std::vector<SoundTrackSpec> tracks(1);
  vtest::VellFileSpec spec = vtest::SoundFileSpec(40, tracks, 1);
  spec.tracks[0].max_decoded = 80000;  // room for 0.75 s
  const std::vector<uint8_t> image = vtest::BuildVell(spec);
  ASSERT_EQ(SelectSoundDriver(RingSoundDriver, fake_.system()), 1);
  DecoderHandle* h = Open(image, {0});
  ASSERT_NE(h, nullptr);
  SoundStream* s = &h->track_states[0];
  ASSERT_EQ(DecodeFrame(h), 0);  // one block: less than the ring driver's first chunk
  const std::vector<uint8_t> waiting = RingBytes(s);
  ASSERT_GT(waiting.size(), 0u);
  ASSERT_LT(waiting.size(), s->prime_bytes);
  SetSoundOn(h, 0);
  EXPECT_EQ(h->sound_playing, 0u);
  const std::vector<uint8_t> primed = RingBytes(s);
  ASSERT_EQ(primed.size(), s->prime_bytes);
  const size_t silence = s->prime_bytes - waiting.size();
  EXPECT_EQ(std::vector<uint8_t>(primed.begin(), primed.begin() + silence), std::vector<uint8_t>(silence, 0));
  EXPECT_EQ(std::vector<uint8_t>(primed.begin() + silence, primed.end()), waiting);
  EXPECT_EQ(ShouldWait(h), 1);  // tracks play but their sound is off
  SetSoundOn(h, 1);
  EXPECT_EQ(h->sound_playing, 1u);
}

TEST_F(PlaybackSound, DamagedSoundNeverOverrunsARingAndTheVideoPlaysOn) {
  std::vector<SoundTrackSpec> tracks = TwoTracks();
  vtest::VellFileSpec spec = vtest::SoundFileSpec(6, tracks, 2);
  // Frame 2 claims almost 2 GB of sound for track 0; frame 3's coded sound is noise.
  vtest::PutWord(spec.frames[1].packet, 4, 0x7FFFFFF0u);
  for (size_t i = 8; i < 8 + tracks[0].plan.coded[2].size(); ++i) spec.frames[2].packet[i] = uint8_t(i * 37);
  const std::vector<uint8_t> image = vtest::BuildVell(spec);
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
  DecoderHandle* h = Open(image, {0, 1});
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->open_track_count, 2u);
  for (uint32_t f = 1; f <= 6; ++f) {
    ASSERT_EQ(DecodeFrame(h), 0);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_LE(h->track_states[i].buffered, h->track_states[i].ring_size);
    if (f < 6) NextFrame(h);
  }
  EXPECT_EQ(h->frames_decoded, 6u);

  // Track tables that cannot be played: no ring at all, or an absurd one. The video plays.
  std::vector<uint8_t> plain = vtest::BuildVell(vtest::SoundFileSpec(6, tracks, 2));
  for (uint32_t max : {0u, 0xFFFFFF00u}) {
    vtest::VellFileSpec bad = vtest::SoundFileSpec(6, tracks, 2);
    bad.tracks[0].max_decoded = bad.tracks[1].max_decoded = max;
    const std::vector<uint8_t> bad_image = vtest::BuildVell(bad);
    DecoderHandle* q = Open(bad_image, {0, 1});
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->open_track_count, 0u);
    EXPECT_EQ(SoundStreamsOpen(), 2u);  // only the first handle's
    DecoderHandle* ref = DecoderOpenMemory(plain.data(), plain.size(), 0);
    for (uint32_t f = 1; f <= 6; ++f) {
      ASSERT_EQ(DecodeFrame(q), 0);
      ASSERT_EQ(DecodeFrame(ref), 0);
      ASSERT_EQ(std::memcmp(q->yuv_planes[q->plane_set], ref->yuv_planes[ref->plane_set], 32 * 32), 0) << f;
      if (f < 6) NextFrame(q), NextFrame(ref);
    }
    DecoderClose(ref);
    Close(q);
  }
}

TEST_F(PlaybackSound, AReadErrorStopsDecodingCleanly) {
  vtest::TempDir dir;
  std::vector<SoundTrackSpec> tracks(1);
  const vtest::VellFileSpec spec = vtest::SoundFileSpec(30, tracks);
  vtest::WriteVell(dir.File("t.vel"), spec);
  ASSERT_EQ(SelectSoundDriver(BlockSoundDriver, fake_.system()), 1);
  PresetReadBufferSize(8192);
  DecoderHandle* h = DecoderOpenFile(dir.File("t.vel").c_str(), OPEN_PRESET_BUFFER | OPEN_NO_THREAD | OPEN_NO_FILL);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  ASSERT_EQ(h->preload_data, nullptr);
  ASSERT_EQ(h->open_track_count, 1u);
  ASSERT_EQ(DecodeFrame(h), 0);
  NextFrame(h);
  // The file loses its end while playing: decoding stops at or before the cut frame.
  ASSERT_EQ(truncate(dir.File("t.vel").c_str(), off_t(vtest::FramePacketOffset(spec, 24) + 10)), 0);
  uint32_t stopped = 0;
  for (uint32_t f = 2; f <= 30 && !stopped; ++f) {
    if (DecodeFrame(h)) stopped = f;
    if (!stopped) NextFrame(h);
  }
  ASSERT_GE(stopped, 2u);
  ASSERT_LE(stopped, 25u);
  EXPECT_EQ(h->read_error, 1u);
  EXPECT_EQ(h->frames_decoded, stopped - 1);
  for (int i = 0; i < 3; ++i) {  // and it stays stopped
    EXPECT_EQ(DecodeFrame(h), 1);
    EXPECT_EQ(ShouldWait(h), 0);
    NextFrame(h);
  }
  EXPECT_EQ(h->frames_decoded, stopped - 1);
  DecoderClose(h);
}

}  // namespace
