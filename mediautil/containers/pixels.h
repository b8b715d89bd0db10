// Pixel layouts of the movie containers' uncompressed video and their conversion into the
// 24-bit (B, G, R) and 32-bit (B, G, R, A) pictures the media library works with.
//
// A picture is addressed by its top row and a row step, so bottom-up bitmaps (a negative
// step) and top-down buffers share every routine. YUV samples convert with the player's
// studio-range BT.601 arithmetic (the tables of convert/yuv_tables.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediautil/images/image.h"  // PixelTarget: where converted rows go

namespace vell {

// Packed source layouts, one row at a time.
enum PixelLayout {
  PIX_INDEX1,     // 1 bit per pixel, leftmost pixel in the high bit, through the palette
  PIX_INDEX4,     // 4 bits, leftmost pixel in the high nibble
  PIX_INDEX8,     // one palette index per pixel
  PIX_MASKS16,    // 16-bit little-endian words with red, green and blue bit masks
  PIX_RGB555BE,   // 16-bit big-endian x-5-5-5
  PIX_BGR24,      // B, G, R bytes
  PIX_RGB24,      // R, G, B bytes
  PIX_MASKS32,    // 32-bit little-endian words with bit masks; the fourth byte kept as alpha
  PIX_ARGB32,     // A, R, G, B bytes
  PIX_YUY2,       // 4:2:2 pairs Y0 U Y1 V
  PIX_UYVY,       // 4:2:2 pairs U Y0 V Y1
  PIX_GRAY8,      // one luma byte per pixel (full range)
};

struct PixelSource {
  PixelLayout layout;
  const uint8_t* palette;  // 256 entries of B, G, R, x (index layouts)
  uint32_t masks[3];       // red, green, blue bit masks (mask layouts)
  bool keep_alpha;         // PIX_MASKS32: the byte outside the masks is kept, else 255
};

// Source bytes of one row of `width` pixels, without padding (0 for a bad width).
uint64_t PixelRowBytes(PixelLayout layout, uint32_t width);

// Converts one row of `width` pixels into `dst` (3 or 4 bytes per pixel). The 4-byte form
// gets alpha 255 except where the source has its own.
void ConvertPixelRow(const PixelSource& src, const uint8_t* row, uint8_t* dst, int width, int dst_bytes);

// Converts a planar 4:2:0 picture (chroma planes of (width+1)/2 x (height+1)/2 samples)
// into `dst`; rows of every plane start `*_stride` bytes apart, top row first.
void ConvertPlanar420(const uint8_t* y, ptrdiff_t y_stride, const uint8_t* u, const uint8_t* v,
                      ptrdiff_t c_stride, const PixelTarget& dst);

// Builds the YUV conversion tables (once per process).
void PixelTablesInit();

}  // namespace vell
