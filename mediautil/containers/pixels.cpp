// Row conversions of uncompressed container video.
#include "mediautil/containers/pixels.h"

#include <bit>

#include "convert/yuv_tables.h"

namespace vell {

namespace {

// Writes B, G, R in that order; `a` is stored only for a 4-byte target, so 3-byte targets ignore
// it.
inline void Put(uint8_t* d, int bytes, uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
  d[0] = uint8_t(b);
  d[1] = uint8_t(g);
  d[2] = uint8_t(r);
  if (bytes == 4) d[3] = uint8_t(a);
}

inline void PutYuv(uint8_t* d, int bytes, int y, int u, int v) {
  // Starts from the clamp table offset by the luma entry, then indexes it with each chroma term,
  // so the tables must be built (PixelTablesInit) before any YUV row is converted.
  const int32_t* c = g_yuv.clamp + g_yuv.y_table[y];
  Put(d, bytes, uint32_t(c[g_yuv.b_from_u[u]]), uint32_t(c[g_yuv.g_from_u[u] + g_yuv.g_from_v[v]]),
      uint32_t(c[g_yuv.r_from_v[v]]), 255);
}

// One channel of a masked word scaled to 0..255.
struct Channel {
  uint32_t mask;
  int shift;
  uint64_t max;
  // A zero `max` (no mask) yields 0 and avoids dividing by zero. Example: mask 0x7C00 gives shift
  // 10 and max 31; field 16 becomes (16*255+15)/31 = 132, field 31 becomes 255.
  uint32_t Get(uint32_t word) const {
    if (!max) return 0;
    const uint64_t v = (word & mask) >> shift;
    return uint32_t((v * 255 + max / 2) / max);
  }
};

Channel ChannelOf(uint32_t mask) {
  // The field's largest value is the mask shifted down to bit 0; a zero mask gives an empty
  // channel.
  if (!mask) return {0, 0, 0};
  const int shift = std::countr_zero(mask);
  return {mask, shift, uint64_t(mask >> shift)};
}

}  // namespace

// Must run before ConvertPixelRow or ConvertPlanar420 meets a YUV layout.
void PixelTablesInit() { YuvEnsureTables(); }

uint64_t PixelRowBytes(PixelLayout layout, uint32_t width) {
  const uint64_t w = width;
  switch (layout) {
    // Partial bytes and pairs round up: 10 one-bit pixels take 2 bytes, and 5 YUY2 pixels take 3
    // pairs, or 12 bytes.
    case PIX_INDEX1: return (w + 7) / 8;
    case PIX_INDEX4: return (w + 1) / 2;
    case PIX_INDEX8:
    case PIX_GRAY8: return w;
    case PIX_MASKS16:
    case PIX_RGB555BE: return w * 2;
    case PIX_BGR24:
    case PIX_RGB24: return w * 3;
    case PIX_MASKS32:
    case PIX_ARGB32: return w * 4;
    case PIX_YUY2:
    case PIX_UYVY: return (w + 1) / 2 * 4;
  }
  // Reached only for a value outside the enum.
  return 0;
}

void ConvertPixelRow(const PixelSource& src, const uint8_t* s, uint8_t* d, int width, int bytes) {
  switch (src.layout) {
    case PIX_INDEX1:
    case PIX_INDEX4:
    case PIX_INDEX8:
      for (int x = 0; x < width; ++x, d += bytes) {
        uint32_t i;
        // Even pixels of a 4-bit row sit in the high nibble; a 1-bit pixel x is bit 7 - (x & 7) of
        // its byte.
        if (src.layout == PIX_INDEX8) i = s[x];
        else if (src.layout == PIX_INDEX4) i = (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
        else i = (s[x >> 3] >> (7 - (x & 7))) & 1;
        const uint8_t* p = src.palette + 4 * i;
        Put(d, bytes, p[0], p[1], p[2], 255);
      }
      break;
    case PIX_GRAY8:
      for (int x = 0; x < width; ++x, d += bytes) Put(d, bytes, s[x], s[x], s[x], 255);
      break;
    case PIX_MASKS16:
    case PIX_MASKS32: {
      const Channel r = ChannelOf(src.masks[0]), g = ChannelOf(src.masks[1]), b = ChannelOf(src.masks[2]);
      const bool wide = src.layout == PIX_MASKS32;
      // Bits outside all three colour masks; they become alpha only for 32-bit words with
      // keep_alpha, otherwise the empty channel leaves alpha at 255.
      const uint32_t rest = ~(src.masks[0] | src.masks[1] | src.masks[2]);
      const Channel a = ChannelOf(wide && src.keep_alpha ? rest : 0);
      for (int x = 0; x < width; ++x, d += bytes) {
        // Words are assembled byte by byte, so the result does not depend on the host's byte
        // order.
        const uint32_t w = wide ? uint32_t(s[4 * x]) | uint32_t(s[4 * x + 1]) << 8 | uint32_t(s[4 * x + 2]) << 16 |
                                      uint32_t(s[4 * x + 3]) << 24
                                : uint32_t(s[2 * x]) | uint32_t(s[2 * x + 1]) << 8;
        Put(d, bytes, b.Get(w), g.Get(w), r.Get(w), a.max ? a.Get(w) : 255);
      }
      break;
    }
    case PIX_RGB555BE:
      for (int x = 0; x < width; ++x, d += bytes) {
        const uint32_t w = uint32_t(s[2 * x]) << 8 | s[2 * x + 1];
        const uint32_t r = (w >> 10) & 31, g = (w >> 5) & 31, b = w & 31;
        // Widens 5 bits to 8 by repeating the top bits: 31 becomes 255 and 16 becomes 132.
        Put(d, bytes, b << 3 | b >> 2, g << 3 | g >> 2, r << 3 | r >> 2, 255);
      }
      break;
    case PIX_BGR24:
      for (int x = 0; x < width; ++x, d += bytes, s += 3) Put(d, bytes, s[0], s[1], s[2], 255);
      break;
    case PIX_RGB24:
      for (int x = 0; x < width; ++x, d += bytes, s += 3) Put(d, bytes, s[2], s[1], s[0], 255);
      break;
    case PIX_ARGB32:
      // The source order is A, R, G, B, so blue is the last byte and alpha the first.
      for (int x = 0; x < width; ++x, d += bytes, s += 4) Put(d, bytes, s[3], s[2], s[1], s[0]);
      break;
    case PIX_YUY2:
    case PIX_UYVY: {
      const bool yuy2 = src.layout == PIX_YUY2;
      for (int x = 0; x < width; ++x, d += bytes) {
        // Each 4-byte group holds two pixels sharing one U and one V; YUY2 keeps Y at bytes 0 and
        // 2, UYVY at 1 and 3.
        const uint8_t* pair = s + (x >> 1) * 4;
        const int y = yuy2 ? pair[(x & 1) * 2] : pair[1 + (x & 1) * 2];
        const int u = yuy2 ? pair[1] : pair[0];
        const int v = yuy2 ? pair[3] : pair[2];
        PutYuv(d, bytes, y, u, v);
      }
      break;
    }
  }
}

void ConvertPlanar420(const uint8_t* y, ptrdiff_t y_stride, const uint8_t* u, const uint8_t* v,
                      ptrdiff_t c_stride, const PixelTarget& dst) {
  for (int r = 0; r < dst.height; ++r) {
    const uint8_t* yr = y + ptrdiff_t(r) * y_stride;
    // Chroma rows and columns are halved: pixel (5, 5) reads chroma sample (2, 2).
    const uint8_t* ur = u + ptrdiff_t(r >> 1) * c_stride;
    const uint8_t* vr = v + ptrdiff_t(r >> 1) * c_stride;
    uint8_t* d = dst.Row(r);
    for (int x = 0; x < dst.width; ++x, d += dst.bytes) PutYuv(d, dst.bytes, yr[x], ur[x >> 1], vr[x >> 1]);
  }
}

}  // namespace vell
