// Small file writers shared by the command-line tools: PNG pictures for looking at decoded
// frames and PCM WAV files for listening to decoded sound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vtools {

// Writes `h` rows of `w` pixels, `channels` bytes each (3 = R,G,B; 4 = R,G,B,A), top row
// first, as an 8-bit PNG. On failure prints why on stderr (prefixed by `program`) and
// returns false.
bool WritePng(const char* program, const std::string& path, const std::vector<uint8_t>& pixels, int w, int h,
              int channels);

// The 44-byte header of a canonical PCM WAV file holding `data_bytes` bytes of samples.
void WavHeader(uint8_t* header, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t data_bytes);

// A PCM WAV file written in pieces: Open writes a provisional header, Write appends sample
// bytes, Close trims to whole sample frames, pads odd data as RIFF requires and writes the
// final header. Every call returns false on failure and leaves the reason in error().
class WavWriter {
 public:
  ~WavWriter();
  bool Open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits);
  bool Write(const void* data, size_t bytes);
  bool Close();
  uint32_t frames() const { return frames_; }  // whole sample frames written, after Close
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why);
  FILE* f_ = nullptr;
  std::string path_, error_;
  uint32_t rate_ = 0, channels_ = 0, bits_ = 0, frames_ = 0;
  uint64_t total_ = 0;
};

}  // namespace vtools
