// kepinfo: shows what the media utility library sees in a file (movies, animations, still
// images, sound). Each file kind is a file in this folder that registers an inspector with
// KEPINFO_KIND; the program asks the inspectors in order of `order` and uses the first whose
// `probe` accepts the file.
#pragma once

#include <string>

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

// Reads the first `n` bytes of a file into `out` (for signature tests); false when the file
// cannot be opened or is shorter.
bool ReadHead(const std::string& path, unsigned char* out, size_t n);

}  // namespace kepinfo

#define KEPINFO_KIND(id, ...) \
  static const bool kepinfo_registered_##id = ::kepinfo::RegisterInspector(::kepinfo::Inspector{__VA_ARGS__})
