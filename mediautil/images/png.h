// PNG through libpng: the media library's one layer over the library for reading. The
// still-image codec (kPngCodec) and the 'png ' frames of QuickTime movies decode through
// these two calls. Errors of the library come back as false with a text in `error` (which
// holds `error_size` bytes); nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediautil/images/image.h"

namespace vell {

// What a PNG's header says.
struct PngInfo {
  int width, height;
  int bits;      // bits per pixel as stored (depth x channels)
  bool indexed;  // palette, or grey of up to 16 bits without transparency: decodes to 1 byte a pixel
  bool alpha;    // an alpha channel or transparency: decodes to B, G, R, A
};

// Reads the header. Pictures over kImageMaxSide per side or kImageMaxPixels in all are
// refused.
bool PngReadInfo(const uint8_t* data, size_t size, PngInfo* info, char* error, size_t error_size);

// Decodes `size` bytes into `dst`. A 3- or 4-byte target takes any picture as B, G, R (and
// A: the picture's alpha, or 255); 16-bit samples are reduced to 8. A 1-byte target takes
// only `indexed` pictures: palette indices, or grey values (0 .. 2^depth - 1 for grey of up
// to 8 bits), with the palette (R, G, B; a grey ramp for grey pictures) stored in `palette`
// (768 bytes, may be null) and its entries in `colors`. A picture of another size than the
// target fills the overlap and leaves the rest black; one far larger than the target is
// refused as damage. On failure the target may hold part of the picture.
bool PngDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size,
               uint8_t* palette = nullptr, int* colors = nullptr);

}  // namespace vell
