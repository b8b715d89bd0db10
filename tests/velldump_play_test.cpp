// velldump play end to end: files made by vellconv played through the real loop, with the
// sound through SDL's disk audio driver; what reached the disk file is the track's decoded
// sound, and the printed summary agrees with what happened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/container.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

std::string Tool(const std::string& name) { return vtest::BuiltProgram("tools/" + name); }

// A 64x48 clip of `frames` frames at 30 fps with a 16-bit stereo 22050 Hz track (id 0) and
// an 8-bit mono 11025 Hz track (id 1), made by vellconv with the given options.
std::string MakeFile(const vtest::TempDir& dir, const std::string& colour, const std::string& options,
                     uint32_t frames = 36) {
  const std::string y4m = vtest::WriteY4m(dir.File("in.y4m"), colour, 64, 48, frames);
  const uint32_t seconds10 = frames * 10 / 30 + 3;  // a little more sound than picture
  const std::string a = vtest::WriteWav(dir.File("a.wav"), 22050, 2, 16, 2205 * seconds10);
  const std::string b = vtest::WriteWav(dir.File("b.wav"), 11025, 1, 8, 1102 * seconds10);
  const std::string out = dir.File("clip.vel");
  std::string text;
  EXPECT_EQ(vtest::RunCommand(Tool("vellconv") + " " + y4m + " -a " + a + " -a " + b + " -o " + out +
                                  " --quiet -r 600 " + options + " 2>&1",
                              &text),
            0)
      << text;
  return out;
}

// The number after `label` in the summary text (-1 when missing).
long Counter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label + ": ");
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + label.size() + 2, nullptr, 10);
}

// Runs velldump play with the disk audio driver writing to `raw`; returns the exit status,
// with stdout in *summary and stderr in *report.
int Play(const vtest::TempDir& dir, const std::string& file, const std::string& options, const std::string& raw,
         std::string* summary, std::string* report) {
  const std::string err = dir.File("stderr.txt");
  // The disk driver paces itself at the sound's own rate (a little fast, as it rounds the
  // time of a callback down to whole milliseconds).
  const int status = vtest::RunCommand("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + raw + " " + Tool("velldump") +
                                           " play " + file + " " + options + " 2>" + err,
                                       summary);
  const std::vector<uint8_t> e = vtest::ReadFile(err);
  report->assign(e.begin(), e.end());
  return status;
}

// Checks that `played` is `expected` (the WAV data of the track) with only whole sample
// frames of silence inserted; returns the number of silent gaps.
int Gaps(const std::vector<uint8_t>& played, const std::vector<uint8_t>& expected, uint32_t frame_bytes,
         uint8_t silence) {
  const std::vector<uint8_t> quiet(frame_bytes, silence);
  size_t i = 0, j = 0;
  int gaps = 0;
  bool in_gap = false;
  while (j + frame_bytes <= expected.size()) {
    if (i + frame_bytes > played.size()) {
      ADD_FAILURE() << "the sound ends after " << j << " of " << expected.size() << " bytes";
      return gaps;
    }
    if (std::memcmp(&played[i], &expected[j], frame_bytes) == 0) {
      i += frame_bytes;
      j += frame_bytes;
      in_gap = false;
    } else if (std::memcmp(&played[i], quiet.data(), frame_bytes) == 0) {
      gaps += in_gap ? 0 : 1;
      in_gap = true;
      i += frame_bytes;
    } else {
      ADD_FAILURE() << "played byte " << i << " differs from decoded byte " << j;
      return gaps;
    }
  }
  for (; i + frame_bytes <= played.size(); i += frame_bytes)
    if (std::memcmp(&played[i], quiet.data(), frame_bytes) != 0) {
      ADD_FAILURE() << "sound after the end of the track at byte " << i;
      break;
    }
  return gaps;
}

struct PlayCase {
  const char* name;
  const char* colour;
  const char* options;  // vellconv's
  uint32_t track;
  const char* driver;
};

class VelldumpPlay : public ::testing::TestWithParam<PlayCase> {};

TEST_P(VelldumpPlay, PlaysTheDecodedSoundAndReportsWhatHappened) {
  const PlayCase& c = GetParam();
  vtest::TempDir dir;
  const std::string file = MakeFile(dir, c.colour, c.options);
  const std::string wav = dir.File("ref.wav");
  ASSERT_EQ(vtest::RunCommand(Tool("velldump") + " audio " + file + " " + std::to_string(c.track) + " " + wav +
                              " >/dev/null 2>&1"),
            0);
  std::vector<uint8_t> expected = vtest::ReadFile(wav);
  ASSERT_GT(expected.size(), 44u + 10000);
  const uint32_t bits = expected[34], channels = expected[22];
  expected.erase(expected.begin(), expected.begin() + 44);
  expected.resize(ReadLE32(vtest::ReadFile(wav).data() + 40));  // without a pad byte

  std::string summary, report;
  const std::string raw = dir.File("played.raw");
  ASSERT_EQ(Play(dir, file, "--track " + std::to_string(c.track) + " --driver " + c.driver, raw, &summary, &report), 0)
      << report;
  EXPECT_NE(report.find(std::string(c.driver) + " driver on SDL audio \"disk\""), std::string::npos) << report;
  EXPECT_NE(report.find("0 bytes of sound unplayed"), std::string::npos) << report;

  const int gaps = Gaps(vtest::ReadFile(raw), expected, bits / 8 * channels, bits == 8 ? 128 : 0);
  // Silence before the sound starts and after it ends; one more gap per sound skip at most.
  const long skips = Counter(summary, "Sound skips");
  EXPECT_GE(skips, 0) << summary;
  EXPECT_LE(gaps, 2 + skips) << summary;

  EXPECT_EQ(Counter(summary, "Total frames"), 36) << summary;
  EXPECT_EQ(Counter(summary, "Total frames played"), 36) << summary;
  EXPECT_EQ(Counter(summary, "Skipped frames"), 0) << summary;
  // The skipped blits counted by the engine are those the loop saw skipped.
  const size_t at = report.find(" skipped, ");
  ASSERT_NE(at, std::string::npos) << report;
  const size_t start = report.rfind(", ", at) + 2;
  EXPECT_EQ(Counter(summary, "Skipped blits"), std::strtol(report.c_str() + start, nullptr, 10)) << report << summary;
  EXPECT_NE(summary.find("Video: 64 x 48 at 30.0 frames/sec\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Frame rate played: 30.0 frames/sec\n"), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Files, VelldumpPlay,
    ::testing::Values(PlayCase{"colour_16bit_ring", "420jpeg", "-q 10", 0, "ring"},
                      PlayCase{"colour_8bit_block", "420jpeg", "-q 10", 1, "block"},
                      PlayCase{"dft_16bit_block", "420jpeg", "-q 150", 0, "block"},
                      PlayCase{"dft_8bit_ring", "420jpeg", "-q 150", 1, "ring"},
                      PlayCase{"alpha", "444alpha", "-q 10", 0, "ring"},
                      PlayCase{"grayscale", "420jpeg", "-q 10 -g", 1, "block"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VelldumpPlayOptions, FastNoSoundSeekAndBadInput) {
  vtest::TempDir dir;
  const std::string file = MakeFile(dir, "420jpeg", "-k 10", 40);  // key frames 1, 11, 21, 31
  std::string summary, report;
  const std::string raw = dir.File("none.raw");

  ASSERT_EQ(Play(dir, file, "--fast --no-sound", raw, &summary, &report), 0) << report;
  EXPECT_NE(summary.find("Frame rate played: As fast as possible\n"), std::string::npos) << summary;
  EXPECT_EQ(Counter(summary, "Total frames played"), 40);
  EXPECT_EQ(Counter(summary, "Skipped blits"), 0);
  EXPECT_EQ(report.find("driver on SDL audio"), std::string::npos) << report;
  EXPECT_TRUE(vtest::ReadFile(raw).empty());  // no sound device was opened

  // From frame 25 without sound: frames 21 to 24 are decoded to reach it, then 25 to 40.
  ASSERT_EQ(Play(dir, file, "--no-sound --fps 60 --seek 25", raw, &summary, &report), 0) << report;
  EXPECT_EQ(Counter(summary, "Total frames played"), 4 + 16) << summary;
  EXPECT_NE(summary.find("Frame rate played: 60.0 frames/sec\n"), std::string::npos) << summary;

  // A track id the file does not have plays silently.
  ASSERT_EQ(Play(dir, file, "--fast --track 9", raw, &summary, &report), 0) << report;
  EXPECT_NE(report.find("0 track(s)"), std::string::npos) << report;

  EXPECT_EQ(Play(dir, dir.File("missing.vel"), "", raw, &summary, &report), 1);
  EXPECT_NE(report.find("Error opening file."), std::string::npos) << report;
  vtest::WriteFile(dir.File("junk.vel"), std::vector<uint8_t>(100, 7));
  EXPECT_EQ(Play(dir, dir.File("junk.vel"), "", raw, &summary, &report), 1);
  EXPECT_NE(report.find("Not a Vell file."), std::string::npos) << report;
  for (const char* bad : {"--fps", "--fps 0", "--fps 30/0", "--fast --fps 25", "--seek 0", "--track x", "--driver wave",
                          "--bogus", "extra.vel"})
    EXPECT_EQ(Play(dir, file, bad, raw, &summary, &report), 2) << bad;
}

}  // namespace
