// The player's command line: stored and real parts with cancellation, quick play, every
// switch of the settings table, file entries and the help text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/open_flags.h"
#include "player/settings.h"

namespace {

using namespace vell;

// Puts the program name in front as argument zero, as a real argv has it, so each case lists only
// the words after it. args is a copy, so the insert leaves the case tables alone.
PlayerCommandLine Build(const std::string& stored, std::vector<const char*> args) {
  args.insert(args.begin(), "vellplay");
  return BuildPlayerCommandLine(stored, int(args.size()), args.data());
}

// The expectations show the normalising: -L3 is kept as /L3, --X or /-X removes an earlier X
// whether stored or real, and stored file words come before real ones. --help sets the help flag
// without entering the switch text.
TEST(PlayerCommandLine, StoredSwitchesComeFirstAndTheRealLineCancelsThem) {
  struct Case {
    const char* stored;
    std::vector<const char*> args;
    std::string switches;
    std::vector<std::string> files;
  } cases[] = {
      {"", {"movie.vel", "-L3", "/Q"}, "/L3 /Q", {"movie.vel"}},
      {":4096 /L /Q", {"--Q"}, "/L", {":4096"}},                 // a stored switch cancelled
      {":4096 /L /Q", {"/-Q"}, "/L", {":4096"}},
      {"/F25", {"--F", "-F30"}, "/F30", {}},                     // cancelled, then given again
      {"/F25 /-F /F12", {}, "/F12", {}},                         // the stored line cancels itself
      {"\"my movie.vel\" /S", {"b.vel", "-#7", "-!"}, "/S /#7 /!", {"my movie.vel", "b.vel"}},
      {"/Q", {"--help"}, "/Q", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    PlayerCommandLine line = Build(c.stored, c.args);
    EXPECT_EQ(line.switches, c.switches);
    EXPECT_EQ(line.files, c.files);
  }
  EXPECT_TRUE(Build("", {"--help"}).help);
}

// With -! on the real line, ApplyQuickPlay returns true. It appends the profile's switches in
// slash form and its file words after the existing ones, and drops the bang from the switch text;
// without the bang it returns false.
TEST(PlayerCommandLine, QuickPlayAppendsTheProfileSwitchesOnlyWithTheBang) {
  PlayerCommandLine line = Build("", {"a.vel", "-!", "-L2"});
  EXPECT_TRUE(ApplyQuickPlay(&line, "-Q /S extra.vel"));
  EXPECT_EQ(line.switches, "/L2 /Q /S");
  EXPECT_EQ(line.files, (std::vector<std::string>{"a.vel", "extra.vel"}));

  PlayerCommandLine plain = Build("", {"a.vel", "-L2"});
  EXPECT_FALSE(ApplyQuickPlay(&plain, "-Q"));
  EXPECT_EQ(plain.switches, "/L2");

  // At most 255 characters of the profile text are used: a switch past them is lost.
  PlayerCommandLine longer = Build("", {"-!"});
  // Worked count: /Q fills characters 1 and 2 and the blanks fill 3 to 253. /S takes 254 and 255,
  // so it is kept, while /Z starts at 257 and falls outside the 255 used.
  std::string text = "/Q" + std::string(251, ' ') + "/S /Z";  // /S straddles character 255
  EXPECT_TRUE(ApplyQuickPlay(&longer, text));
  EXPECT_EQ(longer.switches, "/Q /S");
}

// Blanks and tabs separate words. A quoted part keeps its blanks, loses its quotes and joins text
// written right after it, so "b c"d gives b cd, and an empty quoted pair still makes an empty
// word.
TEST(PlayerCommandLine, WordsSplitAtBlanksAndGroupInQuotes) {
  EXPECT_EQ(SplitWords("  a  \"b c\"d  /Q\t\"\" "), (std::vector<std::string>{"a", "b cd", "/Q", ""}));
  EXPECT_TRUE(SplitWords("   ").empty());
}

// The text is copied into a local string because ParsePlayerSwitches takes it through a non-const
// pointer, so the table literals are never handed to it.
bool Parse(std::string switches, PlayerSettings* st) { return ParsePlayerSwitches(&switches, st); }

TEST(PlayerSwitches, DefaultsWithoutSwitches) {
  PlayerSettings st;
  ASSERT_TRUE(Parse("", &st));
  EXPECT_EQ(st.open_flags, 0u);
  EXPECT_EQ(st.play_count, 1);
  EXPECT_FALSE(st.rate_given || st.track_given || st.x_given || st.y_given || st.full_screen);
  EXPECT_EQ(st.width_num, 0);
  EXPECT_EQ(st.blit_style, 0u);
}

// Letters match in either case (/l3). /A splits its value: the last digit, capped at 7, goes from
// bit 28 up, and a hundreds digit of 1 adds OPEN_GRAYSCALE. So 106 gives 6 << 28 with grayscale,
// and 9 gives 7 << 28.
TEST(PlayerSwitches, EachSwitchOfTheTable) {
  struct Case {
    const char* line;
    uint32_t flags;
    void (*check)(const PlayerSettings&);
  } cases[] = {
      {"/P", OPEN_PRELOAD, nullptr},
      {"/L", 0, [](const PlayerSettings& s) { EXPECT_EQ(s.play_count, 0); }},
      {"/l3", 0, [](const PlayerSettings& s) { EXPECT_EQ(s.play_count, 3); }},
      {"/L0", 0, [](const PlayerSettings& s) { EXPECT_EQ(s.play_count, 0); }},
      {"/F", OPEN_PRESET_RATE,
       [](const PlayerSettings& s) { EXPECT_TRUE(s.rate_given && s.rate_numerator == 0 && s.rate_denominator == 0); }},
      {"/F29.97", OPEN_PRESET_RATE,
       [](const PlayerSettings& s) { EXPECT_TRUE(s.rate_numerator == 2997 && s.rate_denominator == 100); }},
      {"/F30000;1001", OPEN_PRESET_RATE,
       [](const PlayerSettings& s) { EXPECT_TRUE(s.rate_numerator == 30000 && s.rate_denominator == 1001); }},
      {"/T2", OPEN_PRESET_TRACKS, [](const PlayerSettings& s) { EXPECT_TRUE(s.track_given && s.track == 2); }},
      {"/Z /S", 0, [](const PlayerSettings& s) { EXPECT_TRUE(s.wave_out && s.summary); }},
      {"/X-20 /Y40", 0,
       [](const PlayerSettings& s) { EXPECT_TRUE(s.x_given && s.x == -20 && s.y_given && s.y == 40); }},
      {"/W-2 /H-1.5", 0,
       [](const PlayerSettings& s) {
         // Decimal values become fractions: -1.5 is held as -3 over 2, as /F29.97 is held as 2997
         // over 100, while a whole number such as -2 gets denominator 1.
         EXPECT_TRUE(s.width_num == -2 && s.width_den == 1 && s.height_num == -3 && s.height_den == 2);
       }},
      {"/W640", 0, [](const PlayerSettings& s) { EXPECT_TRUE(s.width_num == 640 && s.width_den == 1); }},
      {"/R", 0, [](const PlayerSettings& s) { EXPECT_TRUE(s.black_background && s.window_style == WINDOW_BARE); }},
      {"/C", 0, [](const PlayerSettings& s) { EXPECT_TRUE(s.hide_cursor); }},
      {"/M150000", OPEN_PRESET_SPEED, [](const PlayerSettings& s) { EXPECT_EQ(s.read_speed, 150000u); }},
      {"/E65536", OPEN_PRESET_BUFFER, [](const PlayerSettings& s) { EXPECT_EQ(s.buffer_size, 65536u); }},
      {"/G /K /N", OPEN_NO_FILL | OPEN_NO_THREAD | OPEN_NEVER_SKIP, nullptr},
      {"/U7", 0, [](const PlayerSettings& s) { EXPECT_EQ(s.disabled_controls, 7u); }},
      {"/Q /J", 0, [](const PlayerSettings& s) { EXPECT_TRUE(s.statistics && s.keep_playing_unfocused); }},
      {"/I101", 0,
       [](const PlayerSettings& s) { EXPECT_TRUE(s.window_style == WINDOW_NO_CAPTION && s.always_on_top); }},
      {"/A4", 4u << 28, [](const PlayerSettings& s) { EXPECT_TRUE(s.display_option_given && s.display_option == 4); }},
      {"/A106", (6u << 28) | OPEN_GRAYSCALE, nullptr},
      {"/A9", 7u << 28, [](const PlayerSettings& s) { EXPECT_EQ(s.display_option, 7u); }},  // above 7 counts as 7
      {"/A100", OPEN_GRAYSCALE, [](const PlayerSettings& s) { EXPECT_EQ(s.display_option, 0u); }},
      {"/D508", 0,
       [](const PlayerSettings& s) {
         // One /D number selects width, height and depth code together, and the 508 case also
         // requires full screen to be on.
         EXPECT_TRUE(s.full_screen && s.screen_width == 640 && s.screen_height == 480 && s.screen_depth_code == 2);
       }},
      {"/D13", 0,
       [](const PlayerSettings& s) { EXPECT_TRUE(s.screen_width == 1280 && s.screen_depth_code == 16); }},
      {"/B9", 0, [](const PlayerSettings& s) { EXPECT_EQ(s.blit_style, 9u); }},
      {"/#1234", 0, [](const PlayerSettings& s) { EXPECT_EQ(s.parent_window, 1234); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PlayerSettings st;
    ASSERT_TRUE(Parse(c.line, &st));
    // Flags are compared exactly, so a switch that sets any extra bit fails its case even when its
    // check passes.
    EXPECT_EQ(st.open_flags, c.flags);
    if (c.check) c.check(st);
  }
}

TEST(PlayerSwitches, UnknownSwitchesAndUndefinedValuesAskForHelp) {
  // Unknown letters, a missing value and values outside the table all fail, and /Q /O shows one
  // bad switch failing the whole line. The bang is refused here; the quick-play test shows
  // ApplyQuickPlay removing it from the switch text.
  for (const char* line : {"/V", "/Q /O", "/T", "/B11", "/B-1", "/D14", "/D700", "/D0", "/I3", "/I250", "/A-1", "/!"}) {
    PlayerSettings st;
    EXPECT_FALSE(Parse(line, &st)) << line;
  }
}

// A name whose last part has no extension gains .vel. A trailing bar and digits give an offset
// into that file, split at the last bar. A colon and digits give an offset into the running
// program, saturating at UINT64_MAX. Any other text after a bar or colon leaves a plain name.
TEST(PlayerFileEntries, NamesOffsetsAndTheOwnProgram) {
  struct Case {
    const char* token;
    FileEntryKind kind;
    const char* path;
    uint64_t offset;
  } cases[] = {
      {"movie", ENTRY_PLAIN, "movie.vel", 0},
      {"movie.vel", ENTRY_PLAIN, "movie.vel", 0},
      {"clips.v2/movie", ENTRY_PLAIN, "clips.v2/movie.vel", 0},
      {"/tmp/a b/movie.mov", ENTRY_PLAIN, "/tmp/a b/movie.mov", 0},
      {"setup.bin|1048576", ENTRY_FILE_OFFSET, "setup.bin", 1048576},
      {"a|b|12", ENTRY_FILE_OFFSET, "a|b", 12},
      {":73728", ENTRY_OWN_OFFSET, "", 73728},
      {":99999999999999999999999", ENTRY_OWN_OFFSET, "", UINT64_MAX},
      {"x|", ENTRY_PLAIN, "x|.vel", 0},
      {":12a", ENTRY_PLAIN, ":12a.vel", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    FileEntry e = ParseFileEntry(c.token);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.offset, c.offset);
  }
}

TEST(PlayerHelp, NamesEverySwitchOnLinesOfItsOwn) {
  std::string help = PlayerHelpText();
  // rfind starting at position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(help.rfind("VellPlay  V 1.5e - ", 0), 0u);
  EXPECT_NE(help.find("\n  SYNTAX: VellPlay <Vell1 Vell2 ...> [/Switches]:\n"), std::string::npos);
  EXPECT_NE(help.find("\n    /P  \t- Preload the entire Vell video into memory.\n"), std::string::npos);
  EXPECT_NE(help.find("\n        \t    10=DirectDraw RGB system memory off-screen.\n"), std::string::npos);
  // Each of the 24 switch letters must start an entry on a line of its own, four blanks in.
  for (char letter : std::string("PLFTZSXYWHRCMEGKUNQJIADB"))
    EXPECT_NE(help.find(std::string("\n    /") + letter), std::string::npos) << letter;
  EXPECT_EQ(help.back(), '\n');
}

}  // namespace
