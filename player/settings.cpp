// The player's command line, switches, file entries and help text.
#include "player/settings.h"

#include <climits>
#include <cstring>

#include "decoder/open_flags.h"
#include "foundation/cmdline.h"
#include "kephelp.h"

namespace vell {
namespace {

// Characters other than letters that name player switches (quick play, parent window).
constexpr char kSymbolSwitches[] = "!#";

// Space, control characters and, through the signed cast, every byte of 128 or more count as
// blanks.
bool IsBlank(char c) { return static_cast<signed char>(c) <= 32; }

// Switch strings are joined with a single space only when both sides have text, so an empty part
// adds no stray blank; files keep their order, and help stays set once any part asked for it.
void Append(PlayerCommandLine* line, const SplitArgs& split) {
  if (!split.switches.empty()) {
    if (!line->switches.empty()) line->switches += ' ';
    line->switches += split.switches;
  }
  line->files.insert(line->files.end(), split.files.begin(), split.files.end());
  line->help = line->help || split.help;
}

// A program name fills argv[0] so that every stored word is read as an argument after it; the
// pointers stay valid because `words` lives until SplitCommandLine returns.
SplitArgs SplitText(const std::string& text) {
  std::vector<std::string> words = SplitWords(text);
  std::vector<const char*> argv{"vellplay"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return SplitCommandLine(int(argv.size()), argv.data(), kSymbolSwitches);
}

// Runs a helper that edits a zero-terminated string in place over a std::string.
template <typename Fn>
auto OnBuffer(std::string* s, Fn fn) {
  // The helper works on a zero-terminated copy, and the string is rebuilt up to the first zero, so
  // a helper may shorten the text in place but never lengthen it: "/P /L" with /P removed becomes
  // " /L" before any trim.
  std::vector<char> buf(s->begin(), s->end());
  buf.push_back(0);
  auto result = fn(buf.data());
  *s = buf.data();
  return result;
}

bool AllDigits(const std::string& s) {
  // An empty string is not a number, so ":" alone or a trailing "|" is not read as an offset.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

uint64_t ParseOffset(const std::string& digits) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = uint64_t(c - '0');
    // The test checks whether v * 10 + d would pass UINT64_MAX without computing it: for the 20
    // digits 18446744073709551616, the last digit meets v = 1844674407370955161 against
    // (UINT64_MAX - 6) / 10 = 1844674407370955160, so the value saturates at UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// A quote toggles quoting anywhere in a word, so a "b c"d gives the words a and b cd; an unclosed
// quote runs to the end of the text, and "" alone gives an empty word.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < text.size() && (quoted || !IsBlank(text[i])); ++i) {
      if (text[i] == '"') quoted = !quoted;
      else word += text[i];
    }
    words.push_back(word);
  }
  return words;
}

// The stored words come first, so the real command line's /-X entries, applied over the joined
// text, can cancel what was stored; the lambda returns 0 only because OnBuffer passes a result
// back.
PlayerCommandLine BuildPlayerCommandLine(const std::string& stored, int argc, const char* const* argv) {
  PlayerCommandLine line;
  Append(&line, SplitText(stored));
  Append(&line, SplitCommandLine(argc, argv, kSymbolSwitches));
  OnBuffer(&line.switches, [](char* s) {
    RemoveMinusSwitches(s);
    Trim(s);
    return 0;
  });
  return line;
}

bool ApplyQuickPlay(PlayerCommandLine* line, const std::string& quick_play) {
  // GetSwitch reports a bare /! and takes it out of the buffer, so the switches written back no
  // longer hold it.
  bool bang = OnBuffer(&line->switches, [](char* s) {
    int32_t found = GetSwitch(s, '!');
    Trim(s);
    return found;
  });
  if (!bang) return false;
  // The quick-play switches and files land after everything already gathered.
  Append(line, SplitText(quick_play.substr(0, kQuickPlayMax)));
  return true;
}

bool DisplayResolution(int32_t value, uint32_t* width, uint32_t* height, uint32_t* depth_code) {
  static const uint32_t kSizes[13][2] = {{320, 200}, {320, 240}, {320, 400},  {400, 300},  {480, 360},
                                         {512, 384}, {640, 400}, {640, 480},  {800, 600},  {960, 720},
                                         {1024, 768}, {1152, 864}, {1280, 1024}};
  // Hundreds digit: 16, 24, 32 or 8 bits, or the depth codes 1 (at least high colour),
  // 2 (true colour preferred) and 3 (true colour only).
  static const uint32_t kDepths[7] = {16, 24, 32, 8, 1, 2, 3};
  if (value < 0) return false;
  // The two low digits pick the size and the rest picks the depth: 512 gives 1152x864 with depth
  // code 2, while 1400 (size 0) and 701 (depth 7) are rejected.
  int32_t size = value % 100, depth = value / 100;
  if (size < 1 || size > 13 || depth > 6) return false;
  *width = kSizes[size - 1][0];
  *height = kSizes[size - 1][1];
  *depth_code = kDepths[depth];
  return true;
}

bool ParsePlayerSwitches(std::string* switches, PlayerSettings* st) {
  std::vector<char> buf(switches->begin(), switches->end());
  buf.push_back(0);
  char* s = buf.data();
  bool valid = true;
  constexpr int32_t kAbsent = INT32_MIN;

  if (GetSwitch(s, 'P')) st->open_flags |= OPEN_PRELOAD;

  // A number after /L is looked for first; only when there is none does a bare /L mean forever.
  int32_t loops = GetSwitchNum(s, 'L', kAbsent);
  if (loops != kAbsent) st->play_count = loops > 0 ? loops : 0;  // /L0 (or less) also means forever
  else st->play_count = GetSwitch(s, 'L') ? 0 : 1;

  int32_t num, den;
  if (GetSwitchFractional(s, 'F', &num, &den, 0, 1)) {
    st->rate_given = true;
    // A rate of zero or less cannot be paced: it plays as fast as possible, as /F alone does.
    st->rate_numerator = num > 0 ? uint32_t(num) : 0;
    st->rate_denominator = num > 0 ? uint32_t(den) : 0;
  } else if (GetSwitch(s, 'F')) {
    st->rate_given = true;
    st->rate_numerator = st->rate_denominator = 0;
  }
  // Both a given rate and a bare /F ask the decoder to take the preset rate.
  if (st->rate_given) st->open_flags |= OPEN_PRESET_RATE;

  int32_t track = GetSwitchNum(s, 'T', kAbsent);
  if (track != kAbsent) {
    st->track_given = true;
    st->track = uint32_t(track);
    st->open_flags |= OPEN_PRESET_TRACKS;
  }
  st->wave_out = GetSwitch(s, 'Z');
  st->summary = GetSwitch(s, 'S');

  int32_t x = GetSwitchNum(s, 'X', kAbsent), y = GetSwitchNum(s, 'Y', kAbsent);
  // An absent coordinate reads as 0 with its given flag false, so later placement can tell the two
  // cases apart.
  st->x_given = x != kAbsent, st->y_given = y != kAbsent;
  st->x = st->x_given ? x : 0, st->y = st->y_given ? y : 0;
  GetSwitchFractional(s, 'W', &st->width_num, &st->width_den, 0, 1);
  GetSwitchFractional(s, 'H', &st->height_num, &st->height_den, 0, 1);

  st->black_background = GetSwitch(s, 'R');
  st->hide_cursor = GetSwitch(s, 'C');

  int32_t speed = GetSwitchNum(s, 'M', kAbsent);
  if (speed != kAbsent) {
    st->speed_given = true;
    st->read_speed = uint32_t(speed);
    st->open_flags |= OPEN_PRESET_SPEED;
  }
  int32_t buffer = GetSwitchNum(s, 'E', kAbsent);
  if (buffer != kAbsent) {
    st->buffer_given = true;
    st->buffer_size = uint32_t(buffer);
    st->open_flags |= OPEN_PRESET_BUFFER;
  }
  if (GetSwitch(s, 'G')) st->open_flags |= OPEN_NO_FILL;
  if (GetSwitch(s, 'K')) st->open_flags |= OPEN_NO_THREAD;
  // Only the three control bits survive: /U7 disables pause, skip and quit, while /U8 disables
  // nothing.
  st->disabled_controls = uint32_t(GetSwitchNum(s, 'U', 0)) & (CONTROL_NO_PAUSE | CONTROL_NO_SKIP | CONTROL_NO_QUIT);
  if (GetSwitch(s, 'N')) st->open_flags |= OPEN_NEVER_SKIP;
  st->statistics = GetSwitch(s, 'Q');
  st->keep_playing_unfocused = GetSwitch(s, 'J');

  int32_t style = GetSwitchNum(s, 'I', 0);
  // The hundreds digit may only be 0 or 1: /I102 gives a bare, always-on-top window, and /I103 or
  // /I200 marks the switches invalid and keeps the earlier style.
  if (style < 0 || style % 100 > int32_t(WINDOW_BARE) || style >= 200) valid = false;
  else st->window_style = uint32_t(style % 100), st->always_on_top = style >= 100;
  // /R forces the bare style after /I is read, whatever /I asked for.
  if (st->black_background) st->window_style = WINDOW_BARE;

  int32_t option = GetSwitchNum(s, 'A', kAbsent);
  if (option != kAbsent) {
    if (option < 0 || option >= 200) {
      valid = false;
    } else {
      st->display_option_given = true;
      if (option >= 100) st->open_flags |= OPEN_GRAYSCALE;
      // Options above 7 fall back to 7 (none): /A150 means grayscale with no display option, and
      // the option also goes into the scale bits of open_flags.
      st->display_option = option % 100 > 7 ? 7 : uint32_t(option % 100);
      st->open_flags |= st->display_option << OPEN_SCALE_SHIFT;
    }
  }

  int32_t resolution = GetSwitchNum(s, 'D', kAbsent);
  if (resolution != kAbsent) {
    // Full screen is only set when the /D value names a defined size and depth.
    if (DisplayResolution(resolution, &st->screen_width, &st->screen_height, &st->screen_depth_code))
      st->full_screen = true;
    else
      valid = false;
  }
  int32_t blit = GetSwitchNum(s, 'B', 0);
  // An out-of-range /B marks the switches invalid and keeps the earlier blit style.
  if (blit < 0 || blit > 10) valid = false;
  else st->blit_style = uint32_t(blit);
  st->parent_window = GetSwitchNum(s, '#', 0);

  *switches = s;
  // Whatever switch is left is one the player does not know.
  return valid && switches->find('/') == std::string::npos;
}

FileEntry ParseFileEntry(const std::string& token) {
  // ":123" is offset 123 inside the player's own program; a lone ":" has no digits and falls
  // through.
  if (token.size() > 1 && token[0] == ':' && AllDigits(token.substr(1)))
    return {ENTRY_OWN_OFFSET, "", ParseOffset(token.substr(1))};
  // The last bar splits name from offset, and bar > 0 keeps "|12" a plain name.
  size_t bar = token.rfind('|');
  if (bar != std::string::npos && bar > 0 && AllDigits(token.substr(bar + 1)))
    return {ENTRY_FILE_OFFSET, token.substr(0, bar), ParseOffset(token.substr(bar + 1))};
  std::string name = token;
  // A name without an extension gets ".vel": "intro" opens as intro.vel.
  if (!HasExtension(name.c_str())) name += ".vel";
  return {ENTRY_PLAIN, name, 0};
}

std::string PlayerHelpText() {
  static const char* const kLines[] = {
      "VellPlay  V 1.5e - plays Vell video files in a window, with sound.",
      "  SYNTAX: VellPlay <Vell1 Vell2 ...> [/Switches]:",
      "    /P  \t- Preload the entire Vell video into memory.",
      "    /L##\t- Loop the animation (just/L for infinite).",
      "    /F#.#\t- Use this frame rate (just /F for fast).",
      "    /T##\t- Play the specified sound track.",
      "    /Z  \t- Use waveOut instead of DirectSound for audio output.",
      "    /S  \t- Show the playback summary when finished.",
      "    /X##\t- Specifies the X coordinate of the playback.",
      "    /Y##\t- Specifies the Y coordinate of the playback.",
      "    /W#.#\t- Stretch to this width in pixels (can be slow). Use negative numbers for",
      "         \t    scaling (i.e. for 2x, use '/w-2').  For full screen, use -1 ('/w-1').",
      "    /H#.#\t- Stretch to this height in pixels (can be slow).",
      "    /R   \t- Fill the screen with a black background.",
      "    /C   \t- Hide the cursor when in the Vell window.",
      "    /M##\t- Simulate this read speed (in bytes/second).",
      "    /E##\t- Specified the amount of memory for read buffering.",
      "    /G  \t- Don't load the read buffer when opening the Vell (faster opening).",
      "    /K  \t- Do not use multi-threaded device reading.",
      "    /U##\t- Disable controls: 1=pause, 2=skip, 4=quit.",
      "    /N  \t- Never skip frames when falling behind.",
      "    /Q  \t- Show run-time playback statistics.",
      "    /J  \t- Don't pause the video when the focus is lost.",
      "    /I# \t- Window style: 0=normal, 1=no caption, 2=nothing.  Add 100 for always-on-top.",
      "    /A##\t- Display option: 1=2x height doubled, 2=2x height interlaced, 3=2x width",
      "        \t    doubled, 4=2x width and height doubled, 5=2x width and height",
      "        \t    interlaced, 6=1x height interlaced, 7=none.  Add 100 for grayscale.",
      "    /D##\t- Display resolution: 1=320x200, 2=320x240, 3=320x400, 4=400x300, 5=480x360,",
      "        \t    6=512x384, 7=640x400, 8=640x480, 9=800x600, 10=960x720, 11=1024x768,",
      "        \t    12=1152x864, 13=1280x1024. To set the color depth, add: 0 for 16-bit,",
      "        \t    100 for 24-bit, 200 for 32-bit, 300 for 8-bit, 400 for at least",
      "        \t    high-color (16, 32, then 24), 500 to try true-color (32, 24, then 16),",
      "        \t    and 600 for true-color only (32, then 24).",
      "    /B##\t- Blitting style: 0=Automatic, 1=DirectDraw primary display (best quality,",
      "        \t    very fast), 2=DIBSection (best quality, most compatible), 3=YV12 overlay,",
      "        \t    4=YUY2 overlay, 5=UYVY overlay, 6=YV12 off-screen, 7=YUY2 off-screen,",
      "        \t    8=UYVY off-screen, 9=DirectDraw RGB video memory off-screen,",
      "        \t    10=DirectDraw RGB system memory off-screen.",
  };
  std::string text;
  // Each line gets its own newline, the last one included.
  for (const char* line : kLines) text += std::string(line) + "\n";
  return text;
}

}  // namespace vell
