// Small helpers shared by the still-image codecs: the failure shorthand, growing output
// buffers, pixel access and index unpacking.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mediautil/byte_order.h"
#include "mediautil/images/image.h"

namespace vell::imgutil {

inline bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}
inline ImageBuffer* FailNull(std::string* error, const char* text) {
  Fail(error, text);
  return nullptr;
}

inline void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
inline void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v);
  Put16(out, v >> 16);
}

// Pixel b, g, r (and a) of column x in a row of a 24- or 32-bit buffer, or through the
// palette of an 8-bit one.
inline void PixelBgra(const ImageBuffer& im, const uint8_t* row, int32_t x, uint8_t bgra[4]) {
  if (im.bits == 8) {
    const uint8_t* c = im.palette + 3 * row[x];
    bgra[0] = c[2], bgra[1] = c[1], bgra[2] = c[0], bgra[3] = 255;
  } else {
    const uint8_t* p = row + x * (im.bits / 8);
    bgra[0] = p[0], bgra[1] = p[1], bgra[2] = p[2], bgra[3] = im.bits == 32 ? p[3] : 255;
  }
}

// 8-bit indices from a row of packed 1, 2, 4 or 8-bit samples, first sample in the high
// bits; `invert` turns value v into (2^bits - 1) - v.
inline void UnpackIndices(const uint8_t* src, int32_t width, int32_t bits, uint8_t* dst, bool invert = false) {
  const int32_t per = 8 / bits, mask = (1 << bits) - 1;
  for (int32_t x = 0; x < width; ++x) {
    const int32_t v = src[x / per] >> (8 - bits - (x % per) * bits) & mask;
    dst[x] = uint8_t(invert ? mask - v : v);
  }
}

// Run-length decoders refuse pictures that their data could not fill even at the best
// ratio of the format, so a tiny hostile file cannot ask for a huge buffer.
inline bool PlausibleRle(size_t data_bytes, uint64_t out_bytes, uint64_t best_ratio) {
  return (uint64_t(data_bytes) + 1) * best_ratio >= out_bytes;
}

}  // namespace vell::imgutil
