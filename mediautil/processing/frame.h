// Frames of 32-bit pixels that the frame processing stages read and write, and the row
// readers through which the first stage reads a source picture of any depth.
//
// Pixels are 32-bit words: blue in the lowest byte, then green, red and a fourth byte
// (alpha when kept, else 0).
#pragma once

#include <cstdint>

namespace vell {

// A 32-bit frame: `height` rows of `width` pixels, `pitch` pixels from one row to the next.
struct Frame32 {
  uint32_t* pixels;
  int32_t width;
  int32_t height;
  int32_t pitch;
  uint32_t* Row(int32_t y) const { return pixels + intptr_t(y) * pitch; }
};

// A source picture as the first stage reads it. `top_row` is the first row shown (for
// bottom-up buffers the last row in memory, with a negative `pitch` in bytes). `bits`:
// 8 (indices into `palette`, 256 x R, G, B bytes), 16 (5-5-5, red in bits 10-14),
// 24 (blue, green, red bytes) or 32 (32-bit pixels).
struct FrameSource {
  const uint8_t* top_row;
  intptr_t pitch;
  int32_t width;
  int32_t height;
  int32_t bits;
  const uint8_t* palette;
  const uint8_t* Row(int32_t y) const { return top_row + intptr_t(y) * pitch; }
};

// Reads `count` pixels from the start of source row y as 32-bit pixels: 16-bit channels
// become their value x 8, 24-bit pixels gain a zero fourth byte, 32-bit pixels pass
// unchanged, 8-bit pixels are looked up in the palette (fourth byte 0).
void ReadRow32(const FrameSource& src, int32_t y, int32_t count, uint32_t* out);

}  // namespace vell
