// Fuzzes DecoderOpen on memory images: open, step through every frame (touching each
// packet byte), wrap to frame 1, close. The input is the image; a few flags vary with
// its size.
#include <cstddef>
#include <cstdint>

#include "decoder/handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vell;
  uint32_t flags = OPEN_ALPHA | (uint32_t(size % 8) << OPEN_SCALE_SHIFT);
  DecoderHandle* h = DecoderOpenMemory(data, size, flags);
  if (!h) return 0;
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i <= h->frame_count; ++i) {
    for (uint32_t b = 0; b < h->frame_size; ++b) sum = sum + h->frame_data[b];
    NextFrame(h);
  }
  if (h->current_frame != 2 && !(h->frame_count == 1 && h->current_frame == 1)) __builtin_trap();
  DecoderClose(h);
  return 0;
}
