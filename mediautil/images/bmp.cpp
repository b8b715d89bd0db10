// BMP: Windows and OS/2 bitmaps of 1, 4, 8, 16, 24 and 32 bits, uncompressed, run-length
// (RLE8, RLE4) or with bit-field masks; written uncompressed with 8 or 24 bits.
#include <algorithm>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

// Header fields Parse reads: palette_at is the file offset of the first palette entry. Each mask
// selects one channel's bits in a 16- or 32-bit pixel and is zero when the file gives no such
// channel.
struct BmpInfo {
  int32_t width, height;
  bool top_down;
  int32_t bits, compression;
  uint32_t header_size, data_offset, colors;
  uint32_t mask[4];  // red, green, blue, alpha
  size_t palette_at;
  int32_t palette_entry;  // 3 (OS/2) or 4 bytes
};

// Only the 'BM' signature and 26 bytes are checked. That covers the 14-byte file header and the
// 12-byte OS/2 info header, so every offset the OS/2 branch of Parse reads is in bounds.
bool Probe(const uint8_t* d, size_t n) { return n >= 26 && d[0] == 'B' && d[1] == 'M'; }

bool Parse(const uint8_t* d, size_t n, BmpInfo* b, std::string* error) {
  if (!Probe(d, n)) return Fail(error, "Not a BMP file.");
  *b = BmpInfo{};
  b->data_offset = Le32(d + 10);
  b->header_size = Le32(d + 14);
  // A 12-byte header is the OS/2 form, with 16-bit width, height and depth and 3-byte palette
  // entries. Its height is unsigned, so top_down stays false.
  if (b->header_size == 12) {
    b->width = int32_t(Le16(d + 18));
    b->height = int32_t(Le16(d + 20));
    b->bits = int32_t(Le16(d + 24));
    b->palette_entry = 3;
  } else if (b->header_size >= 40 && b->header_size <= 256 && n >= 14 + size_t(b->header_size)) {
    b->width = int32_t(Le32(d + 18));
    const int32_t h = int32_t(Le32(d + 22));
    b->top_down = h < 0;
    // A negative height marks top-down rows and its magnitude is the height. INT32_MIN has no
    // positive counterpart and becomes 0.
    b->height = h == INT32_MIN ? 0 : h < 0 ? -h : h;
    b->bits = int32_t(Le16(d + 28));
    b->compression = int32_t(Le32(d + 30));
    b->colors = Le32(d + 46);
    b->palette_entry = 4;
  } else {
    return Fail(error, "Unsupported BMP header.");
  }
  b->palette_at = 14 + size_t(b->header_size);
  // Compression 3 carries three masks at offset 54 and compression 6 carries four, the fourth
  // being alpha.
  if (b->compression == 3 || b->compression == 6) {
    const size_t masks = b->compression == 6 ? 4 : 3;
    if (n < 54 + 4 * masks) return Fail(error, "The BMP file is truncated.");
    for (size_t i = 0; i < masks; ++i) b->mask[i] = Le32(d + 54 + 4 * i);
    if (b->header_size >= 56) b->mask[3] = Le32(d + 66);
    // With a plain 40-byte header the masks follow it, so the palette moves past them: 14 + 40 +
    // 12 = 66 for three masks.
    if (b->header_size == 40) b->palette_at += 4 * masks;
  } else if (b->bits == 16) {
    // Without masks, 16-bit pixels default to 5-5-5 and 32-bit pixels to 8-8-8. Both leave mask[3]
    // zero, so Load gives no alpha channel.
    b->mask[0] = 0x7C00, b->mask[1] = 0x3E0, b->mask[2] = 0x1F;
  } else if (b->bits == 32) {
    b->mask[0] = 0xFF0000, b->mask[1] = 0xFF00, b->mask[2] = 0xFF;
  }
  const bool valid_bits = b->bits == 1 || b->bits == 4 || b->bits == 8 || b->bits == 16 || b->bits == 24 || b->bits == 32;
  const bool valid_compression = b->compression == 0 || (b->compression == 1 && b->bits == 8) ||
                                 (b->compression == 2 && b->bits == 4) ||
                                 ((b->compression == 3 || b->compression == 6) && (b->bits == 16 || b->bits == 32));
  if (!valid_bits || !valid_compression) return Fail(error, "Unsupported BMP depth or compression.");
  // DecodeRle places rows bottom-up only.
  if ((b->compression == 1 || b->compression == 2) && b->top_down) return Fail(error, "Unsupported BMP layout.");
  return ImageSizeAllowed(b->width, b->height, error);
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  BmpInfo b;
  if (!Parse(d, n, &b, error)) return false;
  *h = ImageHeader{b.width, b.height, b.bits, b.compression};
  return true;
}

// Expands a bit-field value to 8 bits.
uint8_t Field(uint32_t v, uint32_t mask) {
  // The shift comes from the mask's lowest set bit. For mask 0x3E0 the shift is 5 and max is 31;
  // field value 31 gives 255 and 16 gives 16*255/31 = 131.
  if (!mask) return 0;
  const int shift = __builtin_ctz(mask);
  const uint32_t max = mask >> shift;
  return uint8_t(uint64_t((v & mask) >> shift) * 255 / max);
}

// Run-length data into an 8-bit index image (rows bottom-up, as the buffer).
bool DecodeRle(const uint8_t* p, const uint8_t* end, ImageBuffer* im, bool four) {
  // Each pair is a count and a value. A nonzero count repeats the value, in RLE4 alternating its
  // high and low nibbles. A zero count is an escape: 0 ends the line, 1 ends the bitmap, 2 moves
  // by a delta, and any other value starts a literal run. put drops pixels outside the image but
  // still advances x.
  int32_t x = 0, y = 0;  // y counts from the bottom
  auto put = [&](uint8_t v) {
    if (x < im->width && y < im->height) im->pixels[size_t(y) * im->stride + x] = v;
    ++x;
  };
  while (end - p >= 2) {
    const uint32_t a = p[0], b = p[1];
    p += 2;
    if (a) {
      for (uint32_t i = 0; i < a; ++i) put(four ? uint8_t(i & 1 ? b & 15 : b >> 4) : uint8_t(b));
    } else if (b == 0) {
      x = 0, ++y;
    } else if (b == 1) {
      return true;
    } else if (b == 2) {
      if (end - p < 2) return false;
      x += p[0], y += p[1];
      p += 2;
    } else {
      // Literal runs are padded to an even byte count. For RLE4 with b = 5, that is 3 bytes read,
      // padded to 4.
      const size_t bytes = four ? (b + 1) / 2 : b;
      const size_t padded = (bytes + 1) & ~size_t(1);
      if (size_t(end - p) < bytes) return false;
      for (uint32_t i = 0; i < b; ++i) put(four ? uint8_t(i & 1 ? p[i / 2] & 15 : p[i / 2] >> 4) : p[i]);
      // The min keeps p from passing end when the last pad byte is missing.
      p += std::min(padded, size_t(end - p));
    }
    if (y >= im->height) return true;
  }
  return true;  // no end-of-bitmap marker: what was there is kept
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  BmpInfo b;
  if (!Parse(d, n, &b, error)) return nullptr;
  if (b.data_offset >= n) return FailNull(error, "The BMP file is truncated.");
  const bool indexed = b.bits <= 8;
  const bool alpha = b.bits == 32 && b.mask[3];
  // Each row is rounded up to 4 bytes. For example, width 10 at 24 bits is 240 bits, which gives
  // (240 + 31) / 32 * 4 = 28 bytes.
  const uint64_t stride = (uint64_t(b.width) * uint64_t(b.bits) + 31) / 32 * 4;
  const uint8_t* data = d + b.data_offset;
  const size_t avail = n - b.data_offset;
  const bool rle = b.compression == 1 || b.compression == 2;
  // The last row needs only its pixel bytes, not its padding.
  if (!rle && avail < stride * uint64_t(b.height - 1) + (uint64_t(b.width) * uint64_t(b.bits) + 7) / 8)
    return FailNull(error, "The BMP file is truncated.");
  ImageBuffer* im = ImageAlloc(b.width, b.height, indexed ? 8 : alpha ? 32 : 24, error);
  if (!im) return nullptr;
  if (indexed) {
    const uint32_t max = 1u << b.bits;
    // A colors value of 0, or one not below 2^bits, means a full palette. The count is then cut to
    // the entries the file actually holds. Entries are stored blue, green, red, so they are
    // swapped into RGB order.
    uint32_t count = b.colors && b.colors < max ? b.colors : max;
    if (b.palette_at < n) count = std::min<uint32_t>(count, uint32_t((n - b.palette_at) / b.palette_entry));
    else count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* c = d + b.palette_at + size_t(i) * b.palette_entry;
      im->palette[3 * i] = c[2], im->palette[3 * i + 1] = c[1], im->palette[3 * i + 2] = c[0];
    }
    // The image's colour count is always 2^bits, even when fewer entries were read.
    im->colors = int32_t(max);
  }
  if (rle) {
    // The result is not checked, so damaged run data still yields whatever was decoded before the
    // damage.
    DecodeRle(data, d + n, im, b.compression == 2);
    return im;
  }
  for (int32_t y = 0; y < b.height; ++y) {
    // File rows run bottom-up unless the height was negative.
    const uint8_t* src = data + size_t(b.top_down ? b.height - 1 - y : y) * stride;
    uint8_t* dst = im->pixels + size_t(y) * im->stride;
    switch (b.bits) {
      case 1:
      case 4:
      case 8:
        UnpackIndices(src, b.width, b.bits, dst);
        break;
      case 16:
        for (int32_t x = 0; x < b.width; ++x) {
          const uint32_t v = Le16(src + 2 * x);
          // Output bytes are blue, green, red, which is the order the 24-bit case copies directly.
          dst[3 * x] = Field(v, b.mask[2]), dst[3 * x + 1] = Field(v, b.mask[1]), dst[3 * x + 2] = Field(v, b.mask[0]);
        }
        break;
      case 24:
        std::memcpy(dst, src, size_t(b.width) * 3);
        break;
      case 32: {
        const int32_t step = alpha ? 4 : 3;
        for (int32_t x = 0; x < b.width; ++x) {
          const uint32_t v = Le32(src + 4 * x);
          uint8_t* o = dst + step * x;
          o[0] = Field(v, b.mask[2]), o[1] = Field(v, b.mask[1]), o[2] = Field(v, b.mask[0]);
          if (alpha) o[3] = Field(v, b.mask[3]);
        }
        break;
      }
    }
  }
  return im;
}

bool Save(const ImageBuffer& im, const ImageSaveOptions&, std::vector<uint8_t>* out, std::string* error) {
  // Any image that is not 8-bit is written at 24 bits. For 32-bit input the fourth byte of each
  // pixel is dropped.
  const int32_t bits = im.bits == 8 ? 8 : 24;
  const uint32_t stride = uint32_t((uint64_t(im.width) * bits + 31) / 32 * 4);
  const uint32_t palette = bits == 8 ? 1024 : 0;
  // 54 is the 14-byte file header plus the 40-byte info header. An 8-bit image adds 256 palette
  // entries of 4 bytes each.
  const uint64_t total = 54 + palette + uint64_t(stride) * im.height;
  if (total > 0x7FFFFFFF) return Fail(error, "The picture is too large for a BMP file.");
  out->clear();
  out->reserve(size_t(total));
  out->push_back('B'), out->push_back('M');
  Put32(out, uint32_t(total)), Put32(out, 0), Put32(out, 54 + palette);
  Put32(out, 40), Put32(out, uint32_t(im.width)), Put32(out, uint32_t(im.height));
  Put16(out, 1), Put16(out, uint32_t(bits)), Put32(out, 0), Put32(out, stride * uint32_t(im.height));
  // 2835 pixels per metre is about 72 dpi. The positive height written above makes the rows
  // bottom-up, matching the buffer.
  Put32(out, 2835), Put32(out, 2835), Put32(out, bits == 8 ? 256 : 0), Put32(out, 0);
  for (uint32_t i = 0; i < palette / 4; ++i) {
    out->push_back(im.palette[3 * i + 2]), out->push_back(im.palette[3 * i + 1]);
    out->push_back(im.palette[3 * i]), out->push_back(0);
  }
  // The row starts zero-filled, so the padding at the end of every row stays zero.
  std::vector<uint8_t> row(stride, 0);
  for (int32_t y = 0; y < im.height; ++y) {
    const uint8_t* src = im.pixels + size_t(y) * im.stride;
    if (bits == 8 || im.bits == 24) {
      std::memcpy(row.data(), src, size_t(im.width) * (bits / 8));
    } else {
      for (int32_t x = 0; x < im.width; ++x) std::memcpy(row.data() + 3 * x, src + 4 * x, 3);
    }
    out->insert(out->end(), row.begin(), row.end());
  }
  return true;
}

}  // namespace

const ImageCodec kBmpCodec = {kImageBmp, "BMP", ".bmp", Probe, Header, Load, Save};

}  // namespace vell
