// kepsound: packet files from sound inputs and back to WAV, run as a program.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kepsound.h"
#include "tests/sound_fixtures.h"
#include "tests/testutil.h"

namespace {

using vtest::Bytes;

std::string Kepsound() { return vtest::BuiltProgram("tools/kepsound"); }

// Runs kepsound with stderr folded into the captured text; the result is compared with the tool's
// exit status.
int Kep(const std::string& args, std::string* out = nullptr) {
  return vtest::RunCommand(Kepsound() + " " + args + " 2>&1", out);
}

// The samples of a canonical WAV written by the tools (44-byte header).
Bytes WavSamples(const std::string& path) {
  Bytes b = vtest::ReadFile(path);
  // Files of 44 bytes or less give an empty vector, so a missing or header-only output never
  // matches real samples.
  return b.size() > 44 ? Bytes(b.begin() + 44, b.end()) : Bytes();
}

// Reads a little-endian 32-bit word. The top byte is widened to uint32_t first, so shifting it by
// 24 cannot overflow a signed int. For example, bytes 0x88, 0x13, 0, 0 give 5000.
uint32_t Le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

TEST(Kepsound, RoundTripsThroughAPacketFile) {
  vtest::TempDir dir;
  const Bytes src = vtest::Sweep(22050, 16, 2, 22050, 2);
  const std::string in = dir.File("in.wav");
  vtest::WriteFile(in, vtest::PcmWav(22050, 16, 2, src));
  const std::string pak = dir.File("o.pak"), wav = dir.File("o.wav");

  // Level 4: every delta exact.
  std::string out;
  ASSERT_EQ(Kep(in + " " + pak + " -L4 --packet 5000 --quiet", &out), 0) << out;
  Bytes file = vtest::ReadFile(pak);
  // The header reads below reach as far as offset 27.
  ASSERT_GE(file.size(), 32u);
  // The header words checked here are: the magic at 0, the coder at 8, the rate at 12, bits in the
  // low half and channels in the high half at 16 (16 | 2 << 16 = 131088), the packet size at 20,
  // and the total PCM bytes at 24.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "KSPK");
  EXPECT_EQ(Le32(file, 8), uint32_t(CSFILE_PACKET_DPCM));
  EXPECT_EQ(Le32(file, 12), 22050u);
  EXPECT_EQ(Le32(file, 16), 16u | 2u << 16);
  EXPECT_EQ(Le32(file, 20), 5000u);
  EXPECT_EQ(Le32(file, 24), src.size());
  ASSERT_EQ(Kep("--decode " + pak + " " + wav + " --quiet", &out), 0) << out;
  EXPECT_TRUE(WavSamples(wav) == src);

  // The transform coder (the default quality): same length, the tone kept.
  if (vtest::HaveSox()) {
    const std::string tone = vtest::SoxWav(dir.path(), "tone.wav", 32000, 16, 1, 1.0, "sine 1000");
    // No -L is given here, so the default quality must pick the transform coder.
    ASSERT_EQ(Kep(tone + " " + pak + " --quiet", &out), 0) << out;
    EXPECT_EQ(Le32(vtest::ReadFile(pak), 8), uint32_t(CSFILE_PACKET_TRANSFORM));
    ASSERT_EQ(Kep("--decode " + pak + " " + wav, &out), 0) << out;
    const Bytes got = WavSamples(wav);
    // One second of 32000 Hz mono 16-bit sound is 32000 × 2 = 64000 bytes. The lossy coder must
    // keep that length exactly and keep the tone within 2 Hz.
    EXPECT_EQ(got.size(), 64000u);
    EXPECT_NEAR(vtest::ToneFrequency(got, 1, 32000), 1000.0, 2.0);
  }
}

TEST(Kepsound, SwitchesShapeTheSound) {
  vtest::TempDir dir;
  const Bytes src = vtest::Sweep(16000, 16, 1, 8000, 3);  // 0.5 s
  const std::string in = dir.File("in.wav");
  vtest::WriteFile(in, vtest::PcmWav(16000, 16, 1, src));
  struct Case {
    std::string args;
    uint32_t rate, bits, channels;
    size_t frames;
  };
  // Expected frames: 0.5 s at 8000 Hz is 4000, plus the 2000 that a 250 ms lead gives at that
  // rate; --length 1000 gives 1.0 s at 16000 Hz, which is 16000; --length 1200 gives 19200.
  const Case cases[] = {
      {"-L4 /R8000 -B8 -C2 --lead 250", 8000, 8, 2, 4000 + 2000},
      {"-L4 --length 1000 -P", 16000, 16, 1, 16000},
      {"-L104 --length 1200 --loop", 16000, 16, 1, 19200},  // the coder's tail comes out too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    ASSERT_EQ(Kep(in + " " + dir.File("o.pak") + " --quiet " + c.args, &out), 0) << out;
    ASSERT_EQ(Kep("--decode " + dir.File("o.pak") + " " + dir.File("o.wav") + " --quiet", &out), 0) << out;
    SFILE* s = SFileOpen(dir.File("o.wav").c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rate, c.rate);
    EXPECT_EQ(s->bits, c.bits);
    EXPECT_EQ(s->channels, c.channels);
    // The length is checked in bytes, as the frame count times the file's sample_bytes.
    EXPECT_EQ(s->total_bytes, c.frames * s->sample_bytes);
    SFileClose(s);
  }
  // Exact content where nothing is lossy: the range -S100 -E300.
  std::string out;
  // -L0 keeps the samples exact, so a slice can be compared. At 16000 Hz mono 16-bit, 100 ms is
  // 1600 samples, or 3200 bytes, and 300 ms ends at 9600 bytes.
  ASSERT_EQ(Kep(in + " " + dir.File("r.pak") + " --quiet -L0 -S100 -E300", &out), 0) << out;
  ASSERT_EQ(Kep("--decode " + dir.File("r.pak") + " " + dir.File("r.wav") + " --quiet", &out), 0) << out;
  EXPECT_TRUE(WavSamples(dir.File("r.wav")) == Bytes(src.begin() + 3200, src.begin() + 9600));
}

TEST(Kepsound, RawAndMovieInputs) {
  vtest::TempDir dir;
  const Bytes pcm = vtest::Sweep(22050, 16, 2, 3000, 8);
  Bytes raw = pcm;
  // 100 filler bytes go before the PCM. The output must still equal pcm alone, so the options must
  // skip them.
  raw.insert(raw.begin(), 100, 0x55);
  vtest::WriteFile(dir.File("in.raw"), raw);
  std::string out;
  ASSERT_EQ(Kep(dir.File("in.raw") + " " + dir.File("o.pak") + " --quiet -L0 -Y4 -D22050 -K100", &out), 0) << out;
  ASSERT_EQ(Kep("--decode " + dir.File("o.pak") + " " + dir.File("o.wav") + " --quiet", &out), 0) << out;
  EXPECT_TRUE(WavSamples(dir.File("o.wav")) == pcm);

  // An AVI made by GStreamer, exactly.
  const std::string fixtures = std::string(VELL_SOURCE_DIR) + "/tests/fixtures/containers/";
  ASSERT_EQ(Kep(fixtures + "avi_bgrx32_u8.avi " + dir.File("a.pak") + " --quiet -L0", &out), 0) << out;
  ASSERT_EQ(Kep("--decode " + dir.File("a.pak") + " " + dir.File("a.wav") + " --quiet", &out), 0) << out;
  EXPECT_TRUE(WavSamples(dir.File("a.wav")) == vtest::ReadFile(fixtures + "ref_u8_stereo.raw"));

  // Frames 2 to 3 of a 25 frames per second movie: 80 ms.
  Bytes tone;
  for (int i = 0; i < 11025; ++i) {
    // Builds one second of a 600 Hz sine at amplitude 9000, stored as 16-bit little-endian: low
    // byte first, then high byte.
    const int v = int(9000 * std::sin(2 * M_PI * 600 * i / 11025.0));
    tone.push_back(uint8_t(v));
    tone.push_back(uint8_t(v >> 8));
  }
  ASSERT_TRUE(vtest::MakeVellMovie(dir.File("m.vel"), 12, 25, 1, 11025, 1, tone));
  ASSERT_EQ(Kep(dir.File("m.vel") + " " + dir.File("m.pak") + " --quiet -L0 -T0 -S-2 -E-3", &out), 0) << out;
  // 80 ms at 11025 Hz is 882 samples. At 16 bits each that doubles to the 1764 PCM bytes the
  // header's total at offset 24 must hold.
  EXPECT_EQ(Le32(vtest::ReadFile(dir.File("m.pak")), 24), 882u * 2);
}

TEST(Kepsound, BadInputGivesAClearErrorAndNoOutput) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(8000, 8, 1, vtest::Sweep(8000, 8, 1, 40000)));
  std::string out;
  // A missing input fails with status 1. The usage errors below give status 2: an unknown option
  // (named back as /Q5), a missing output, and a packet size of 0.
  EXPECT_EQ(Kep(dir.File("missing.wav") + " " + dir.File("o.pak"), &out), 1);
  EXPECT_NE(out.find("Error opening the audio input file."), std::string::npos) << out;
  EXPECT_EQ(Kep(dir.File("in.wav") + " " + dir.File("o.pak") + " -Q5", &out), 2);
  EXPECT_NE(out.find("/Q5"), std::string::npos) << out;
  EXPECT_EQ(Kep(dir.File("in.wav"), &out), 2);
  EXPECT_EQ(Kep(dir.File("in.wav") + " " + dir.File("o.pak") + " --packet 0", &out), 2);

  // Makes a valid file to damage in several ways; each damaged copy is decoded and must fail with
  // status 1.
  ASSERT_EQ(Kep(dir.File("in.wav") + " " + dir.File("o.pak") + " --quiet -L30 --packet 10000", &out), 0) << out;
  const Bytes good = vtest::ReadFile(dir.File("o.pak"));
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  Bytes cut(good.begin(), good.end() - 10);
  Bytes bad_size = good;
  // Bytes 32 to 35 become 0x7FFFFFFF when read little-endian, which the decoder must report as a
  // damaged size word in packet 1.
  bad_size[32] = 0xFF;
  bad_size[33] = 0xFF;
  bad_size[34] = 0xFF;
  bad_size[35] = 0x7F;
  Bytes bad_tree = good;
  bad_tree[40] ^= 0x07;  // the format bits of packet 1
  Bytes bad_header = good;
  // Offset 16 holds the bits in its low half, as the round-trip test shows; writing 12 there must
  // be caught as a damaged header format.
  bad_header[16] = 12;
  const Case cases[] = {
      {"cut", cut, "the file ends inside packet 4"},
      {"size word", bad_size, "packet 1: the size word is damaged"},
      {"format bits", bad_tree, "packet 1: The packet's sound format differs."},
      {"header", bad_header, "the header's sound format is damaged"},
      {"not a packet file", vtest::PcmWav(8000, 8, 1, Bytes(10, 0)), "not a sound packet file"},
  };
  // This is placed in the output before each decode. A failing decode must leave it unchanged byte
  // for byte and leave no .part file beside it.
  const Bytes earlier = {'k', 'e', 'e', 'p'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::WriteFile(dir.File("bad.pak"), c.file);
    vtest::WriteFile(dir.File("bad.wav"), earlier);
    EXPECT_EQ(Kep("--decode " + dir.File("bad.pak") + " " + dir.File("bad.wav"), &out), 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(vtest::ReadFile(dir.File("bad.wav")), earlier) << "an earlier output was lost";
    EXPECT_NE(vtest::RunCommand("test -e " + dir.File("bad.wav.part")), 0) << "a partial output was left";
  }

  // A full disk (a file size limit here): an error, and the earlier packet file stays.
  vtest::WriteFile(dir.File("full.pak"), earlier);
  // trap '' XFSZ ignores the file-size signal, so the write fails as an error rather than killing
  // the tool; ulimit -f 16 caps the size of the files the shell's children can write.
  EXPECT_EQ(vtest::RunCommand("trap '' XFSZ; ulimit -f 16; " + Kepsound() + " " + dir.File("in.wav") + " " +
                                  dir.File("full.pak") + " -L0 --packet 1000 --quiet 2>&1",
                              &out),
            1);
  EXPECT_NE(out.find("error writing"), std::string::npos) << out;
  // The earlier packet file must survive the failed write unchanged.
  EXPECT_EQ(vtest::ReadFile(dir.File("full.pak")), earlier);
  EXPECT_NE(vtest::RunCommand("test -e " + dir.File("full.pak.part")), 0);
}

}  // namespace

namespace {

TEST(KepinfoWave, ShowsTheFormatAndWritesTheSound) {
  vtest::TempDir dir;
  const vtest::Bytes src = vtest::Sweep(11025, 16, 2, 11025, 6);
  // A 7-byte LIST chunk sits between fmt and data, so the tool must step over an unrelated chunk
  // of odd size to reach the samples.
  vtest::WriteFile(dir.File("in.wav"), vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 2, 11025, 16, true)},
                                                        {"LIST", vtest::Bytes(7, 1)},
                                                        {"data", src}}));
  std::string out;
  ASSERT_EQ(vtest::RunCommand(vtest::BuiltProgram("tools/kepinfo") + " " + dir.File("in.wav") + " --sound " +
                                  dir.File("out.wav") + " 2>&1",
                              &out),
            0)
      << out;
  // One second at 11025 Hz with 2 channels of 16 bits is 11025 × 2 × 2 = 44100 bytes.
  EXPECT_NE(out.find("11025 Hz, 16-bit, 2 channel(s), 1.000 s (44100 bytes)"), std::string::npos) << out;
  EXPECT_TRUE(WavSamples(dir.File("out.wav")) == src);
}

}  // namespace
