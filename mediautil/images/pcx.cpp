// PCX: run-length coded planes: 8-bit indices with the 256-colour palette at the end, 24-bit
// (and 32-bit) pictures as three (four) 8-bit planes, and the older 1, 2 and 4-bit forms
// with the 16-colour header palette; written as 8-bit or 24-bit.
#include <algorithm>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

// Header fields kept for decoding: width and height come from the picture window, `bpp` is bits
// per pixel in each plane, `line_bytes` is the bytes of one plane line, and `encoding` is 1 for
// run-length coded data.
struct PcxInfo {
  int32_t width, height, bpp, planes;
  uint32_t line_bytes, encoding;
};

// Accepts only a full 128-byte header with marker 0x0A, version 0 to 5 and encoding 0 or 1, and
// only these layouts: single-plane 1, 2, 4 or 8 bits, 1-bit with 2 to 4 planes, or 8-bit with 3 or
// 4 planes.
bool ParseInfo(const uint8_t* d, size_t n, PcxInfo* p) {
  if (n < 128 || d[0] != 0x0A || d[1] > 5 || d[2] > 1) return false;
  const int32_t xmin = int32_t(Le16(d + 4)), ymin = int32_t(Le16(d + 6));
  const int32_t xmax = int32_t(Le16(d + 8)), ymax = int32_t(Le16(d + 10));
  *p = PcxInfo{xmax - xmin + 1, ymax - ymin + 1, d[3], d[65], Le16(d + 66), d[2]};
  const bool packed = p->planes == 1 && (p->bpp == 1 || p->bpp == 2 || p->bpp == 4 || p->bpp == 8);
  const bool planar = p->bpp == 1 && (p->planes == 2 || p->planes == 3 || p->planes == 4);
  const bool colour = p->bpp == 8 && (p->planes == 3 || p->planes == 4);
  // Each plane line must hold the pixels' bits, counted in 64 bits; for example, width 10 at 4
  // bits needs 40 bits, so line_bytes must be at least 5.
  return (packed || planar || colour) && p->width > 0 && p->height > 0 &&
         uint64_t(p->line_bytes) * 8 >= uint64_t(p->width) * uint64_t(p->bpp);
}

bool Probe(const uint8_t* d, size_t n) {
  PcxInfo p;
  return ParseInfo(d, n, &p);
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  PcxInfo p;
  if (!ParseInfo(d, n, &p)) return Fail(error, "Not a PCX file.");
  *h = ImageHeader{p.width, p.height, p.bpp * p.planes, 0};
  return ImageSizeAllowed(p.width, p.height, error);
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  ImageHeader h;
  if (!Header(d, n, &h, error)) return nullptr;
  PcxInfo p;
  // Header has already checked the data, so this second parse cannot fail; it only recovers the
  // fields that Header does not return.
  ParseInfo(d, n, &p);
  const bool colour = p.bpp == 8 && p.planes >= 3;
  // A 256-colour palette, when present, is the last 769 bytes: 0x0C and 256 x R, G, B.
  const bool vga_palette = p.bpp == 8 && p.planes == 1 && n >= 128 + 769 && d[n - 769] == 0x0C;
  // Pixel data stops before the trailing palette, so the decoder never reads palette bytes as
  // pixels.
  const size_t data_end = vga_palette ? n - 769 : n;
  const uint64_t scan = uint64_t(p.line_bytes) * uint64_t(p.planes);
  const uint64_t total = scan * uint64_t(p.height);
  // Uncompressed data must hold every line in full; run-length data can expand, so it only goes
  // through the PlausibleRle check against the expected total.
  if (p.encoding ? !PlausibleRle(data_end - 128, total, 32) : data_end - 128 < total)
    return FailNull(error, "The PCX file is truncated.");
  ImageBuffer* im = ImageAlloc(p.width, p.height, colour ? (p.planes == 4 ? 32 : 24) : 8, error);
  if (!im) return nullptr;
  if (p.bpp == 8 && p.planes == 1) {
    if (vga_palette)
      std::memcpy(im->palette, d + n - 768, 768), im->colors = 256;
    else
      ImageGreyPalette(im, 256);
  } else if (!colour) {
    // Every other indexed form takes the 16-entry palette stored in header bytes 16 to 63.
    std::memcpy(im->palette, d + 16, 48);
    im->colors = 16;
    // When entries 0 and 1 are equal, a 1-bit picture would show one colour, so black and white
    // are used instead.
    if (p.bpp * p.planes == 1 && !std::memcmp(d + 16, d + 19, 3)) {  // an empty palette: black and white
      im->palette[0] = im->palette[1] = im->palette[2] = 0;
      im->palette[3] = im->palette[4] = im->palette[5] = 255;
    }
  }
  std::vector<uint8_t> line(static_cast<size_t>(scan));
  const uint8_t* s = d + 128;
  const uint8_t* end = d + data_end;
  // A run may be longer than what is left of a line, and the rest carries into the next line; for
  // example, with scan 4, 3 bytes filled and a run of 10, 1 byte goes here and 9 stay pending.
  uint32_t pending = 0;  // bytes left of a run that crosses the line end
  uint8_t pending_value = 0;
  for (int32_t y = 0; y < p.height; ++y) {
    size_t filled = 0;
    while (filled < scan) {
      if (pending) {
        const size_t k = std::min<size_t>(pending, scan - filled);
        std::memset(line.data() + filled, pending_value, k);
        filled += k, pending -= uint32_t(k);
        continue;
      }
      if (s >= end) {
        ImageFree(im);
        return FailNull(error, "The PCX file is truncated.");
      }
      const uint8_t b = *s++;
      // In coded data a byte of 0xC0 or more gives a run of its low 6 bits of the next byte, and a
      // count of 0 adds nothing; in uncompressed data every byte is literal.
      if (p.encoding && b >= 0xC0) {
        if (s >= end) {
          ImageFree(im);
          return FailNull(error, "The PCX file is truncated.");
        }
        pending = b & 0x3F;
        pending_value = *s++;
      } else {
        line[filled++] = b;
      }
    }
    uint8_t* dst = ImageRowTop(im, y);
    if (colour) {
      const int step = p.planes == 4 ? 4 : 3;
      for (int32_t x = 0; x < p.width; ++x) {
        uint8_t* o = dst + size_t(step) * x;
        // The planes lie one after another, line_bytes apart, as red, green, blue (and a fourth
        // plane); the buffer takes them as B, G, R, then the fourth plane.
        o[2] = line[x], o[1] = line[p.line_bytes + x], o[0] = line[2 * p.line_bytes + x];
        if (step == 4) o[3] = line[3 * p.line_bytes + x];
      }
    } else if (p.planes == 1) {
      UnpackIndices(line.data(), p.width, p.bpp, dst);
    } else {
      // Bit x of plane k becomes bit k of the index; for example, with 4 planes, x = 9 reads byte
      // 1 of each plane at bit position 6.
      for (int32_t x = 0; x < p.width; ++x) {
        uint32_t v = 0;
        for (int32_t k = 0; k < p.planes; ++k) v |= uint32_t(line[k * p.line_bytes + x / 8] >> (7 - x % 8) & 1) << k;
        dst[x] = uint8_t(v);
      }
    }
  }
  return im;
}

// One plane line run-length coded.
void EncodeLine(const uint8_t* p, uint32_t n, std::vector<uint8_t>* out) {
  uint32_t i = 0;
  while (i < n) {
    uint32_t run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) ++run;
    // Runs are capped at 63 because the count has 6 bits, and a single byte of 0xC0 or more must
    // be written as a run of 1 so it is not read as a count; for example, a lone 0xD0 becomes C1
    // D0.
    if (run > 1 || p[i] >= 0xC0) out->push_back(uint8_t(0xC0 | run));
    out->push_back(p[i]);
    i += run;
  }
}

// Writes version 5, run-length coded, 8 bits per plane: 8-bit buffers as one plane with the
// 256-colour palette, and any other buffer as three planes, so a fourth byte is not written.
bool Save(const ImageBuffer& im, const ImageSaveOptions&, std::vector<uint8_t>* out, std::string* error) {
  if (im.width > 65535 || im.height > 65535) return Fail(error, "The picture is too large for a PCX file.");
  const bool colour = im.bits != 8;
  // Lines are padded to an even byte count, so width 5 gives 6; the padding bytes stay 0 because
  // only the first `width` bytes of `plane` are ever written.
  const uint32_t line_bytes = uint32_t(im.width + 1) & ~1u;
  out->assign(128, 0);
  uint8_t* h = out->data();
  h[0] = 0x0A, h[1] = 5, h[2] = 1, h[3] = 8;
  // xmin and ymin stay 0 from the zeroed header, so the maximum coordinates are the size minus 1.
  h[8] = uint8_t(im.width - 1), h[9] = uint8_t((im.width - 1) >> 8);
  h[10] = uint8_t(im.height - 1), h[11] = uint8_t((im.height - 1) >> 8);
  h[12] = 72, h[14] = 72;
  h[65] = colour ? 3 : 1;
  h[66] = uint8_t(line_bytes), h[67] = uint8_t(line_bytes >> 8);
  h[68] = 1;
  std::vector<uint8_t> plane(line_bytes, 0);
  for (int32_t y = 0; y < im.height; ++y) {
    const uint8_t* row = ImageRowTop(&im, y);
    if (!colour) {
      std::memcpy(plane.data(), row, size_t(im.width));
      EncodeLine(plane.data(), line_bytes, out);
      continue;
    }
    const int step = im.bits / 8;
    // Pixels are stored B, G, R, so c = 2 picks red first.
    for (int c = 2; c >= 0; --c) {  // red, green, blue planes
      for (int32_t x = 0; x < im.width; ++x) plane[size_t(x)] = row[size_t(step) * x + size_t(c)];
      EncodeLine(plane.data(), line_bytes, out);
    }
  }
  if (!colour) {
    // The 0x0C marker and 768 palette bytes at the very end match what Load looks for at n - 769.
    out->push_back(0x0C);
    out->insert(out->end(), im.palette, im.palette + 768);
  }
  return true;
}

}  // namespace

const ImageCodec kPcxCodec = {kImagePcx, "PCX", ".pcx", Probe, Header, Load, Save};

}  // namespace vell
