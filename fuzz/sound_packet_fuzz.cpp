// Fuzzes the packet decoders: the input is a whole sound packet file (header and packets)
// as kepsound --decode reads it. Every failure must be a refusal with a reason, never an
// access outside the packet or the PCM buffer, and no more PCM than the header allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kepsound/pak_file.h"

namespace {

struct Count {
  uint64_t bytes = 0;
};

bool Sink(void* context, const uint8_t*, size_t bytes) {
  static_cast<Count*>(context)->bytes += bytes;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  kepsound::PakHeader h;
  std::string error;
  Count count;
  const bool ok = kepsound::DecodePak(f, &h, Sink, &count, &error);
  std::fclose(f);
  if (count.bytes > h.total_pcm || (!ok && error.empty())) std::abort();
  return 0;
}
