// TGA: colour-mapped (8-bit indices), true-colour (15, 16, 24, 32 bits) and grey pictures,
// uncompressed or run-length coded, any origin corner; written colour-mapped or 24/32-bit,
// with run-length coding when asked.
#include <algorithm>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

// Fields of the 18-byte header, in file order.
struct TgaInfo {
  uint32_t id_length, map_type, type, map_first, map_length, map_bits;
  int32_t width, height, bits;
  uint32_t descriptor;
};

// Reads the header fields: id length at 0, map type at 1, image type at 2, first map entry and map
// length at 3 and 5, map entry bits at 7, width and height at 12 and 14, pixel bits at 16 and the
// descriptor at 17; the caller must supply 18 bytes.
TgaInfo Read(const uint8_t* d) {
  return TgaInfo{d[0], d[1], d[2], Le16(d + 3), Le16(d + 5), d[7], int32_t(Le16(d + 12)), int32_t(Le16(d + 14)),
                 d[16], d[17]};
}

bool Sensible(const TgaInfo& t) {
  const uint32_t base = t.type & 7;
  // Only types 1, 2 and 3, and the same plus 8 for run-length coding, pass; for example, 10 is
  // run-length true-colour, and 0 reaches the default case and is refused.
  if (t.type != base && t.type != base + 8) return false;
  // Descriptor bits 6 and 7 (interleaving) must be clear, and a zero width or height is refused.
  if (t.map_type > 1 || t.descriptor & 0xC0 || !t.width || !t.height) return false;
  if (t.map_type && t.map_bits != 15 && t.map_bits != 16 && t.map_bits != 24 && t.map_bits != 32) return false;
  switch (base) {
    case 1: return t.map_type == 1 && t.bits == 8;
    case 2: return t.bits == 15 || t.bits == 16 || t.bits == 24 || t.bits == 32;
    case 3: return t.bits == 8;
    default: return false;
  }
}

bool Probe(const uint8_t* d, size_t n) { return n >= 18 && Sensible(Read(d)); }

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  if (!Probe(d, n)) return Fail(error, "Not a TGA file.");
  const TgaInfo t = Read(d);
  *h = ImageHeader{t.width, t.height, t.bits, t.type >= 8 ? 1 : 0};
  return ImageSizeAllowed(t.width, t.height, error);
}

// Colour of a 15/16, 24 or 32-bit entry as blue, green, red, alpha.
void Colour(const uint8_t* p, uint32_t bits, uint8_t out[4]) {
  if (bits <= 16) {
    const uint32_t v = Le16(p);
    // A 16-bit entry holds 5 bits each of blue, green and red; the top bits are repeated into the
    // low ones, so 31 gives 255 and 16 gives 132, and the 16th bit is not read.
    const uint32_t b = v & 31, g = (v >> 5) & 31, r = (v >> 10) & 31;
    out[0] = uint8_t(b << 3 | b >> 2), out[1] = uint8_t(g << 3 | g >> 2), out[2] = uint8_t(r << 3 | r >> 2);
    out[3] = 255;
  } else {
    out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = bits == 32 ? p[3] : 255;
  }
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  ImageHeader h;
  if (!Header(d, n, &h, error)) return nullptr;
  const TgaInfo t = Read(d);
  const uint32_t base = t.type & 7;
  const bool rle = t.type >= 8;
  // Bytes per pixel are rounded up, so 15 bits take 2.
  const size_t bpp = size_t(t.bits + 7) / 8;
  const size_t map_entry = size_t(t.map_bits + 7) / 8;
  // Pixels start after the id field and any colour map, which is skipped even for true-colour and
  // grey types.
  size_t at = 18 + t.id_length + (t.map_type ? map_entry * t.map_length : 0);
  if (at > n) return FailNull(error, "The TGA file is truncated.");
  const uint64_t pixels = uint64_t(t.width) * uint64_t(t.height);
  const size_t avail = n - at;
  if (rle ? !PlausibleRle(avail, pixels, 128) : avail < pixels * bpp) return FailNull(error, "The TGA file is truncated.");
  // A 32-bit picture keeps its fourth byte only when the descriptor's low 4 bits count attribute
  // bits; otherwise it loads as 24-bit.
  const bool alpha = t.bits == 32 && (t.descriptor & 15) != 0;
  const int32_t out_bits = base == 2 ? (alpha ? 32 : 24) : 8;
  ImageBuffer* im = ImageAlloc(t.width, t.height, out_bits, error);
  if (!im) return nullptr;
  if (base == 3) ImageGreyPalette(im, 256);
  if (base == 1) {
    const uint8_t* map = d + 18 + t.id_length;
    // Entries go to index map_first + i and stop at index 255; the palette is stored R, G, B, so
    // the colour's bytes are reversed.
    for (uint32_t i = 0; i < t.map_length && t.map_first + i < 256; ++i) {
      uint8_t c[4];
      Colour(map + map_entry * i, t.map_bits, c);
      uint8_t* e = im->palette + 3 * (t.map_first + i);
      e[0] = c[2], e[1] = c[1], e[2] = c[0];
    }
    im->colors = int32_t(std::min<uint32_t>(256, t.map_first + t.map_length));
  }
  // Pixels in file order, then placed by the origin bits (bit 5: top row first; bit 4: right
  // to left).
  const bool top = t.descriptor & 0x20, right = t.descriptor & 0x10;
  const uint8_t* p = d + at;
  const uint8_t* end = d + n;
  // `i` counts pixels across all rows, giving the offset of uncompressed pixels.
  uint64_t i = 0;
  // Packet state lives outside the row loop because a packet may run on into the next row.
  uint32_t run = 0;
  bool repeat = false;
  const uint8_t* value = nullptr;
  bool truncated = false;
  for (int32_t row = 0; row < t.height && !truncated; ++row) {
    // The buffer's rows start with the bottom one, so a file whose first row is the top row fills
    // from the last stored row.
    uint8_t* dst = im->pixels + size_t(top ? t.height - 1 - row : row) * im->stride;
    for (int32_t col = 0; col < t.width; ++col, ++i) {
      const uint8_t* src;
      if (!rle) {
        src = p + i * bpp;
      } else {
        if (!run) {
          if (p >= end) {
            truncated = true;
            break;
          }
          // Bit 7 marks a repeat packet and the low 7 bits hold the count minus 1: 0x83 repeats
          // the next pixel 4 times, and 0x02 holds 3 literal pixels.
          repeat = *p & 0x80;
          run = (*p & 0x7F) + 1u;
          ++p;
          value = p;
          if (repeat) p += bpp;
        }
        if (!repeat) {
          value = p;
          p += bpp;
        }
        // This catches a pixel that has just been stepped past but lies partly or wholly beyond
        // the data.
        if (p > end) {
          truncated = true;
          break;
        }
        --run;
        src = value;
      }
      // Descriptor bit 4 reverses the columns.
      const int32_t x = right ? t.width - 1 - col : col;
      if (out_bits == 8) {
        dst[x] = src[0];
      } else {
        uint8_t c[4];
        Colour(src, uint32_t(t.bits), c);
        std::memcpy(dst + size_t(x) * (out_bits / 8), c, size_t(out_bits / 8));
      }
    }
  }
  if (truncated) {
    ImageFree(im);
    return FailNull(error, "The TGA file is truncated.");
  }
  return im;
}

// Appends one row of pixels of `bpp` bytes, run-length coded (runs within the row).
void RleRow(const uint8_t* px, int32_t width, size_t bpp, std::vector<uint8_t>* out) {
  int32_t x = 0;
  // Compares the bytes of pixels a and b.
  auto same = [&](int32_t a, int32_t b) { return !std::memcmp(px + a * bpp, px + b * bpp, bpp); };
  while (x < width) {
    int32_t run = 1;
    while (x + run < width && run < 128 && same(x, x + run)) ++run;
    // A repeat packet covers 2 to 128 equal pixels, stored once.
    if (run >= 2) {
      out->push_back(uint8_t(0x80 | (run - 1)));
      out->insert(out->end(), px + x * bpp, px + (x + 1) * bpp);
    } else {
      run = 1;
      while (x + run < width && run < 128 && !(x + run + 1 < width && same(x + run, x + run + 1))) ++run;
      out->push_back(uint8_t(run - 1));
      out->insert(out->end(), px + x * bpp, px + (x + run) * bpp);
    }
    x += run;
  }
}

bool Save(const ImageBuffer& im, const ImageSaveOptions& o, std::vector<uint8_t>* out, std::string* error) {
  if (im.width > 65535 || im.height > 65535) return Fail(error, "The picture is too large for a TGA file.");
  const bool mapped = im.bits == 8;
  const size_t bpp = size_t(im.bits / 8);
  out->assign(18, 0);
  uint8_t* h = out->data();
  h[1] = mapped;
  // The type is 1 or 2, plus 8 when compression is asked, giving 9 or 10.
  h[2] = uint8_t((mapped ? 1 : 2) + (o.compress ? 8 : 0));
  // Bytes 5 and 6 hold 0x100, that is 256 entries, starting at entry 0.
  if (mapped) h[5] = 0, h[6] = 1, h[7] = 24;  // 256 entries of 24 bits
  h[12] = uint8_t(im.width), h[13] = uint8_t(im.width >> 8), h[14] = uint8_t(im.height), h[15] = uint8_t(im.height >> 8);
  h[16] = uint8_t(im.bits);
  // Bit 5 stays clear, so the file's first row is the bottom row, which matches the buffer's row
  // order.
  h[17] = im.bits == 32 ? 8 : 0;  // bottom-left origin, alpha bits
  // The map is written B, G, R from the buffer's R, G, B palette.
  if (mapped)
    for (int i = 0; i < 256; ++i)
      out->push_back(im.palette[3 * i + 2]), out->push_back(im.palette[3 * i + 1]), out->push_back(im.palette[3 * i]);
  for (int32_t y = 0; y < im.height; ++y) {
    const uint8_t* row = im.pixels + size_t(y) * im.stride;
    if (o.compress)
      RleRow(row, im.width, bpp, out);
    else
      out->insert(out->end(), row, row + size_t(im.width) * bpp);
  }
  // The TGA 2.0 footer, so that readers know the file's version.
  for (int i = 0; i < 8; ++i) out->push_back(0);
  const char sig[] = "TRUEVISION-XFILE.";
  // sizeof includes the terminating zero, so the footer is two zero offsets of 4 bytes each and 18
  // signature bytes: 26 bytes in all.
  out->insert(out->end(), sig, sig + sizeof sig);
  return true;
}

}  // namespace

// Registers the codec's probe, header, load and save functions under the TGA name and extension.
const ImageCodec kTgaCodec = {kImageTga, "TGA", ".tga", Probe, Header, Load, Save};

}  // namespace vell
