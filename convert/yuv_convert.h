// Internal interface of the YUV conversion: a bounds-checked call for the decoder's copy
// operation and the tools, and the state that the tests inspect.
#pragma once

#include <cstdint>

#include "convert/yuv_kits.h"

namespace vell {

struct YuvSource {
  const uint8_t* planes;  // luma plane, then the two chroma planes
  int pitch;              // luma pitch (chroma pitch is half of it)
  int height;             // luma rows (chroma rows are half of it)
  const uint8_t* alpha;   // alpha plane of the luma geometry, or null
};

struct YuvTarget {
  uint8_t* base;          // the destination's first row (YV12: its luma plane)
  int pitch;              // bytes between rows (YV12: of the luma plane)
  int width, height;      // size of the whole destination in pixels: nothing is written outside
  int x, y;               // where the rectangle goes
};

// Converts the w x h rectangle at (sx, sy) of the frame into the target, with the format
// code and options of flags. A non-null map restricts the conversion to the changed areas
// (not for YV12). The rectangle is clipped to the frame and to the target.
void YuvConvert(const YuvTarget& dst, const YuvSource& src, int sx, int sy, int w, int h,
                uint32_t flags, const uint8_t* map = nullptr, int map_stride = 0);

// The destination size of a w x h rectangle under a display option (0 to 7).
void YuvDisplaySize(int option, int w, int h, int* out_w, int* out_h);

// Bytes per destination pixel of a format code (YV12: 1, code 0: 0).
int YuvBytesPerPixel(int code);

// Frees the line buffer of the doubled-height options (tests).
void YuvReleaseLineBuffer();

}  // namespace vell
