// vellmix: replaces, adds or removes the audio tracks of a Vell file without touching its
// video, through VellMix of libvellmake.
//
//   vellmix IN.vel -o OUT.vel [--replace ID=FILE.wav] [--add ID=FILE.wav] [--remove ID]
//           [--delay FRAMES | --delay-ms MS] [--fps N/D] [--quality Q] [--quiet]
//
// Each option becomes one track descriptor of VellMix: --replace a descriptor with the WAV
// as its source for an existing id, --add one for an id the file does not have, --remove
// one without a source. The tool checks the ids against the input's track table first, so
// that a mistyped id is an error instead of an added or ignored track.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/container.h"
#include "tools/common/progress_line.h"
#include "tools/common/wav_input.h"
#include "vellmake.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vellmix IN.vel -o OUT.vel [options]\n"
               "options (each may be given for several tracks):\n"
               "  --replace ID=FILE.wav  encode track ID anew from a WAV file\n"
               "  --add ID=FILE.wav      add a track ID (after the file's tracks) from a WAV file\n"
               "  --remove ID            drop track ID\n"
               "  --delay FRAMES         start the new sound after FRAMES frames of silence\n"
               "  --delay-ms MS          start the new sound after MS milliseconds of silence\n"
               "  --fps N/D              new frame rate (new sound is timed by it; copied sound is kept)\n"
               "  --quality Q            audio quality of new tracks: 0 (best) to 99 for the DCT coder,\n"
               "                         100-199 for the real-DFT coder (default 10)\n"
               "  --quiet                no progress line\n"
               "WAV files: 8- or 16-bit PCM, mono or stereo, 1 to 65535 Hz. Track ids are the\n"
               "numbers 'velldump info' shows.\n");
}

bool ParseUint(const char* s, uint32_t* v) {
  if (!s[0] || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  char* end = nullptr;
  int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
  unsigned long long x = std::strtoull(s, &end, base);
  if (*end || x > 0xFFFFFFFFull) return false;
  *v = uint32_t(x);
  return true;
}

// The track ids and frame count of a Vell file, when its header and track table can be
// read; VellMix itself reports any file that cannot.
bool ReadTrackIds(const std::string& path, std::vector<uint32_t>* ids, uint32_t* frames) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t bytes[vell::kHeaderSize];
  bool ok = std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  vell::VellHeader h = vell::ParseHeader(bytes);
  ok = ok && vell::IsVellSignature(h.signature) && h.track_count <= 0x10000 &&
       std::fseek(f, long(vell::TrackIdOffset(h.track_count)), SEEK_SET) == 0;
  std::vector<uint8_t> table(4 * size_t(ok ? h.track_count : 0));
  ok = ok && std::fread(table.data(), 1, table.size(), f) == table.size();
  std::fclose(f);
  if (!ok) return false;
  for (uint32_t t = 0; t < h.track_count; ++t) ids->push_back(vell::ReadLE32(&table[4 * t]));
  *frames = h.frame_count;
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (a == b) return true;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

vtools::ProgressLine g_progress;
bool g_failed = false;  // VellMix reported an error

int32_t Callback(int32_t kind, VELLMAKE* handle, const char* text) {
  if (kind == 2) {
    g_progress.Break();
    std::fprintf(stderr, "vellmix: %s\n", text);
    g_failed = true;
    return 0;
  }
  const VellMixProgress* p = reinterpret_cast<const VellMixProgress*>(handle);
  g_progress.Update(p->frame + 1, p->frame);
  return g_interrupted ? 1 : 0;
}

struct TrackOption {
  enum Kind { REPLACE, ADD, REMOVE } kind;
  uint32_t id;
  std::string wav;
};

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C from the start: an interrupt at any point stops the mix at its next frame.
  signal(SIGINT, OnInterrupt);
  std::string in, out;
  std::vector<TrackOption> options;
  uint32_t quality = 10, fps_num = 0, fps_den = 0, delay_frames = 0, delay_ms = 0;
  bool quiet = false, have_delay = false, have_delay_ms = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vellmix: %s needs an argument\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](uint32_t limit) {
      std::string v = arg();
      uint32_t n = 0;
      if (!ParseUint(v.c_str(), &n) || n > limit) {
        std::fprintf(stderr, "vellmix: %s needs a number from 0 to %u, not '%s'\n", a.c_str(), limit, v.c_str());
        std::exit(2);
      }
      return n;
    };
    auto track = [&](TrackOption::Kind kind) {
      std::string v = arg();
      size_t eq = v.find('=');
      TrackOption o{kind, 0, ""};
      bool ok = kind == TrackOption::REMOVE ? ParseUint(v.c_str(), &o.id)
                                            : eq != std::string::npos && eq + 1 < v.size() &&
                                                  ParseUint(v.substr(0, eq).c_str(), &o.id);
      if (!ok) {
        std::fprintf(stderr, "vellmix: %s takes %s, not '%s'\n", a.c_str(),
                     kind == TrackOption::REMOVE ? "a track id" : "ID=FILE.wav", v.c_str());
        std::exit(2);
      }
      if (kind != TrackOption::REMOVE) o.wav = v.substr(eq + 1);
      options.push_back(o);
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "-o") {
      out = arg();
    } else if (a == "--replace") {
      track(TrackOption::REPLACE);
    } else if (a == "--add") {
      track(TrackOption::ADD);
    } else if (a == "--remove") {
      track(TrackOption::REMOVE);
    } else if (a == "--delay") {
      delay_frames = number(0x7FFFFFFEu);
      have_delay = true;
    } else if (a == "--delay-ms") {
      delay_ms = number(0x7FFFFFFFu);
      have_delay_ms = true;
    } else if (a == "--quality") {
      quality = number(199);
    } else if (a == "--fps") {
      std::string v = arg();
      size_t slash = v.find('/');
      std::string n = v.substr(0, slash), d = slash == std::string::npos ? "1" : v.substr(slash + 1);
      if (!ParseUint(n.c_str(), &fps_num) || !ParseUint(d.c_str(), &fps_den) || !fps_num || !fps_den) {
        std::fprintf(stderr, "vellmix: --fps takes N/D with both numbers from 1 to 4294967295, not '%s'\n", v.c_str());
        return 2;
      }
    } else if (a == "--quiet") {
      quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "vellmix: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    } else if (in.empty()) {
      in = a;
    } else {
      std::fprintf(stderr, "vellmix: more than one input\n");
      return 2;
    }
  }
  if (in.empty() || out.empty()) {
    Usage(stderr);
    return 2;
  }
  if (have_delay && have_delay_ms) {
    std::fprintf(stderr, "vellmix: give --delay or --delay-ms, not both\n");
    return 2;
  }
  for (size_t i = 0; i < options.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (options[i].id == options[j].id) {
        std::fprintf(stderr, "vellmix: track %u is named by more than one option\n", options[i].id);
        return 2;
      }
  if (SameFile(in, out)) {
    std::fprintf(stderr, "vellmix: the output must be another file than the input (%s)\n", in.c_str());
    return 1;
  }

  std::vector<uint32_t> ids;
  uint32_t frames = 0;
  if (ReadTrackIds(in, &ids, &frames)) {
    auto has = [&](uint32_t id) {
      for (uint32_t x : ids)
        if (x == id) return true;
      return false;
    };
    for (const TrackOption& o : options) {
      if (o.kind != TrackOption::ADD && !has(o.id)) {
        std::string list;
        for (uint32_t x : ids) list += (list.empty() ? "" : ", ") + std::to_string(x);
        std::fprintf(stderr, "vellmix: %s has no track %u (its track ids: %s)\n", in.c_str(), o.id,
                     list.empty() ? "none" : list.c_str());
        return 1;
      }
      if (o.kind == TrackOption::ADD && has(o.id)) {
        std::fprintf(stderr, "vellmix: %s already has a track %u; use --replace to encode it anew\n", in.c_str(),
                     o.id);
        return 1;
      }
    }
  }

  std::vector<std::unique_ptr<vtools::WavInput>> wavs;
  std::vector<VellMakeTrack> tracks;
  for (const TrackOption& o : options) {
    if (o.kind == TrackOption::REMOVE) {
      // A non-zero rate marks the descriptor as not yet used; no callback means removal.
      tracks.push_back({o.id, 1, 16, 1, 0, nullptr, nullptr});
      continue;
    }
    wavs.push_back(std::make_unique<vtools::WavInput>());
    vtools::WavInput& w = *wavs.back();
    std::string err;
    if (!w.Open(o.wav, &err)) {
      std::fprintf(stderr, "vellmix: %s\n", err.c_str());
      return 1;
    }
    tracks.push_back({o.id, w.rate(), w.bits(), w.channels(), quality, &w, vtools::WavInput::Callback});
  }
  if (tracks.empty()) {
    // Nothing to change in the tracks (a new rate only): a descriptor that matches no track
    // and has no source makes VellMix copy every track as it is.
    uint32_t unused = 0;
    for (bool taken = true; taken;) {
      taken = false;
      for (uint32_t x : ids) taken = taken || x == unused;
      if (taken) ++unused;
    }
    tracks.push_back({unused, 1, 16, 1, 0, nullptr, nullptr});
  }
  int32_t delay = have_delay_ms ? -int32_t(delay_ms) : delay_frames ? int32_t(delay_frames + 1) : 0;

  g_progress.Start(frames, quiet);
  uint64_t size =
      VellMix(in.c_str(), out.c_str(), 0, fps_num, fps_den, delay, uint32_t(tracks.size()), tracks.data(), Callback);
  g_progress.Break();
  if (size == 0) {
    if (g_interrupted && !g_failed) {
      std::fprintf(stderr, "vellmix: stopped; %s was left as it was\n", out.c_str());
      return 130;
    }
    std::fprintf(stderr, "vellmix: mixing failed; %s was left as it was\n", out.c_str());
    return 1;
  }
  if (g_failed) return 1;
  std::fprintf(stderr, "%s: %llu bytes, %u frames in %.1f s\n", out.c_str(), (unsigned long long)size, frames,
               g_progress.Seconds());
  return 0;
}
