// Fuzzes the tools' WAV input: header parsing, then reading every sample as 16-bit PCM.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/common/wav_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  vtools::WavInput wav;
  std::string error;
  if (!wav.OpenStream(f, "fuzz", &error)) return 0;
  if (wav.rate() == 0 || wav.rate() > 65535 || (wav.bits() != 8 && wav.bits() != 16)) __builtin_trap();
  uint8_t buffer[3840];
  uint64_t total = 0;
  while (uint32_t n = wav.Read16(buffer, 2 + 2 * uint32_t(total % 1900))) {
    if (n > sizeof buffer || n % 2) __builtin_trap();
    total += n;
  }
  return 0;
}
