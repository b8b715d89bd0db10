// The sound input reader on WAV and raw files: formats, conversion, trimming, damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kepsound.h"
#include "tests/sound_fixtures.h"
#include "tests/testutil.h"

namespace {

using vtest::Bytes;

// Closes the reader when the loop iteration ends, including when an ASSERT returns early, so no
// reader stays open across cases.
struct ReaderCloser {
  SFILE* s;
  ~ReaderCloser() { SFileClose(s); }
};

// Zero for rate, bits or channels keeps the source's own value, as the first test checks; the
// 64-bit raw offset is split into its low and high 32-bit halves, the seventh argument of
// SFileOpen is always 0 here, and messages go to the shared vtest::Messages log.
SFILE* Open(const std::string& path, uint32_t rate = 0, uint32_t bits = 0, uint32_t channels = 0, int32_t start = 0,
            int32_t end = 0, uint32_t raw = 0, uint64_t offset = 0) {
  return SFileOpen(path.c_str(), rate, bits, channels, start, end, 0, raw, uint32_t(offset), uint32_t(offset >> 32),
                   vtest::Messages::Callback);
}

TEST(SFileWave, SoxFilesOfEveryWidthAndLayoutReadAsTheyAre) {
  // The reference files and the reference samples both come from sox, so the test cannot run
  // without it.
  if (!vtest::HaveSox()) GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
  vtest::TempDir dir;
  struct Case {
    uint32_t rate, bits, channels;
  };
  // 24 and 32 bits come in the extensible format from sox.
  const Case cases[] = {{8000, 8, 1}, {11025, 16, 2}, {22050, 16, 1}, {44100, 8, 2},
                        {48000, 16, 2}, {32000, 24, 1}, {16000, 32, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.bits << " bits " << c.channels << " ch");
    const std::string path = vtest::SoxWav(dir.path(), "in.wav", c.rate, c.bits, c.channels, 0.3);
    // The headerless samples sox decodes from the same file are the reference for both the size
    // and the content of what the reader delivers.
    const Bytes samples = vtest::SoxSamples(path);
    ASSERT_FALSE(samples.empty());
    SFILE* s = Open(path);
    ASSERT_NE(s, nullptr);
    ReaderCloser closer{s};
    EXPECT_STREQ(s->type_name, "Wave");
    EXPECT_EQ(s->source_rate, c.rate);
    EXPECT_EQ(s->source_bits, c.bits);
    EXPECT_EQ(s->source_channels, c.channels);
    EXPECT_EQ(s->total_bytes, samples.size());
    EXPECT_EQ(s->rate, c.rate);
    EXPECT_EQ(s->channels, c.channels);
    // Reads in 1000-byte requests until SFileGet returns 0.
    const Bytes got = vtest::ReadAll(s, 1000);
    EXPECT_TRUE(s->done);
    if (c.bits <= 16) {
      EXPECT_EQ(s->bits, c.bits);
      EXPECT_EQ(got, samples);
    } else {
      // Wider samples arrive as their top 16 bits.
      EXPECT_EQ(s->bits, 16u);
      // Each little-endian sample keeps its last two bytes, the most significant ones: for 24-bit
      // samples (width 3) that is bytes p + 1 and p + 2.
      const size_t width = c.bits / 8;
      Bytes top;
      for (size_t p = 0; p < samples.size(); p += width) top.insert(top.end(), {samples[p + width - 2], samples[p + width - 1]});
      EXPECT_EQ(got, top);
    }
  }
}

TEST(SFileWave, NameWithoutExtensionGetsWav) {
  vtest::TempDir dir;
  // The file is written as voice.wav but opened as voice, so the reader must append the extension
  // and store the full name.
  vtest::WriteFile(dir.File("voice.wav"), vtest::PcmWav(8000, 8, 1, Bytes(100, 0x90)));
  SFILE* s = Open(dir.File("voice"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->file_name), dir.File("voice.wav"));
  SFileClose(s);
}

// Every combination of source and delivered format agrees with the conversion model; the
// rates cover equal, halved, doubled and uneven ratios both ways.
TEST(SFileConvert, RatesWidthsAndChannelsFollowTheModel) {
  vtest::TempDir dir;
  struct Format {
    uint32_t rate, bits, channels;
  };
  const Format sources[] = {{22050, 16, 2}, {11025, 8, 1}, {44100, 16, 1}};
  const uint32_t rates[] = {8000, 11025, 16000, 22050, 44100, 48000};
  for (const Format& src : sources) {
    // Sweep makes rate / 5 frames, 0.2 seconds of sound at each source rate.
    const Bytes samples = vtest::Sweep(src.rate, src.bits, src.channels, src.rate / 5);
    const std::string path = dir.File("src.wav");
    vtest::WriteFile(path, vtest::PcmWav(src.rate, src.bits, src.channels, samples));
    for (uint32_t rate : rates) {
      for (uint32_t bits : {8u, 16u}) {
        for (uint32_t channels : {1u, 2u}) {
          SCOPED_TRACE(testing::Message() << src.rate << "/" << src.bits << "/" << src.channels << " -> " << rate << "/"
                                          << bits << "/" << channels);
          SFILE* s = Open(path, rate, bits, channels);
          ASSERT_NE(s, nullptr);
          // The delivered frame size: 16-bit stereo gives 4 bytes, 8-bit mono 1.
          EXPECT_EQ(s->sample_bytes, bits / 8 * channels);
          // 777 is odd, so for 2- and 4-byte frames most requests end inside a frame and the
          // reader must stop at the last whole one.
          const Bytes got = vtest::ReadAll(s, 777);
          EXPECT_TRUE(s->done);
          SFileClose(s);
          const Bytes want = vtest::ModelConvert(samples, src.rate, src.bits, src.channels, rate, bits, channels);
          // Sizes are checked first, and EXPECT_TRUE then compares the content without printing
          // thousands of bytes on a failure.
          ASSERT_EQ(got.size(), want.size());
          EXPECT_TRUE(got == want);
        }
      }
    }
  }
}

TEST(SFileConvert, HalvingAveragesPairsAndDoublingInterpolatesOneValue) {
  vtest::TempDir dir;
  // 22050 Hz 16-bit stereo frames (L, R): (1000, 3000), (2000, 6000), (-512, 0), (-1024, 0).
  const Bytes stereo = {0xE8, 0x03, 0xB8, 0x0B, 0xD0, 0x07, 0x70, 0x17, 0x00, 0xFE, 0, 0, 0x00, 0xFC, 0, 0};
  vtest::WriteFile(dir.File("a.wav"), vtest::PcmWav(22050, 16, 2, stereo));
  // One conversion halves the rate, narrows 16 bits to 8 and mixes stereo to mono.
  SFILE* s = Open(dir.File("a.wav"), 11025, 8, 1);
  ASSERT_NE(s, nullptr);
  // Pair averages (1500, 4500) and (-768, 0), then the channel average 3000 and -384,
  // then value / 256 + 128 (truncated): 11 + 128 and -1 + 128.
  EXPECT_EQ(vtest::ReadAll(s), (Bytes{139, 127}));
  SFileClose(s);

  // 11025 Hz mono 0, 1000, -1000 read at 22050 Hz: one new value between each pair.
  const Bytes mono = {0, 0, 0xE8, 0x03, 0x18, 0xFC};
  vtest::WriteFile(dir.File("b.wav"), vtest::PcmWav(11025, 16, 1, mono));
  s = Open(dir.File("b.wav"), 22050, 16, 1);
  ASSERT_NE(s, nullptr);
  const Bytes got = vtest::ReadAll(s);
  SFileClose(s);
  // Three source frames become five: the two source gaps each get one new value, and nothing
  // follows the last source frame.
  ASSERT_EQ(got.size(), 10u);
  const int16_t want[] = {0, 500, 1000, 0, -1000};
  // Reassembles each little-endian 16-bit value before comparing it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(int16_t(uint16_t(got[2 * i] | got[2 * i + 1] << 8)), want[i]) << i;
}

TEST(SFileConvert, ASineKeepsItsFrequency) {
  if (!vtest::HaveSox()) GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
  vtest::TempDir dir;
  struct Case {
    uint32_t from, to;
  };
  for (Case c : {Case{44100, 8000}, Case{48000, 22050}, Case{8000, 44100}, Case{11025, 16000}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    // One second of a 997 Hz sine, 16-bit mono, at the source rate.
    const std::string path = vtest::SoxWav(dir.path(), "tone.wav", c.from, 16, 1, 1.0, "sine 997");
    SFILE* s = Open(path, c.to, 16, 1);
    ASSERT_NE(s, nullptr);
    const Bytes got = vtest::ReadAll(s);
    SFileClose(s);
    // Upsampling ends on the last source frame, so up to one source frame's worth is short.
    EXPECT_NEAR(double(got.size()) / 2, double(c.to), double(c.to / c.from + 1));
    EXPECT_NEAR(vtest::ToneFrequency(got, 1, c.to), 997.0, 1.0);
  }
}

TEST(SFileRange, MillisecondsAndFrameNumbersTrimTheSound) {
  vtest::TempDir dir;
  // 22050 frames of 16-bit mono, so a millisecond is 22.05 frames: 100 ms is frame 2205 and 250 ms
  // truncates 5512.5 to 5512.
  const Bytes samples = vtest::Sweep(22050, 16, 1, 22050);  // one second
  const std::string path = dir.File("s.wav");
  vtest::WriteFile(path, vtest::PcmWav(22050, 16, 1, samples));
  struct Case {
    int32_t start, end;
    size_t from, to;  // expected sample frames
  };
  // Frame numbers of a sound without pictures count 15 frames per second.
  const Case cases[] = {
      {100, 300, 2205, 6615},   // milliseconds
      {0, 250, 0, 5512},        // from the start
      {900, 0, 19845, 22050},   // to the end
      {-2, -3, 1470, 4410},     // frame 2 through frame 3
      {-1, -1, 0, 1470},        // the first frame
      {400, 100, 8820, 22050},  // an end before the start: to the end
      {200, 200, 4410, 4410},   // nothing
      {1000, 0, 0, 0},          // a start at the end
      {5000, 6000, 0, 0},       // a start past the end gives nothing, not everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    // Positive start and end values are milliseconds; negative ones are frame numbers counted from
    // 1, each 1470 samples long at 15 frames per second.
    SFILE* s = Open(path, 0, 0, 0, c.start, c.end);
    ASSERT_NE(s, nullptr);
    // Two bytes per 16-bit mono frame.
    EXPECT_EQ(s->total_bytes, (c.to - c.from) * 2);
    // An empty range is already done when the file is opened.
    EXPECT_EQ(bool(s->done), c.to == c.from);
    const Bytes got = vtest::ReadAll(s, 1000);
    EXPECT_EQ(got, Bytes(samples.begin() + long(c.from * 2), samples.begin() + long(c.to * 2)));
    // A reset reads the same range again.
    SFileReset(s);
    // A different request size must still give the same bytes after the reset.
    EXPECT_EQ(vtest::ReadAll(s, 333), got);
    SFileClose(s);
  }
}

TEST(SFileGet, DeliversWholeSampleFramesOnly) {
  vtest::TempDir dir;
  // 16-bit stereo: each frame is 4 bytes.
  vtest::WriteFile(dir.File("s.wav"), vtest::PcmWav(8000, 16, 2, vtest::Sweep(8000, 16, 2, 100)));
  SFILE* s = Open(dir.File("s.wav"));
  ASSERT_NE(s, nullptr);
  uint8_t buf[8];
  // A 5-byte request gets one whole 4-byte frame.
  EXPECT_EQ(SFileGet(s, buf, 5), 4u);
  // A request smaller than one frame returns 0 without marking the sound done, since 396 bytes
  // remain.
  EXPECT_EQ(SFileGet(s, buf, 3), 0u);
  EXPECT_FALSE(s->done);
  SFileClose(s);
}

TEST(SFileGet, ReportsProgressOncePerCall) {
  vtest::TempDir dir;
  // 400 bytes of 8-bit mono silence, so each 100-byte read is a quarter of the sound.
  vtest::WriteFile(dir.File("s.wav"), vtest::PcmWav(8000, 8, 1, Bytes(400, 0x80)));
  SFILE* s = Open(dir.File("s.wav"));
  ASSERT_NE(s, nullptr);
  uint8_t buf[100];
  vtest::Messages::Log().clear();
  SFileGet(s, buf, 100);
  SFileGet(s, buf, 100);
  SFileClose(s);
  ASSERT_EQ(vtest::Messages::Log().size(), 2u);
  // The percentage is taken before each call's bytes count: 0 of 400 on the first call, 100 of 400
  // on the second; kind 0 marks progress messages.
  EXPECT_TRUE(vtest::Messages::Has("Processing sound data (0%)...", 0));
  EXPECT_TRUE(vtest::Messages::Has("Processing sound data (25%)...", 0));
}

TEST(SFileRaw, FormatWordOffsetAndCommandLine) {
  // SFileCommandLine takes the switches out of this writable buffer and leaves the file name,
  // followed by spaces.
  char cmd[256] = "song.pcm /R8000 /B8 /C1 /S-3 /E2500 /T2 /Y4 /D22050 /K44";
  uint32_t rate, bits, channels, track, word;
  int32_t start, end;
  uint64_t offset;
  SFileCommandLine(cmd, &rate, &bits, &channels, &start, &end, &track, &word, &offset);
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(bits, 8u);
  EXPECT_EQ(channels, 1u);
  EXPECT_EQ(start, -3);
  EXPECT_EQ(end, 2500);
  EXPECT_EQ(track, 2u);
  // Y from 1 to 5 and D combine as Y - 1 + D * 8: Y4 and D22050 give 3 + 176400.
  EXPECT_EQ(word, 3u + 22050u * 8);
  EXPECT_EQ(offset, 44u);
  std::string rest(cmd);
  EXPECT_EQ(rest.substr(0, rest.find_last_not_of(' ') + 1), "song.pcm");

  struct Case {
    const char* line;
    uint32_t word;
    uint64_t offset;
  };
  const Case words[] = {
      {"/Y1", 0 + 11025 * 8, 0},   // D defaults to 11025
      {"/Y2 /K7", 1 + 11025 * 8, 7},
      {"/Y5 /D8000", 4 + 8000 * 8, 0},
      {"/Y9 /K7", 9, 0},           // not 1..5: Y itself, and no offset
      {"", 0, 0},
  };
  for (const Case& c : words) {
    SCOPED_TRACE(c.line);
    char line[64];
    // The parser edits its text, so each case is copied into a writable array.
    std::snprintf(line, sizeof line, "%s", c.line);
    // Null pointers ask for only the format word and the offset.
    SFileCommandLine(line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &word, &offset);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(offset, c.offset);
  }

  // Y = 4 with D = 22050: 16-bit stereo at 22050 Hz, from byte 44 on.
  vtest::TempDir dir;
  const Bytes pcm = vtest::Sweep(22050, 16, 2, 500);
  Bytes file = pcm;
  // 44 filler bytes of 0xEE precede the samples, and the offset of 44 must skip all of them.
  file.insert(file.begin(), 44, 0xEE);
  vtest::WriteFile(dir.File("song.pcm"), file);
  SFILE* s = Open(dir.File("song.pcm"), 0, 0, 0, 0, 0, 3 + 22050 * 8, 44);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->source_rate, 22050u);
  EXPECT_EQ(s->source_bits, 16u);
  EXPECT_EQ(s->source_channels, 2u);
  EXPECT_EQ(vtest::ReadAll(s), pcm);
  SFileClose(s);
  // An offset past the end is clamped to the last byte.
  s = Open(dir.File("song.pcm"), 0, 0, 0, 0, 0, 0 + 8000 * 8, 1u << 20);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vtest::ReadAll(s), Bytes{pcm.back()});
  SFileClose(s);
  // A format word without a rate is refused.
  vtest::Messages::Log().clear();
  // Format word 3 has a D part of 0, so it carries no rate.
  EXPECT_EQ(Open(dir.File("song.pcm"), 0, 0, 0, 0, 0, 3, 0), nullptr);
  // Kind 2 marks the error message.
  EXPECT_TRUE(vtest::Messages::Has("Error opening the audio input file.", 2));
}

// WAV layouts other programs write: extensible headers, odd-sized and unknown chunks, the
// data before the format, trailing chunks, sizes that run past the end.
TEST(SFileWave, ChunkLayouts) {
  vtest::TempDir dir;
  // 101 one-byte samples: BuildWav adds a pad byte that is not part of the data.
  const Bytes odd = vtest::Sweep(8000, 8, 1, 101);  // an odd data size: padded
  const Bytes pcm16 = vtest::Sweep(11025, 16, 2, 64);
  const Bytes list_body = {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 3, 0, 0, 0, 'a', 'b', 'c'};
  struct Case {
    const char* what;
    Bytes file;
    Bytes samples;
  };
  // PcmWav gives a 12-byte RIFF header, a 24-byte fmt chunk, an 8-byte data header and 101 + 1
  // bytes of data: 146 bytes, cut to 126, which leaves 82 data bytes.
  Bytes truncated = vtest::PcmWav(8000, 8, 1, odd);
  truncated.resize(truncated.size() - 20);  // the data chunk says more than the file holds
  const Case cases[] = {
      {"extensible 16-bit", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 2, 11025, 16, true)}, {"data", pcm16}}),
       pcm16},
      {"odd chunks around odd data",
       vtest::BuildWav({{"junk", Bytes(5, 7)}, {"fmt ", vtest::FormatChunkBody(1, 1, 8000, 8)}, {"bext", Bytes(3, 1)},
                        {"data", odd}, {"LIST", list_body}}),
       odd},
      {"data before format",
       vtest::BuildWav({{"data", pcm16}, {"fmt ", vtest::FormatChunkBody(1, 2, 11025, 16)}}), pcm16},
      {"size past the end", truncated, Bytes(odd.begin(), odd.begin() + 82)},
      {"lying riff size", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 2, 11025, 16)}, {"data", pcm16}}, 7),
       pcm16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::WriteFile(dir.File("c.wav"), c.file);
    SFILE* s = Open(dir.File("c.wav"));
    ASSERT_NE(s, nullptr);
    // total_bytes counts only the data actually present, 82 bytes in the truncated case.
    EXPECT_EQ(s->total_bytes, c.samples.size());
    EXPECT_EQ(vtest::ReadAll(s, 64), c.samples);
    SFileClose(s);
  }
}

TEST(SFileWave, DamagedFilesAreRefusedWithAMessage) {
  vtest::TempDir dir;
  const Bytes pcm = Bytes(64, 0x80);
  Bytes cut = vtest::PcmWav(8000, 8, 1, pcm);
  // 12 bytes of RIFF header, 8 of fmt header and only 10 of the 16-byte fmt body.
  cut.resize(30);  // ends inside the format chunk
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;  // the warning that says why, or null
  };
  const Case cases[] = {
      {"zero channels", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 0, 8000, 8)}, {"data", pcm}}),
       "The WAV file's sound has neither one nor two channels."},
      {"six channels", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 6, 8000, 8)}, {"data", pcm}}),
       "The WAV file's sound has neither one nor two channels."},
      {"zero rate", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 1, 0, 8)}, {"data", pcm}}),
       "The WAV file's sample rate is 0."},
      {"float samples", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(3, 1, 8000, 32)}, {"data", pcm}}),
       "The WAV file's sound is not PCM."},
      {"extensible float", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(3, 1, 8000, 32, true)}, {"data", pcm}}),
       "The WAV file's sound is not PCM."},
      {"12-bit samples", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 1, 8000, 12)}, {"data", pcm}}),
       "The WAV file's samples are not 8, 16, 24 or 32 bits wide."},
      {"short format chunk", vtest::BuildWav({{"fmt ", Bytes(10, 1)}, {"data", pcm}}), "The WAV file has no format chunk."},
      {"no data chunk", vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 1, 8000, 8)}}), "The WAV file has no data chunk."},
      {"data chunk header past the end",
       vtest::BuildWav({{"fmt ", vtest::FormatChunkBody(1, 1, 8000, 8)}, {"junk", Bytes(4, 0), 4000}, {"data", pcm}}),
       "The WAV file has no data chunk."},
      {"cut in the format chunk", cut, "The WAV file has no format chunk."},
      {"not a WAV file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, nullptr},
      {"empty file", Bytes{}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::WriteFile(dir.File("bad.wav"), c.file);
    vtest::Messages::Log().clear();
    SFILE* s = Open(dir.File("bad.wav"));
    EXPECT_EQ(s, nullptr);
    SFileClose(s);
    // Each refusal logs the general error with kind 2, and the specific reason, when there is one,
    // as a kind 4 warning.
    EXPECT_TRUE(vtest::Messages::Has("Error opening the audio input file.", 2));
    if (c.reason) {
      EXPECT_TRUE(vtest::Messages::Has(c.reason, 4));
    }
  }
  vtest::Messages::Log().clear();
  // A file that does not exist is refused with the same error.
  EXPECT_EQ(Open(dir.File("missing.wav")), nullptr);
  EXPECT_TRUE(vtest::Messages::Has("Error opening the audio input file.", 2));
}

}  // namespace
