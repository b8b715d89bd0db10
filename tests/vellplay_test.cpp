// vellplay end to end, headless (SDL's dummy video driver, dummy or disk audio): help and
// bad input, the summary's layout, the display option chosen for doubling, self-playing
// programs with a cancelled stored switch, sound reaching the audio device, the update
// reminder in an unattended run, and Escape through the real engine.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/playback.h"
#include "player/closing_picture.h"
#include "player/decoder_engine.h"
#include "player/player.h"
#include "player/update_reminder.h"
#include "player/window.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

std::string Player() { return vtest::BuiltProgram("player/vellplay"); }

// A short generated movie with a tone, made once for the whole test program.
const std::string& Movie() {
  static vtest::TempDir* dir = new vtest::TempDir;
  static std::string path = [] {
    std::string p = dir->File("movie.vel");
    std::string cmd = vtest::BuiltProgram("tools/vellconv") + " --generate 1 --size 64x48 -r 400 --quiet -o " + p;
    EXPECT_EQ(vtest::RunCommand(cmd), 0);
    return p;
  }();
  return path;
}

struct RunResult {
  int status;
  std::string out, err;
};

// Runs a command headless, with stdin from /dev/null and a profile of its own.
RunResult Headless(const std::string& command, const std::string& profile, const std::string& audio = "dummy") {
  vtest::TempDir dir;
  std::string err_file = dir.File("stderr");
  std::string env = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=" + audio + " KESTRUNE_PROFILE=" + profile + " ";
  RunResult r;
  r.status = vtest::RunCommand(env + command + " </dev/null 2>" + err_file, &r.out);
  std::vector<uint8_t> err = vtest::ReadFile(err_file);
  r.err.assign(err.begin(), err.end());
  return r;
}

// A profile whose last version check is today, so that no reminder is due.
std::string QuietProfile(const vtest::TempDir& dir) {
  std::string path = dir.File("profile.ini");
  std::string text = "[Kestrune]\nLastVersionCheckDate=" + FormatDate(Today()) + "\n";
  vtest::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

TEST(Vellplay, HelpAndBadInput) {
  vtest::TempDir dir;
  const std::string profile = QuietProfile(dir);
  vtest::WriteFile(dir.File("notes.txt"), std::vector<uint8_t>(3000, 'x'));
  RunResult help = Headless(Player() + " --help", profile);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("VellPlay  V 1.5e - ", 0), 0u);
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {"", "Vell Video Player Help: VellPlay  V 1.5e - "},
      {Movie() + " -V", "Vell Video Player Help: VellPlay  V 1.5e - "},
      {Movie() + " -B12", "Vell Video Player Help: VellPlay  V 1.5e - "},
      {dir.File("missing.vel"), "Vell Error: Error opening file."},
      {dir.File("notes.txt"), "Vell Error: Not a Vell file."},
      {"'" + Movie() + "|99999999'", "Vell Error: Error opening file."},
      {":99999999999", "Vell Error: Error opening EXE file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = Headless(Player() + " " + c.args, profile);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No display at all: one clear message.
  RunResult none = Headless("env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 " + Player() + " " + Movie(), profile);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("vellplay: no display to play on"), std::string::npos) << none.err;
}

TEST(Vellplay, SummaryLayoutAndTheFastRate) {
  vtest::TempDir dir;
  RunResult r = Headless(Player() + " " + Movie() + " -F -S", QuietProfile(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  const char* const kLines[] = {
      R"(Video: 64 x 48 at 25\.0 frames/sec)",
      R"(Total frames: 25)",
      "",
      R"(Total frames played: 25)",
      R"(Frame rate played: As fast as possible)",
      R"(Frame rate obtained: \d+\.\d frames/sec)",
      R"(Skipped frames: 0)",
      R"(Skipped blits: 0)",
      R"(Sound skips: \d+)",
      "",
      R"(Percentage spent decompressing video: \d+\.\d)",
      R"(Percentage spent decompressing audio: \d+\.\d)",
      R"(Percentage spent blitting: \d+\.\d)",
      R"(Percentage spent reading: \d+\.\d)",
      R"(Percentage spent reading while idle: \d+\.\d)",
      R"(Percentage spent reading in background: \d+\.\d)",
      R"(Speed of playback device: \d+ bytes/sec)",
      "",
      R"(Total playback time: \d+ (milli)?seconds?)",
      R"(Total open time: \d+ (milli)?seconds?)",
      R"(Slowest frame: \d+ \(\d+\.\d frames/sec\))",
      R"(Second slowest frame: \d+ \(\d+\.\d frames/sec\))",
      "",
      R"(Average data rate: \d+)",
      R"(Average frame size: \d+)",
      R"(Peak data rate: \d+ bytes/sec \(frame: \d+\))",
      "",
      R"(Total memory used: \d+)",
      R"(Total input memory: \d+)",
      R"(Highest input memory used: \d+)",
      "",
      R"(Blitting style: DirectDraw primary surface)",
      R"(Video mode: 1024 x 768 at 32 bits)",
  };
  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, std::size(kLines)) << "extra line: " << line;
    EXPECT_TRUE(std::regex_match(line, std::regex(kLines[i]))) << "line " << i << ": " << line;
  }
  EXPECT_EQ(i, std::size(kLines));
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(Vellplay, DoublingUsesTheDisplayOptionAndStretchingTheSoftwareSurface) {
  vtest::TempDir dir;
  const std::string profile = QuietProfile(dir);
  struct Case {
    const char* switches;
    const char* video;
    const char* style;
  } cases[] = {
      // /W-2 /H-2: display option 4, a 128 x 96 buffer that needs no stretching.
      {"-W-2 -H-2", "Video: 128 x 96 at", "Blitting style: DirectDraw primary surface"},
      // Three times the width: stretched, which the window surface cannot do.
      {"-W-3", "Video: 64 x 48 at", "Blitting style: DIB Section"},
      {"-B7", "Video: 64 x 48 at", "Blitting style: DirectDraw YUY2 off-screen surface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    RunResult r = Headless(Player() + " " + Movie() + " -F -S " + c.switches, profile);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.video, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.style), std::string::npos) << r.out;
  }
}

TEST(Vellplay, SelfPlayingProgramAndACancelledStoredSwitch) {
  vtest::TempDir dir;
  const std::string profile = QuietProfile(dir);
  const std::string program = dir.File("show");
  RunResult made = Headless(Player() + " --bundle " + Movie() + " -o " + program + " -F -S", profile);
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult played = Headless(program, profile);
  ASSERT_EQ(played.status, 0) << played.err;
  EXPECT_NE(played.out.find("Total frames played: 25\n"), std::string::npos) << played.out;
  // The stored /S is cancelled on the real command line: it plays without a summary.
  RunResult quiet = Headless(program + " --S", profile);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // Bad requests leave nothing behind.
  RunResult bad = Headless(Player() + " --bundle " + Movie() + " -o " + dir.File("bad") + " -V", profile);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unknown switch"), std::string::npos) << bad.err;
  EXPECT_TRUE(vtest::ReadFile(dir.File("bad")).empty());
}

TEST(Vellplay, SoundReachesTheAudioDeviceAndTheReminderNeverWaits) {
  vtest::TempDir dir;
  const std::string profile = dir.File("fresh.ini");  // no check date yet: the reminder is due
  const std::string sound = dir.File("played.raw");
  RunResult r = Headless("SDL_DISKAUDIOFILE=" + sound + " " + Player() + " " + Movie() + " -S", profile,
                   "disk");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("New version check...: It's been a while"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(answered No: no one to ask)"), std::string::npos) << r.err;
  std::vector<uint8_t> text = vtest::ReadFile(profile);
  EXPECT_NE(std::string(text.begin(), text.end()).find("LastVersionCheckDate=" + FormatDate(Today())),
            std::string::npos);
  // About a second of the tone reached the device (the disk driver writes what it plays).
  std::vector<uint8_t> played = vtest::ReadFile(sound);
  EXPECT_GT(played.size(), 10000u);
  size_t loud = 0;
  for (size_t i = 0; i + 1 < played.size(); i += 2) loud += std::abs(int16_t(played[i] | played[i + 1] << 8)) > 1000;
  EXPECT_GT(loud, played.size() / 20);
  // The date is stored: a second run does not ask.
  RunResult again = Headless(Player() + " " + Movie() + " -F", profile);
  EXPECT_EQ(again.err.find("New version check"), std::string::npos) << again.err;
}

TEST(Vellplay, EscapeInTheSecondOfThreeFilesThroughTheEngine) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  PlayerSettings st;
  std::string switches = "/F /J";
  ASSERT_TRUE(ParsePlayerSwitches(&switches, &st));
  std::string error;
  SDL_Window* window = CreatePlayerWindow(st, &error);
  ASSERT_NE(window, nullptr) << error;
  // The real engine, with a count of the opens: Escape when the second file opens.
  static PlayerEngine real;
  static int opens, closing;
  real = DecoderEngine();
  opens = closing = 0;
  PlayerEngine engine = real;
  engine.open = [](void* c, const void* source, uint32_t flags) {
    DecoderHandle* h = real.open(c, source, flags);
    if (h && (flags & OPEN_MEMORY)) ++closing;
    if (h && !(flags & OPEN_MEMORY) && ++opens == 2) {
      SDL_Event ev{};
      ev.type = SDL_KEYDOWN;
      ev.key.keysym.sym = SDLK_ESCAPE;
      SDL_PushEvent(&ev);
    }
    return h;
  };
  PlayerOptions o{&engine, nullptr, window, nullptr};
  PlayerResult r = RunPlayer(st, {Movie(), Movie(), Movie()}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(opens, 2);  // the third file never opened
  EXPECT_EQ(closing, 1);  // the closing picture was shown
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
