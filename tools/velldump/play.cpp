// velldump play FILE.vel [--fps N/D | --fast] [--track ID] [--never-skip] [--no-sound]
//   [--seek FRAME] [--driver ring|block]: plays the file once through the playback engine
// without a display (frames are converted into a memory buffer), with its sound through
// SDL's current audio driver, and prints the playback summary. What it did (blits, skipped
// blits, rectangles) goes to stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "playback/sound_device_sdl.h"
#include "tools/common/play_loop.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

constexpr char kUsage[] =
    "play FILE.vel [--fps N/D | --fast] [--track ID] [--never-skip] [--no-sound] [--seek FRAME] "
    "[--driver ring|block]";

// Up to 10 digits are read with strtoull and then checked against 0xFFFFFFFF, so "4294967295" is
// accepted and "4294967296" is rejected.
bool ParseNumber(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

// "N/D" or "N" (frames per second).
bool ParseRate(const std::string& s, uint32_t* num, uint32_t* den) {
  // Both parts must be nonzero: "30000/1001" gives 30000 and 1001, "25" gives 25/1, and "0" or
  // "25/0" fail.
  const size_t slash = s.find('/');
  if (slash == std::string::npos) {
    *den = 1;
    return ParseNumber(s, num) && *num;
  }
  return ParseNumber(s.substr(0, slash), num) && ParseNumber(s.substr(slash + 1), den) && *num && *den;
}

int Play(const std::vector<std::string>& args) {
  vtools::PlayOptions o;
  bool sound = true, block = false, fast = false;
  auto usage = [] {
    std::fprintf(stderr, "usage: velldump %s\n", kUsage);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // has_value is computed before any ++i; switches that take a value advance i past it, so the
    // value is never read as a switch or a path.
    const bool has_value = i + 1 < args.size();
    if (a == "--fps") {
      if (!has_value || !ParseRate(args[++i], &o.rate_numerator, &o.rate_denominator)) return usage();
      o.preset_rate = true;
    } else if (a == "--fast") {
      fast = true;
    } else if (a == "--track") {
      if (!has_value || !ParseNumber(args[++i], &o.track_id)) return usage();
      o.track_set = true;
    } else if (a == "--seek") {
      // A seek frame of 0 is rejected as well as a missing value.
      if (!has_value || !ParseNumber(args[++i], &o.seek) || !o.seek) return usage();
    } else if (a == "--never-skip") {
      o.never_skip = true;
    } else if (a == "--no-sound") {
      sound = false;
    } else if (a == "--driver") {
      // The value is checked before it is consumed; any word other than "ring" or "block" gives
      // usage.
      if (!has_value || (args[i + 1] != "ring" && args[i + 1] != "block")) return usage();
      block = args[++i] == "block";
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "velldump: unknown switch %s\n", a.c_str());
      return usage();
    } else if (o.path.empty()) {
      o.path = a;
    } else {
      return usage();
    }
  }
  // --fast and --fps cannot be combined; --fast is then passed to PlayFile as a preset rate with
  // numerator 0 and denominator 1.
  if (o.path.empty() || (fast && o.preset_rate)) return usage();
  if (fast) {
    o.preset_rate = true;
    o.rate_numerator = 0;
    o.rate_denominator = 1;
  }

  bool selected = false;
  if (sound) {
    // The driver is chosen before playback starts; if none can be selected, a message is printed
    // and the file still plays.
    selected = vell::SelectSdlSoundDriver(block) != 0;
    if (!selected) std::fprintf(stderr, "velldump play: no sound (%s)\n", vell::SdlAudioBackend());
  }
  vtools::PlayResult r;
  if (!vtools::PlayFile(o, &r)) {
    std::fprintf(stderr, "velldump play: %s: %s\n", o.path.c_str(), r.error.c_str());
    return 1;
  }
  // The sound line is printed only when a driver was selected.
  if (selected)
    std::fprintf(stderr, "velldump play: sound: %u track(s), %s driver on SDL audio \"%s\"\n", r.tracks_playing,
                 block ? "block" : "ring", vell::SdlAudioBackend());
  std::fprintf(stderr, "velldump play: %u blits, %u skipped, %u late, %llu rectangles, %u bytes of sound unplayed\n",
               r.copies, r.skipped, r.late_copies, (unsigned long long)r.rectangles, r.sound_left);
  // The summary goes to stdout even after a read error, which is reported afterwards with status
  // 1.
  const std::string text = vell::PlaybackSummaryText(r.summary, "Memory buffer (32-bit BGRx, no display)",
                                                     r.summary.width, r.summary.height, 32);
  std::fputs(text.c_str(), stdout);
  if (r.read_error) {
    std::fprintf(stderr, "velldump play: %s: read error: playback stopped\n", o.path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

VELLDUMP_COMMAND("play", kUsage, Play);

}  // namespace velldump
