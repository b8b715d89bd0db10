// Raw frame files: "RAWB", then the frame count, width, height and a rate word (32-bit
// little-endian each); then records, each a 32-bit tag: 0 = a 768-byte palette (R, G, B)
// follows, then the next tag; 1 = one 8-bit frame follows, rows top first, each padded to
// a multiple of 4 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "kepfile.h"

namespace vell {

struct RawFrames {
  KEPFILE* file;
  uint32_t frames;             // from the header
  int32_t width, height, pitch;
  uint32_t rate_num, rate_den; // rate word r > 0: 100000 / r; r < 0: 1000 / -r; 0: 15 / 1
  uint32_t frames_read;
  uint8_t palette[768];
};

constexpr uint64_t kRawFramesHeader = 20;

// Opens a raw frame file; null with a message when it is not one or its sizes are
// impossible (1..32768 per side, at most 256 MB per frame).
RawFrames* RawFramesOpen(const char* path, std::string* error);
// Reads the next frame into pixels (pitch x height bytes), taking any palettes before it.
// Returns 0 at the end (the frame count reached, a short file or an unknown tag), 1 for a
// frame, 2 for a frame whose palette changed.
int32_t RawFramesNext(RawFrames* r, uint8_t* pixels);
// Back to the first record (byte 20).
void RawFramesRewind(RawFrames* r);
void RawFramesClose(RawFrames* r);

}  // namespace vell
