// Reference model of the YUV conversion for the tests: the colour formulas written out
// directly (no shared tables) and the geometry of every display option.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace cmodel {

// A frame of w x h (pitch w) with its two chroma planes and an alpha plane.
struct Frame {
  // planes holds the w*h luma samples, then the first and then the second (w/2) x (h/2) chroma
  // plane, each with rows w/2 bytes long.
  int w = 0, h = 0;
  std::vector<uint8_t> planes;
  std::vector<uint8_t> alpha;
  uint8_t& Y(int x, int y) { return planes[size_t(y) * w + x]; }
  uint8_t& First(int x, int y) { return planes[size_t(w) * h + size_t(y) * (w / 2) + x]; }
  uint8_t& Second(int x, int y) { return planes[size_t(w) * h + size_t(w / 2) * (h / 2) + size_t(y) * (w / 2) + x]; }
  uint8_t& A(int x, int y) { return alpha[size_t(y) * w + x]; }
};

// Every luma, chroma and alpha value 0..255 occurs; the rest is random.
inline Frame MakeFrame(int w, int h, uint32_t seed, int ymin = 0, int ymax = 255) {
  Frame f;
  f.w = w;
  f.h = h;
  f.planes.resize(size_t(w) * h * 3 / 2);
  f.alpha.resize(size_t(w) * h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < f.planes.size(); ++i) f.planes[i] = uint8_t(rng());
  // 37 is odd, so i*37 modulo 256 steps through every residue over 256 consecutive indices; the
  // random bit added on top varies it.
  for (size_t i = 0; i < f.alpha.size(); ++i) f.alpha[i] = uint8_t(i * 37 + (rng() & 1));
  // Replaces the random luma: the first 256 samples count up from ymin, wrapping inside the range,
  // and the rest are random; with 16..235, i = 230 gives 26.
  for (int i = 0; i < w * h; ++i) f.planes[i] = uint8_t(ymin + (i < 256 ? uint32_t(i) : rng()) % uint32_t(ymax - ymin + 1));
  const int cw = w / 2, ch = h / 2;
  // The first up to 256 entries of the two chroma planes run opposite ways, i and 255 - i, which
  // are never equal.
  for (int i = 0; i < cw * ch && i < 256; ++i) {
    f.planes[size_t(w) * h + i] = uint8_t(i);
    f.planes[size_t(w) * h + size_t(cw) * ch + i] = uint8_t(255 - i);
  }
  return f;
}

// Truncates toward zero, so Trunc(-1, 52299) is -1, not -2; the product is taken in 64 bits.
inline int Trunc(int d, int k) { return int(int64_t(d) * k / 32768); }
inline int Clamp255(int v) { return std::clamp(v, 0, 255); }

// Field widths of red, green and blue, shifts of red and green (blue at bit 0), and for vector
// grey a gain, top level and a unit with one bit per field, so level * unit fills all three: 0x111
// * 15 = 0xFFF.
struct Packing {
  int rb, gb, bb, rs, gs, gain, gmax, unit;
};
inline Packing PackingOf(int code) {
  switch (code) {
    case 7: return {4, 4, 4, 8, 4, 4769, 15, 0x111};
    case 8: case 9: return {5, 5, 5, 10, 5, 9538, 31, 0x421};
    case 10: return {5, 6, 5, 11, 5, 9538, 31, 0x841};
    case 11: return {5, 5, 6, 11, 6, 9538, 31, 0x842};
    case 12: return {4, 6, 6, 12, 6, 4769, 15, 0x1104};
    default: return {0, 0, 0, 0, 0, 0, 0, 0};
  }
}

inline int BytesPerPixel(int code) {
  static const int bpp[16] = {0, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  return bpp[code];
}

// Value of one RGB pixel (little-endian bytes of the result are the destination bytes).
// vector: the arithmetic of the vector routines; alpha: the alpha plane is in use.
inline uint32_t Pixel(int code, int y, int u, int v, int a, bool vector, bool grey, bool alpha) {
  int r, g, b;
  const Packing p = PackingOf(code);
  const bool is16 = code >= 7 && code <= 12;
  // Keeps the top bits of an 8-bit channel; with 5 bits, 200 becomes 25.
  auto field = [&](int c, int bits, int shift) { return uint32_t((c >> (8 - bits)) << shift); };
  uint32_t alpha_bits = 0;
  // Only codes 5 and 6 (whole byte at bit 24), 7 (top nibble at bit 12) and 8 (bit 15 when a is
  // 128 or more) carry alpha.
  if (alpha) {
    if (code == 5 || code == 6) alpha_bits = uint32_t(a) << 24;
    if (code == 7) alpha_bits = uint32_t(a & 0xF0) << 8;
    if (code == 8) alpha_bits = a >= 128 ? 0x8000u : 0;
  }
  if (grey) {
    if (vector) {
      // The vector path clamps luma only from below: y = 235 gives (219 * 76308) >> 16 = 254, and
      // y = 255 gives 278, later cut to 255.
      const int yv = (std::max(y - 16, 0) * 76308) >> 16;
      if (is16) {
        const int gv = std::min((std::max(y - 16, 0) * p.gain) >> 16, p.gmax);
        return (uint32_t(gv * p.unit) & 0xFFFF) | alpha_bits;
      }
      r = g = b = Clamp255(yv);
    } else {
      if (y >= 235 && is16) {
        return uint32_t(((1 << p.rb) - 1) << p.rs | ((1 << p.gb) - 1) << p.gs | ((1 << p.bb) - 1)) | alpha_bits;
      }
      r = g = b = y <= 16 ? 0 : y >= 235 ? 255 : (y - 16) * 255 / 219;
    }
  } else {
    // The portable path clamps luma to 16..235 first, so yt stays within 0..254, as 219 * 38154 /
    // 32768 = 254.
    const int yt = vector ? (std::max(y - 16, 0) * 76308) >> 16
                          : (std::clamp(y, 16, 235) - 16) * 38154 / 32768;
    // Each chroma term is truncated on its own; v = 255 adds Trunc(127, 52299) = 202 to red.
    r = Clamp255(yt + Trunc(v - 128, 52299));
    g = Clamp255(yt + Trunc(128 - u, 12837) + Trunc(128 - v, 26639));
    b = Clamp255(yt + Trunc(u - 128, 66101));
  }
  switch (code) {
    // Through Put, codes 1, 3 and 5 put blue in the first byte, codes 2, 4 and 6 red.
    case 1: case 3: case 5: return uint32_t(r << 16 | g << 8 | b) | alpha_bits;
    case 2: case 4: case 6: return uint32_t(b << 16 | g << 8 | r) | alpha_bits;
    default: return field(r, p.rb, p.rs) | field(g, p.gb, p.gs) | field(b, p.bb, 0) | alpha_bits;
  }
}

// Display option geometry.
struct Geometry {
  // xs repeats each pixel across, ys is the destination row step per source row, tall writes each
  // row on two destination rows, skip drops odd source rows.
  int xs, ys;
  bool tall, skip;
};
inline Geometry GeometryOf(int option) {
  switch (option) {
    case 1: return {1, 2, true, false};
    case 2: return {1, 2, false, false};
    case 3: return {2, 1, false, false};
    case 4: return {2, 2, true, false};
    case 5: return {2, 2, false, false};
    case 6: return {1, 1, false, true};
    default: return {1, 1, false, false};
  }
}

struct Dest {
  std::vector<uint8_t> bytes;  // guard, rows, guard
  int pitch = 0, rows = 0, guard = 64;
  uint8_t* base() { return bytes.data() + guard; }
};

inline Dest MakeDest(int pitch, int rows, uint8_t fill = 0xA5) {
  Dest d;
  d.pitch = pitch;
  d.rows = rows;
  d.bytes.assign(size_t(pitch) * rows + 2 * d.guard, fill);
  return d;
}

inline void Put(uint8_t* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Writes into d what converting the (already clipped) rectangle should give.
// swap: the first chroma plane is Cb. alpha: the alpha plane is passed.
inline void Expect(Dest& d, Frame& f, int code, int option, bool grey, bool vector, bool swap,
                   bool alpha, int dx, int dy, int sx, int sy, int w, int h) {
  const Geometry g = GeometryOf(option);
  const int bpp = BytesPerPixel(code);
  auto cb = [&](int x, int r) { return swap ? f.First(x / 2, r / 2) : f.Second(x / 2, r / 2); };
  auto cr = [&](int x, int r) { return swap ? f.Second(x / 2, r / 2) : f.First(x / 2, r / 2); };
  for (int r = sy; r < sy + h; ++r) {
    if (g.skip && (r & 1)) continue;
    // For example rows 4 and 6 both use luma row 4, so chroma row 2.
    const int crow = g.skip ? 2 * (r / 4) * 2 : r;  // luma row whose chroma this row uses
    const int drow = dy + (r - sy) * g.ys;
    for (int copy = 0; copy < (g.tall ? 2 : 1); ++copy) {
      uint8_t* row = d.base() + size_t(drow + copy) * d.pitch;
      if (code == 13 || code == 14) {
        auto word = [&](int y0, int y1, int u, int v) {
          return code == 14 ? uint32_t(u | y0 << 8 | v << 16 | y1 << 24)
                            : uint32_t(y0 | u << 8 | y1 << 16 | v << 24);
        };
        if (g.xs == 1) {
          // A pair takes the chroma of its left pixel; an odd last pixel is left unwritten, as
          // each step needs x + 1.
          for (int x = sx; x + 1 < sx + w; x += 2) {
            const int u = grey ? 128 : cb(x, crow), v = grey ? 128 : cr(x, crow);
            Put(row + size_t(dx + x - sx) * 2, word(f.Y(x, r), f.Y(x + 1, r), u, v), 4);
          }
        } else {
          for (int x = sx; x < sx + w; ++x) {
            const int u = grey ? 128 : cb(x, crow), v = grey ? 128 : cr(x, crow);
            // Each source pixel becomes a whole pair of its own luma twice, 4 bytes per source
            // pixel.
            Put(row + size_t(dx + 2 * (x - sx)) * 2, word(f.Y(x, r), f.Y(x, r), u, v), 4);
          }
        }
        continue;
      }
      for (int x = sx; x < sx + w; ++x) {
        const uint32_t px = Pixel(code, f.Y(x, r), cb(x, crow), cr(x, crow), f.A(x, r), vector, grey, alpha);
        for (int k = 0; k < g.xs; ++k) Put(row + size_t(dx + (x - sx) * g.xs + k) * bpp, px, bpp);
      }
    }
  }
}

}  // namespace cmodel
