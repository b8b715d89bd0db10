// kepinfo: shows what the media utility library sees in a file (movies, animations, still
// images, sound). Each file kind is a file in this folder that registers an inspector with
// KEPINFO_KIND; the program asks the inspectors in order of `order` and uses the first whose
// `probe` accepts the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kepinfo {

struct Inspector {
  const char* name;  // kind name shown to the user, e.g. "AVI"
  int order;         // lower is asked first; cheap signature tests before guesses by extension
  // True when this inspector reads the file (a signature test; may look at the name too).
  bool (*probe)(const std::string& path);
  // Prints streams, codecs, sizes, rates, counts and durations on stdout; returns the exit status.
  int (*info)(const std::string& path);
  // Writes decoded frame `frame` (1-based) as a PNG; null when the kind has no pictures.
  int (*frame)(const std::string& path, int frame, const std::string& png_path);
  // Writes the whole sound as a PCM WAV; null when the kind has no sound.
  int (*sound)(const std::string& path, const std::string& wav_path);
};

// Adds an inspector to the table; used through KEPINFO_KIND.
bool RegisterInspector(const Inspector& inspector);

// Up to `n` bytes from the start of a file, for signature tests (fewer when it is shorter,
// none when it cannot be read).
std::vector<uint8_t> FileStart(const std::string& path, size_t n);

}  // namespace kepinfo

#define KEPINFO_KIND(id, ...) \
  static const bool kepinfo_registered_##id = ::kepinfo::RegisterInspector(::kepinfo::Inspector{__VA_ARGS__})
