// kepinfo FILE [--frame N OUT.png] [--sound OUT.wav]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kepinfo/kepinfo.h"

namespace kepinfo {
namespace {

// The table is a function-local static so inspectors that register during static initialization of
// other files find it already constructed.
std::vector<Inspector>& Table() {
  static std::vector<Inspector> table;
  return table;
}

int Usage(FILE* out) {
  std::fprintf(out,
               "usage: kepinfo FILE [--frame N OUT.png] [--sound OUT.wav]\n\n"
               "Shows the streams, codecs, sizes, rates, counts and durations the media library\n"
               "sees in FILE; --frame writes decoded frame N (1-based) as a PNG picture and\n"
               "--sound writes the sound as a PCM WAV file.\n\nkinds:");
  // Usage sorts a copy by order so the kinds are listed in the order they are asked.
  std::vector<Inspector> kinds = Table();
  std::sort(kinds.begin(), kinds.end(), [](const Inspector& a, const Inspector& b) { return a.order < b.order; });
  for (const Inspector& i : kinds) std::fprintf(out, " %s", i.name);
  std::fprintf(out, "\n");
  return out == stderr ? 2 : 0;
}

bool ParseFrame(const char* s, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Rejects an empty string, trailing characters ("12x"), values below 1 and values above
  // 0x7FFFFFFF.
  if (!*s || *end || v < 1 || v > 0x7FFFFFFF) return false;
  *out = int(v);
  return true;
}

}  // namespace

bool RegisterInspector(const Inspector& inspector) {
  Table().push_back(inspector);
  return true;
}

std::vector<uint8_t> FileStart(const std::string& path, size_t n) {
  std::vector<uint8_t> out(n);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  // The vector is cut to the bytes actually read, so a short file gives fewer than n bytes.
  out.resize(std::fread(out.data(), 1, n, f));
  std::fclose(f);
  return out;
}

}  // namespace kepinfo

int main(int argc, char** argv) {
  using namespace kepinfo;
  std::string file, png, wav;
  int frame = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return Usage(stdout);
    if (!std::strcmp(argv[i], "--frame")) {
      // --frame needs both N and the output path: "kepinfo f --frame 3" has argc 4, and i + 2 = 4
      // fails the check.
      if (i + 2 >= argc || !ParseFrame(argv[i + 1], &frame)) return Usage(stderr);
      png = argv[i + 2];
      i += 2;
    } else if (!std::strcmp(argv[i], "--sound")) {
      if (i + 1 >= argc) return Usage(stderr);
      wav = argv[++i];
    } else if (file.empty() && argv[i][0] != '-') {
      file = argv[i];
    } else {
      std::fprintf(stderr, "kepinfo: unexpected argument '%s'\n", argv[i]);
      return Usage(stderr);
    }
  }
  if (file.empty()) return Usage(stderr);

  std::vector<Inspector> kinds = Table();
  // stable_sort keeps registration order among equal orders, such as Flic and QuickTime/MP4, both
  // 20.
  std::stable_sort(kinds.begin(), kinds.end(), [](const Inspector& a, const Inspector& b) { return a.order < b.order; });
  // Only the first inspector whose probe accepts the file runs; the frame and sound steps run only
  // while the status stays 0.
  for (const Inspector& k : kinds) {
    if (!k.probe(file)) continue;
    int status = k.info(file);
    if (status == 0 && !png.empty()) {
      if (!k.frame) {
        std::fprintf(stderr, "kepinfo: %s: a %s file has no pictures\n", file.c_str(), k.name);
        return 1;
      }
      status = k.frame(file, frame, png);
    }
    if (status == 0 && !wav.empty()) {
      if (!k.sound) {
        std::fprintf(stderr, "kepinfo: %s: a %s file has no sound\n", file.c_str(), k.name);
        return 1;
      }
      status = k.sound(file, wav);
    }
    return status;
  }
  // When no inspector accepts the file, opening it tells an unreadable file (with the system's
  // reason) apart from an unknown kind.
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "kepinfo: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::fclose(f);
  std::fprintf(stderr, "kepinfo: %s: not a kind of file the media library reads\n", file.c_str());
  return 1;
}
