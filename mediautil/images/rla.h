// RLA pictures: a 740-byte big-endian header, a table of row offsets, and per row each
// channel run-length coded. The colour picture (red, green, blue and matte, 8 bits each)
// is delivered as 32-bit pixels; auxiliary channels named in the description are shown as
// grey panels to the right of the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mediautil/images/image.h"

namespace vell {

// Auxiliary channels, bit i for letter i of "ZEOUNRCBIGTVWM".
constexpr uint32_t kRlaDepth = 1u << 0;    // Z: 32-bit float depth
constexpr uint32_t kRlaCoverage = 1u << 3; // U: 4 floats per pixel
constexpr uint32_t kRlaNormal = 1u << 4;   // N: normals packed in 32 bits

struct RlaInfo {
  int32_t width, height;   // of the colour picture
  int32_t panels;          // width multiplier: 1 + the auxiliary panels
  uint32_t aux_mask;
  int32_t matte_channels;  // 0 or 1
  bool bottom_up;          // row 0 of the file is the bottom row (bottom < top)
};

// Reads and checks the header: both sizes 1..4096, 3 colour channels of 8 bits, 8 matte
// bits, revision -2 or -3, and a complete row offset table.
bool RlaReadHeader(const uint8_t* data, size_t size, RlaInfo* info, std::string* error);
// Loads the picture (with its panels) as a 32-bit buffer: blue, green, red, matte.
ImageBuffer* RlaLoad(const uint8_t* data, size_t size, std::string* error);
// Bytes per pixel of auxiliary channel `bit` (0 for an unknown one).
int32_t RlaAuxBytes(int32_t bit);

}  // namespace vell
