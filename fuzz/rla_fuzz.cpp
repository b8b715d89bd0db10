// Fuzzes the RLA reader: header checks, row table, run-length records and panels.
#include <string>

#include "fuzz/fuzz_util.h"
#include "mediautil/images/rla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vell::RlaInfo info;
  std::string error;
  if (!vell::RlaReadHeader(data, size, &info, &error)) return 0;
  vell::ImageBuffer* im = vell::RlaLoad(data, size, &error);
  vfuzz::Check(!im || (im->width == info.width * info.panels && im->height == info.height), "size");
  vell::ImageFree(im);
  return 0;
}
