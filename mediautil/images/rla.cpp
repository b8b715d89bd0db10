// RLA pictures (see rla.h).
#include "mediautil/images/rla.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mediautil/byte_order.h"

namespace vell {

namespace {

// Signed big-endian 16-bit value.
inline int32_t S16(const uint8_t* p) { return int16_t(Be16(p)); }

constexpr size_t kHeader = 740;
// The letter's position in this string is its bit in aux_mask.
constexpr char kAuxLetters[] = "ZEOUNRCBIGTVWM";
// Bytes per pixel of each auxiliary channel, in letter order.
constexpr int32_t kAuxBytes[14] = {4, 1, 2, 16, 4, 4, 1, 3, 2, 3, 3, 8, 3, 2};

bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// Decodes one run-length record at `at` into `out` (n bytes); returns the offset after it,
// or 0 when the record runs past the data or does not fill the row.
size_t Record(const uint8_t* d, size_t size, size_t at, uint8_t* out, size_t n) {
  // A record is a 2-byte big-endian length followed by that many bytes of runs.
  if (at + 2 > size) return 0;
  const size_t len = Be16(d + at);
  at += 2;
  if (len > size - at) return 0;
  const uint8_t* p = d + at;
  const uint8_t* end = p + len;
  size_t filled = 0;
  while (p < end && filled < n) {
    // A negative count c copies -c literal bytes, and c of 0 or more repeats the next byte c + 1
    // times; for example, FD 01 02 03 gives three literals, and 04 7F gives five 0x7F bytes.
    const int32_t c = int8_t(*p++);
    if (c < 0) {
      const size_t k = size_t(-c);
      if (size_t(end - p) < k) return 0;
      // Bytes past `n` are skipped but still consumed; whatever follows in the record after the
      // row is full is ignored.
      const size_t take = std::min(k, n - filled);
      std::memcpy(out + filled, p, take);
      p += k;
      filled += take;
    } else {
      if (p >= end) return 0;
      const size_t take = std::min(size_t(c) + 1, n - filled);
      std::memset(out + filled, *p++, take);
      filled += take;
    }
  }
  // A success is never 0 because `at` has already moved past the length, so callers can use 0 to
  // stop.
  return filled == n ? at + len : 0;
}

// Rounds to the nearest level and clamps; for example, 127.3 gives 127.
uint8_t Grey(double v) {
  if (!(v > 0)) return 0;  // also NaN
  return v >= 254.5 ? 255 : uint8_t(v + 0.5);
}

// Rebuilds a float from four byte planes that lie `stride` apart, most significant first, taking
// the bits in the machine's float layout.
float FloatBe(const uint8_t* planes, size_t stride, int32_t x) {
  const uint32_t bits = uint32_t(planes[x]) << 24 | uint32_t(planes[stride + x]) << 16 |
                        uint32_t(planes[2 * stride + x]) << 8 | planes[3 * stride + x];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

int32_t RlaAuxBytes(int32_t bit) { return bit >= 0 && bit < 14 ? kAuxBytes[bit] : 0; }

bool RlaReadHeader(const uint8_t* d, size_t size, RlaInfo* info, std::string* error) {
  if (!d || size < kHeader) return Fail(error, "Not an RLA file.");
  // The window sits at offsets 8 to 14; the channel counts are at 20 and 22, the revision at 26,
  // and the colour and matte bits at 658 and 662.
  const int32_t left = S16(d + 8), right = S16(d + 10), bottom = S16(d + 12), top = S16(d + 14);
  const int32_t colour = S16(d + 20), matte = S16(d + 22), revision = S16(d + 26);
  const int32_t colour_bits = S16(d + 658), matte_bits = S16(d + 662);
  if (revision != -2 && revision != -3) return Fail(error, "Not an RLA file.");
  if (colour != 3 || colour_bits != 8 || matte_bits != 8 || matte < 0 || matte > 1)
    return Fail(error, "Unsupported RLA channels (3 colour channels and 8 matte bits are required).");
  RlaInfo r{};
  // The absolute difference lets either edge be the larger one.
  r.width = std::abs(right - left) + 1;
  r.height = std::abs(top - bottom) + 1;
  if (r.width > 4096 || r.height > 4096) return Fail(error, "The RLA picture is too large.");
  r.bottom_up = bottom < top;
  r.matte_channels = matte;
  // The description (offset 272, 128 bytes) may name auxiliary channels after a '('.
  const char* desc = reinterpret_cast<const char*>(d + 272);
  const char* paren = static_cast<const char*>(std::memchr(desc, '(', 128));
  if (paren) {
    for (const char* p = paren + 1; p < desc + 128 && *p; ++p) {
      const char* at = std::strchr(kAuxLetters, *p);
      // Letters that are not in the list are ignored, and a repeated letter sets the same bit
      // again.
      if (at && *p) r.aux_mask |= 1u << (at - kAuxLetters);
    }
  }
  const bool z = r.aux_mask & kRlaDepth, u = r.aux_mask & kRlaCoverage, n = r.aux_mask & kRlaNormal;
  // N, or both Z and U, gives 4 panels; Z alone gives 3, U alone 2, and none 1.
  r.panels = n || (z && u) ? 4 : z ? 3 : u ? 2 : 1;
  if (size - kHeader < size_t(r.height) * 4) return Fail(error, "The RLA file is truncated.");
  for (int32_t y = 0; y < r.height; ++y) {
    // Every offset must point past the table and inside the file; for example, height 100 needs
    // offsets of at least 740 + 400 = 1140.
    const uint32_t off = Be32(d + kHeader + 4 * size_t(y));
    if (off < kHeader + 4 * size_t(r.height) || off >= size) return Fail(error, "The RLA row table points outside the file.");
  }
  *info = r;
  return true;
}

ImageBuffer* RlaLoad(const uint8_t* d, size_t size, std::string* error) {
  RlaInfo r;
  if (!RlaReadHeader(d, size, &r, error)) return nullptr;
  // The buffer is `panels` pictures wide, and panels that are never drawn stay at the allocation's
  // contents.
  ImageBuffer* im = ImageAlloc(r.width * r.panels, r.height, 32, error);
  if (!im) return nullptr;
  const size_t w = size_t(r.width);
  std::vector<uint8_t> chan(w * 4);
  // U needs the most byte planes, 16.
  std::vector<uint8_t> aux(w * 16);
  for (int32_t i = 0; i < r.height; ++i) {
    const int32_t y = r.bottom_up ? r.height - 1 - i : i;  // picture row from the top
    uint8_t* row = ImageRowTop(im, y);
    size_t at = Be32(d + kHeader + 4 * size_t(i));
    // Records come red, green, blue, then matte, each starting where the last one ended.
    for (int c = 0; c < 3 + r.matte_channels && at; ++c) at = Record(d, size, at, chan.data() + size_t(c) * w, w);
    if (!at) {
      ImageFree(im);
      Fail(error, "An RLA row is damaged.");
      return nullptr;
    }
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = row + 4 * x;
      p[0] = chan[2 * w + x], p[1] = chan[w + x], p[2] = chan[x];
      p[3] = r.matte_channels ? chan[3 * w + x] : 255;
    }
    // Auxiliary channels in bit order, each as its bytes per pixel in byte planes (most
    // significant first). Damaged auxiliary data leaves the panels black.
    int32_t next_panel = 1;
    // Channels that are not shown are still decoded, because that is the only way to reach the
    // offset of the next record.
    for (int32_t bit = 0; bit < 14 && at; ++bit) {
      if (!(r.aux_mask & (1u << bit))) continue;
      const int32_t bytes = kAuxBytes[bit];
      for (int32_t b = 0; b < bytes && at; ++b) at = Record(d, size, at, aux.data() + size_t(b) * w, w);
      if (!at) break;
      // Writes grey v with alpha 255 to column x of panel k; panels beyond `panels` are ignored.
      auto panel = [&](int32_t k, size_t x, uint8_t v) {
        if (k < r.panels) std::memset(row + 4 * (size_t(k) * w + x), v, 3), row[4 * (size_t(k) * w + x) + 3] = 255;
      };
      const bool normals = r.aux_mask & kRlaNormal;
      // Depth is mapped as (z + 1000) * 255 / 1000, so z = -500 gives 127.5, which rounds to 128;
      // -1000 or less gives 0 and 0 or more gives 255. When normals are present, panels 1 to 3
      // hold them instead of depth.
      if (bit == 0 && !normals) {
        for (size_t x = 0; x < w; ++x)
          panel(next_panel, x, Grey((double(FloatBe(aux.data(), w, int32_t(x))) + 1000.0) * 255.0 / 1000.0));
        ++next_panel;
      } else if (bit == 3 && !normals) {
        // Only the first float of the four is drawn, scaled by 255; 0.5 gives 128.
        for (size_t x = 0; x < w; ++x) panel(next_panel, x, Grey(double(FloatBe(aux.data(), w, int32_t(x))) * 255.0));
        ++next_panel;
      } else if (bit == 4) {
        for (size_t x = 0; x < w; ++x) {
          const uint32_t v = uint32_t(aux[x]) << 24 | uint32_t(aux[w + x]) << 16 | uint32_t(aux[2 * w + x]) << 8 |
                             aux[3 * w + x];
          // The 32-bit value is shifted by 22, 12 and 2 and cut to 8 bits, one result for each of
          // panels 1 to 3; 0xFFFFFFFF gives 255 in all three.
          panel(1, x, uint8_t(v >> 22)), panel(2, x, uint8_t(v >> 12)), panel(3, x, uint8_t(v >> 2));
        }
      }
    }
  }
  return im;
}

}  // namespace vell
