// Fuzzes the raw frame file reader: header, palette and frame records, rewinding.
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "mediautil/animation/raw_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vfuzz::ScratchFile(data, size, ".raw");
  std::string error;
  vell::RawFrames* r = vell::RawFramesOpen(path.c_str(), &error);
  if (!r) return 0;
  // Frames larger than the input cannot be read anyway; keep the buffer within the input.
  const size_t bytes = size_t(r->pitch) * size_t(r->height);
  if (bytes <= size) {
    std::vector<uint8_t> buf(bytes);
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < 64; ++i) {
        const int32_t got = vell::RawFramesNext(r, buf.data());
        vfuzz::Check(got >= 0 && got <= 2, "result");
        if (!got) break;
      }
      vell::RawFramesRewind(r);
    }
  }
  vell::RawFramesClose(r);
  return 0;
}
