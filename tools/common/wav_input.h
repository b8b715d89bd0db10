// PCM WAV input for the encoding tools: 8- or 16-bit PCM, mono or stereo, 1 to 65535 Hz
// (what the audio encoder takes), read as the 16-bit samples the encoder wants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vellmake.h"

namespace vtools {

class WavInput {
 public:
  WavInput() = default;
  WavInput(const WavInput&) = delete;
  WavInput& operator=(const WavInput&) = delete;
  ~WavInput();

  // Opens a file and reads its header up to the sample data. On failure returns false and
  // leaves the reason in *error (starting with the path).
  bool Open(const std::string& path, std::string* error);
  // The same on a stream that is read forward only (pipes work); the WavInput closes it.
  bool OpenStream(FILE* f, const std::string& name, std::string* error);

  // Fills dest with up to `bytes` bytes of interleaved 16-bit samples (8-bit sources are
  // widened); returns the bytes delivered, fewer only at the end of the data.
  uint32_t Read16(void* dest, uint32_t bytes);

  // An audio callback for a VellMakeTrack whose user data is a WavInput.
  static uint32_t Callback(VELLMAKE* handle, void* user_data, void* dest, uint32_t bytes);

  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t bits() const { return bits_; }

 private:
  bool Skip(uint64_t bytes);
  FILE* f_ = nullptr;
  uint32_t rate_ = 0, channels_ = 0, bits_ = 0;
  uint64_t left_ = 0;  // data bytes not yet read
  std::vector<uint8_t> tmp_;
};

}  // namespace vtools
