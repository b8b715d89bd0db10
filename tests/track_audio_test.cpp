// Direct track audio through a decoder handle, and velldump audio, on Vell files built here
// from the audio encoder's blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/track_audio.h"
#include "tests/audio_fixture.h"
#include "tests/testutil.h"
#include "tests/vell_builder.h"

namespace {

using namespace vell;

using vtest::Block;
using vtest::EncodeBlocks;
using vtest::ReferencePcm;
using vtest::Spread;
using vtest::Tone;
using vtest::TrackPlan;

constexpr uint32_t kFrames = 8;
// A track format is the sample rate in the low bits ORed with TRACK_* flags. GetTrackFormat is
// expected to return it unchanged.
constexpr uint32_t kFormat0 = 22050 | TRACK_DCT | TRACK_STEREO | TRACK_16BIT;  // 16-bit stereo DCT
constexpr uint32_t kFormat1 = 11025 | TRACK_DFT;                              // 8-bit mono DFT
// With neither TRACK_DCT nor TRACK_DFT set, OpenTrackAudio must refuse this track.
constexpr uint32_t kFormat2 = 22050 | TRACK_16BIT;                            // no transform kind

// The plans hold each frame's coded blocks and decoded byte counts, which the tests compare
// against. The pcm vectors are the sound before encoding.
struct Fixture {
  TrackPlan t0, t1;
  std::vector<int16_t> pcm0, pcm1;
  vtest::VellFileSpec spec;
};

// Three tracks: 16-bit stereo DCT, 8-bit mono DFT, and one that cannot be decoded. Frame 2
// has no sound for track 0.
Fixture MakeFixture(uint32_t damaged_frame = 0) {
  Fixture f;
  f.pcm0 = Tone(22050, 2, 9000);
  f.pcm1 = Tone(11025, 1, 4001);  // odd: the WAV data chunk needs a pad byte
  f.t0.blocks = EncodeBlocks(f.pcm0, 22050, 2, true);
  // The zero in second place is the silent frame 2 that the first test checks through decoded[1].
  f.t0.counts = {2, 0, 1, 3, 1};
  f.t1.blocks = EncodeBlocks(f.pcm1, 11025, 1, false);
  f.t1.counts = {1, 1, 2};
  Spread(f.t0, kFrames);
  Spread(f.t1, kFrames);
  // The plan's largest per-frame decoded size becomes the track table's maximum, from which
  // OpenTrackAudio derives buffer_size.
  f.spec.tracks.push_back({f.t0.max_decoded, kFormat0, 70});
  f.spec.tracks.push_back({f.t1.max_decoded, kFormat1, 71});
  // Track 2's packets each claim 8 decoded bytes over 4 coded bytes.
  f.spec.tracks.push_back({4000, kFormat2, 72});
  for (uint32_t k = 0; k < kFrames; ++k) {
    std::vector<uint8_t> packet;
    // damaged_frame is 1-based like LoadFrame. The default 0 never equals k + 1, so no frame is
    // damaged. Only the claimed decoded size changes; the coded bytes stay valid.
    const uint32_t claim0 = k + 1 == damaged_frame ? 0x7FFFFFF0u : f.t0.decoded[k];
    vtest::AppendAudioPacket(packet, claim0, f.t0.coded[k]);
    vtest::AppendAudioPacket(packet, f.t1.decoded[k], f.t1.coded[k]);
    vtest::AppendAudioPacket(packet, 8, {1, 2, 3, 4});
    // A single plane carrying a size word follows the three audio packets.
    vtest::AppendPlane(packet, {0xAA, 0xBB, 0xCC}, true);  // stands in for the video planes
    // Only the first frame is a key frame.
    f.spec.frames.push_back({packet, k == 0});
  }
  return f;
}

TEST(TrackAudio, FormatsIdsAndReaders) {
  Fixture f = MakeFixture();
  const std::vector<uint8_t> image = vtest::BuildVell(f.spec);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  EXPECT_EQ(GetTrackFormat(h, 0), kFormat0);
  EXPECT_EQ(GetTrackFormat(h, 2), kFormat2);
  EXPECT_EQ(GetTrackId(h, 1), 71u);
  // Index 3 is past the three tracks, so both lookups give 0, as they do for a null handle.
  EXPECT_EQ(GetTrackFormat(h, 3), 0u);
  EXPECT_EQ(GetTrackId(nullptr, 0), 0u);
  EXPECT_EQ(GetTrackFormat(nullptr, 0), 0u);

  EXPECT_EQ(OpenTrackAudio(h, 2), nullptr);  // neither DCT nor DFT
  EXPECT_EQ(OpenTrackAudio(h, 3), nullptr);  // no such track
  EXPECT_EQ(OpenTrackAudio(nullptr, 0), nullptr);

  // The rise in total_memory shows that the reader's buffer is counted in the decoder's memory
  // total.
  const uint64_t memory = h->total_memory;
  TrackAudio* a = OpenTrackAudio(h, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_GT(h->total_memory, memory);
  EXPECT_EQ(a->sample_rate, 22050u);
  EXPECT_EQ(a->bits, 16u);
  EXPECT_EQ(a->channels, 2u);
  // buffer_size is max_decoded rounded up to a multiple of 4, for example 4001 becomes 4004.
  EXPECT_EQ(a->buffer_size, (f.t0.max_decoded + 3) & ~3u);
  TrackAudio* b = OpenTrackAudio(h, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bits, 8u);
  EXPECT_EQ(b->channels, 1u);
  // The 8-bit track delivers one byte per 16-bit sample, so for example a maximum of 8002 gives
  // (8004) / 2 = 4002.
  EXPECT_EQ(b->buffer_size, ((f.t1.max_decoded + 3) & ~3u) / 2);
  CloseTrackAudio(a);
  CloseTrackAudio(b);
  CloseTrackAudio(nullptr);
  DecoderClose(h);
}

TEST(TrackAudio, DeliversEveryFramesSoundIn16And8Bits) {
  Fixture f = MakeFixture();
  const std::vector<uint8_t> image = vtest::BuildVell(f.spec);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  TrackAudio* a = OpenTrackAudio(h, 0);
  TrackAudio* b = OpenTrackAudio(h, 1);
  std::vector<uint8_t> got0, got1;
  for (uint32_t k = 0; k < kFrames; ++k) {
    // Frames are 1-based. Each DecodeTrackAudio call returns the sound of the frame loaded last.
    ASSERT_EQ(LoadFrame(h, k + 1), 1);
    // The 0xEE bytes past buffer_size show whether the decoder wrote beyond its stated size.
    std::vector<uint8_t> buf(a->buffer_size + 64, 0xEE);
    const uint32_t n = DecodeTrackAudio(a, buf.data());
    EXPECT_EQ(n, f.t0.decoded[k]) << "frame " << k + 1;
    EXPECT_EQ(buf[a->buffer_size], 0xEE);
    got0.insert(got0.end(), buf.begin(), buf.begin() + n);
    std::vector<uint8_t> buf1(b->buffer_size + 64, 0xEE);
    const uint32_t n1 = DecodeTrackAudio(b, buf1.data());
    EXPECT_EQ(n1, f.t1.decoded[k] / 2) << "frame " << k + 1;  // 8-bit: half the bytes
    got1.insert(got1.end(), buf1.begin(), buf1.begin() + n1);
  }
  EXPECT_EQ(f.t0.decoded[1], 0u);  // the frame without sound gave nothing (checked above)

  // Frame by frame equals one decoder run over all blocks; and it is the sound that went in.
  const std::vector<int16_t> ref0 = ReferencePcm(f.t0, 22050, 2, true);
  // ref0 counts int16 samples while got0 counts bytes.
  ASSERT_EQ(got0.size(), ref0.size() * 2);
  EXPECT_EQ(std::memcmp(got0.data(), ref0.data(), got0.size()), 0);
  double s = 0, e = 0;
  for (size_t i = 0; i < ref0.size(); ++i) {
    s += double(f.pcm0[i]) * f.pcm0[i];
    e += double(f.pcm0[i] - ref0[i]) * (f.pcm0[i] - ref0[i]);
  }
  // The signal-to-error ratio of the decoded sound against the input must exceed 15 dB.
  EXPECT_GT(10 * std::log10(s / e), 15.0);

  // 8-bit: the high byte of each 16-bit sample plus 128.
  const std::vector<int16_t> ref1 = ReferencePcm(f.t1, 11025, 1, false);
  ASSERT_EQ(got1.size(), ref1.size());
  // For example, sample 0x1234 gives 0x12 + 128 = 0x92, and -1 gives 0xFF + 128, which wraps to
  // 0x7F.
  for (size_t i = 0; i < ref1.size(); ++i) ASSERT_EQ(got1[i], uint8_t((uint16_t(ref1[i]) >> 8) + 128)) << i;

  CloseTrackAudio(a);
  CloseTrackAudio(b);
  DecoderClose(h);
}

TEST(TrackAudio, DamagedDecodedBytesNeverOverrunTheBuffer) {
  // Frame 4 is loop index k = 3.
  Fixture f = MakeFixture(4);  // frame 4 claims almost 2 GB of sound
  const std::vector<uint8_t> image = vtest::BuildVell(f.spec);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr);
  TrackAudio* a = OpenTrackAudio(h, 0);
  for (uint32_t k = 0; k < kFrames; ++k) {
    // The load result is ignored here. Only the bounds of what DecodeTrackAudio writes matter.
    LoadFrame(h, k + 1);
    std::vector<uint8_t> buf(a->buffer_size + 64, 0xEE);
    const uint32_t n = DecodeTrackAudio(a, buf.data());
    EXPECT_LE(n, a->buffer_size);
    for (size_t i = a->buffer_size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
  }
  CloseTrackAudio(a);
  DecoderClose(h);
}

// Returns the value after the first colon that follows the first occurrence of `name`, up to the
// line end, without leading spaces, for example "Channels       : 2" gives "2". An absent name
// gives "".
std::string Field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return "";
  const size_t colon = text.find(':', at);
  const size_t end = text.find('\n', colon);
  std::string v = text.substr(colon + 1, end - colon - 1);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

TEST(TrackAudio, VelldumpWritesTheTrackAsWav) {
  Fixture f = MakeFixture();
  vtest::TempDir dir;
  const std::string vel = dir.File("in.vel");
  vtest::WriteVell(vel, f.spec);
  const std::string tool = vtest::BuiltProgram("tools/velldump");

  struct Case {
    uint32_t track;
    const char* channels;
    const char* rate;
    const char* precision;
    size_t samples;
  } cases[] = {{0, "2", "22050", "16-bit", 9000}, {1, "1", "11025", "8-bit", 4001}};
  for (const Case& c : cases) {
    const std::string wav = dir.File("t" + std::to_string(c.track) + ".wav");
    // The arguments are the input file, the track number and the output WAV.
    ASSERT_EQ(vtest::RunCommand(tool + " audio " + vel + " " + std::to_string(c.track) + " " + wav + " >/dev/null"), 0);
    std::string info;
    ASSERT_EQ(vtest::RunCommand("sox --i " + wav + " 2>&1", &info), 0) << info;
    EXPECT_EQ(Field(info, "Channels"), c.channels) << info;
    EXPECT_EQ(Field(info, "Sample Rate"), c.rate) << info;
    EXPECT_EQ(Field(info, "Precision"), c.precision) << info;
    // sox reports the duration with a "= N samples" part, which gives the exact frame count.
    EXPECT_NE(Field(info, "Duration").find(" = " + std::to_string(c.samples) + " samples"), std::string::npos) << info;

    // The data chunk is exactly what the reader delivers.
    const std::vector<uint8_t> bytes = vtest::ReadFile(wav);
    ASSERT_GE(bytes.size(), 44u);
    if (c.track == 0) {
      const std::vector<int16_t> ref = ReferencePcm(f.t0, 22050, 2, true);
      // The file is a 44-byte canonical header followed by the raw little-endian 16-bit samples.
      ASSERT_EQ(bytes.size(), 44 + ref.size() * 2);
      EXPECT_EQ(std::memcmp(bytes.data() + 44, ref.data(), ref.size() * 2), 0);
    } else {
      const std::vector<int16_t> ref = ReferencePcm(f.t1, 11025, 1, false);
      // 4001 data bytes are odd, so one pad byte follows them. The RIFF size counts that byte: 36
      // + 4001 + 1 = 4038.
      ASSERT_EQ(bytes.size(), 44 + ref.size() + 1);
      EXPECT_EQ(vell::ReadLE32(bytes.data() + 4), 36 + ref.size() + 1);
      for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(bytes[44 + i], uint8_t((uint16_t(ref[i]) >> 8) + 128));
    }
  }

  std::string err;
  // Exit status 1 and a message are expected for the undecodable track, a missing track and a
  // missing input file.
  EXPECT_EQ(vtest::RunCommand(tool + " audio " + vel + " 2 " + dir.File("x.wav") + " 2>&1", &err), 1);
  EXPECT_NE(err.find("cannot be decoded"), std::string::npos) << err;
  EXPECT_EQ(vtest::RunCommand(tool + " audio " + vel + " 9 " + dir.File("x.wav") + " 2>&1", &err), 1);
  EXPECT_NE(err.find("no track 9"), std::string::npos) << err;
  EXPECT_EQ(vtest::RunCommand(tool + " audio " + dir.File("missing.vel") + " 0 " + dir.File("x.wav") + " 2>&1", &err), 1);
  // For a non-numeric track only a nonzero status is required.
  EXPECT_NE(vtest::RunCommand(tool + " audio " + vel + " zero " + dir.File("x.wav") + " 2>/dev/null"), 0);
}

}  // namespace
