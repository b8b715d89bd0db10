// The player's settings: its command line (stored, real and quick-play parts), the
// switches read from it, the file entries it names, and the help text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vell {

constexpr char kPlayerVersion[] = "1.5e";
constexpr char kProfileSection[] = "Kestrune";
constexpr char kQuickPlayKey[] = "VellQuickPlay";
constexpr size_t kQuickPlayMax = 255;  // characters of the quick-play switches used

// Disabled controls (/U bits).
constexpr uint32_t CONTROL_NO_PAUSE = 1;
constexpr uint32_t CONTROL_NO_SKIP = 2;
constexpr uint32_t CONTROL_NO_QUIT = 4;

// Window styles (/I, hundreds removed).
enum WindowStyle : uint32_t { WINDOW_NORMAL = 0, WINDOW_NO_CAPTION = 1, WINDOW_BARE = 2 };

// The command line put together from its three sources, before the switches are read.
struct PlayerCommandLine {
  std::string switches;            // /X... switches for the helpers
  std::vector<std::string> files;  // file entries: the stored ones first
  bool help = false;               // --help was given
};

// Splits text the way a shell splits a command line into words: blanks separate words, and
// double quotes group blanks into a word (the quotes are dropped).
std::vector<std::string> SplitWords(const std::string& text);

// The stored command line followed by the real one, with every /-X of the result applied
// (RemoveMinusSwitches), so that the real command line can cancel stored switches. Both
// are sorted into file names and switches as on any Linux command line (-X and /X
// switches; "!" and "#" name switches too).
PlayerCommandLine BuildPlayerCommandLine(const std::string& stored, int argc, const char* const* argv);

// /! : removes a bare /! from the switches and, when there was one, appends the quick-play
// text (its first 255 characters) as more of the command line. Returns whether /! was given.
bool ApplyQuickPlay(PlayerCommandLine* line, const std::string& quick_play);

struct PlayerSettings {
  uint32_t open_flags = 0;          // decoder open flags collected from the switches
  int32_t play_count = 1;           // /L: 0 = forever
  bool rate_given = false;          // /F given (with or without a value)
  uint32_t rate_numerator = 0;      // /F rate; 0/0 = as fast as possible
  uint32_t rate_denominator = 0;
  bool track_given = false;         // /T
  uint32_t track = 0;
  bool wave_out = false;            // /Z
  bool summary = false;             // /S
  bool x_given = false, y_given = false;  // /X, /Y
  int32_t x = 0, y = 0;
  int32_t width_num = 0, width_den = 1;   // /W fraction: 0 = the video's width
  int32_t height_num = 0, height_den = 1; // /H fraction
  bool black_background = false;    // /R
  bool hide_cursor = false;         // /C
  bool speed_given = false;         // /M
  uint32_t read_speed = 0;
  bool buffer_given = false;        // /E
  uint32_t buffer_size = 0;
  uint32_t disabled_controls = 0;   // /U bits
  bool statistics = false;          // /Q
  bool keep_playing_unfocused = false;  // /J
  uint32_t window_style = WINDOW_NORMAL;  // /I (and /R: WINDOW_BARE)
  bool always_on_top = false;       // /I + 100
  bool display_option_given = false;     // /A
  uint32_t display_option = 0;      // /A option 0-7 (also in open_flags bits 28-30)
  bool full_screen = false;         // /D
  uint32_t screen_width = 0, screen_height = 0;  // /D size
  uint32_t screen_depth_code = 0;   // /D depth as a display-mode depth code
  uint32_t blit_style = 0;          // /B
  int64_t parent_window = 0;        // /# (kept; Linux windows have no foreign parent here)
};

// Reads every switch, in the order of the settings table, from `switches` (the helper
// form; consumed in place). Returns false when a switch is left over that the player does
// not know or a value is out of range (/B above 10, /D without a defined size or depth):
// the caller then shows the help.
bool ParsePlayerSwitches(std::string* switches, PlayerSettings* settings);

// The /D size table (1 to 13) and depths (hundreds digit 0 to 6). False for values
// without a defined size or depth.
bool DisplayResolution(int32_t value, uint32_t* width, uint32_t* height, uint32_t* depth_code);

// File entries: a plain name (".vel" added when it has no extension), NAME|OFFSET (a Vell
// file starting at a byte offset inside NAME) or :OFFSET (inside the player's own program).
enum FileEntryKind { ENTRY_PLAIN, ENTRY_FILE_OFFSET, ENTRY_OWN_OFFSET };
struct FileEntry {
  FileEntryKind kind;
  std::string path;  // empty for ENTRY_OWN_OFFSET
  uint64_t offset;   // UINT64_MAX when the digits do not fit
};
FileEntry ParseFileEntry(const std::string& token);

// The help text (lines ending in "\n").
std::string PlayerHelpText();

}  // namespace vell
