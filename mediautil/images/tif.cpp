// TIF through libtiff over memory. The header gives the size, bits and compression code;
// LZW-compressed files are refused. Palette, grey and bilevel pictures of up to 8 bits in
// strips load as 8-bit indices; everything else loads through libtiff's RGBA reader as
// 24-bit (32-bit with an alpha channel). Saving writes 8-bit palette or 24-bit RGB strips,
// deflate-compressed when asked.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

// The memory file that libtiff reads or writes.
struct MemFile {
  // For reading, data points at the caller's bytes and out is null; for writing it is the other
  // way round, and MemRead and MemWrite return 0 when their own pointer is null.
  const uint8_t* data;          // reading
  std::vector<uint8_t>* out;    // writing
  // When reading, size is the input length; when writing, it is the furthest byte written so far.
  // at is the current position, and a seek may move it past size.
  uint64_t size, at;
};

// Copies up to n bytes from the current position and advances it, returning 0 at or past the end.
// Example: with size 100, at 90 and n 32, it copies 10 bytes and leaves at at 100.
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  MemFile* m = static_cast<MemFile*>(h);
  if (!m->data || n < 0 || m->at >= m->size) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), m->size - m->at);
  std::memcpy(buf, m->data + m->at, size_t(k));
  m->at += k;
  return tmsize_t(k);
}

tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  MemFile* m = static_cast<MemFile*>(h);
  if (!m->out || n < 0) return 0;
  // Grows the vector whenever a write reaches past its end, so libtiff can seek back to patch
  // earlier bytes. After a seek forward, resize fills the gap with zeros.
  if (m->at + uint64_t(n) > m->out->size()) m->out->resize(size_t(m->at + uint64_t(n)));
  std::memcpy(m->out->data() + m->at, buf, size_t(n));
  m->at += uint64_t(n);
  // Keeping the furthest written offset lets SEEK_END and MemSize see the whole file even after
  // libtiff has seeked back.
  m->size = std::max<uint64_t>(m->size, m->at);
  return n;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  MemFile* m = static_cast<MemFile*>(h);
  // Any whence other than SEEK_CUR or SEEK_END is treated as SEEK_SET, so the offset counts from
  // 0.
  const uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  m->at = base + off;
  return m->at;
}

int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->size; }
// Returning 0 reports that mapping is unavailable, so reads go through MemRead.
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// libtiff reports through process-wide handlers: they keep the last error of this thread.
thread_local char t_error[200];

// The message is formatted into a smaller buffer first so that the prefixed text fits t_error;
// longer messages are cut short. The module name is not used.
void OnError(const char* module, const char* fmt, va_list ap) {
  char msg[160];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  std::snprintf(t_error, sizeof t_error, "TIF error: %s", msg);
}

// Warnings are discarded so they never overwrite the last error kept in t_error.
void OnWarning(const char*, const char*, va_list) {}

TIFF* OpenMem(MemFile* m, const char* mode) {
  // The static initialiser installs the handlers once per process, on the first open from any
  // thread.
  static const bool installed = [] {
    TIFFSetErrorHandler(OnError);
    TIFFSetWarningHandler(OnWarning);
    return true;
  }();
  (void)installed;
  // Clearing the error before each open means that any text found in t_error afterwards came from
  // this file.
  t_error[0] = 0;
  // The name "memory" only appears in libtiff's own messages.
  return TIFFClientOpen("memory", mode, m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

bool Probe(const uint8_t* d, size_t n) {
  // Accepts version 42 (classic) or 43 (BigTIFF) in either byte order. Only four bytes are
  // checked, although eight must be present.
  return n >= 8 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                    (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43)));
}

struct TifInfo {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, compression = 1, photometric = 0, planar = 1, extra = 0;
};

TifInfo ReadInfo(TIFF* t) {
  TifInfo i;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &i.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &i.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &i.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &i.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &i.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &i.planar);
  // When the photometric tag is absent, three or more samples count as RGB (2) and fewer as
  // min-is-black (1).
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &i.photometric)) i.photometric = i.samples >= 3 ? 2 : 1;
  uint16_t* kinds = nullptr;
  // The extra-samples tag gives a count and an array of kinds. Only the count is kept, so LoadRgba
  // treats any extra sample as alpha.
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &i.extra, &kinds);
  return i;
}

bool CheckInfo(const TifInfo& i, std::string* error) {
  // LZW is checked before the size, so an oversized LZW file reports the compression.
  if (i.compression == COMPRESSION_LZW) return Fail(error, "LZW-compressed TIF files are not supported.");
  return ImageSizeAllowed(i.width, i.height, error);
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  if (!Probe(d, n)) return Fail(error, "Not a TIF file.");
  MemFile m{d, nullptr, n, 0};
  TIFF* t = OpenMem(&m, "rm");
  if (!t) return Fail(error, t_error[0] ? t_error : "Not a TIF file.");
  const TifInfo i = ReadInfo(t);
  // The header stores width and height clamped to INT32_MAX, and bits as bits per sample times
  // samples (8 × 3 = 24 for RGB). The size check below uses the unclamped values.
  TIFFClose(t);
  *h = ImageHeader{int32_t(std::min<uint32_t>(i.width, INT32_MAX)), int32_t(std::min<uint32_t>(i.height, INT32_MAX)),
                   i.bits * i.samples, i.compression};
  // The header of an LZW file still reads (its compression code tells the caller why it is
  // not loaded).
  return ImageSizeAllowed(i.width, i.height, error);
}

ImageBuffer* LoadIndexed(TIFF* t, const TifInfo& i, std::string* error) {
  ImageBuffer* im = ImageAlloc(int32_t(i.width), int32_t(i.height), 8, error);
  if (!im) return nullptr;
  // Load sends only power-of-two depths up to 8 here, so levels is 2, 4, 16 or 256 entries (bits
  // 1, 2, 4 or 8).
  const uint32_t levels = 1u << i.bits;
  if (i.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r, *g, *b;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) {
      ImageFree(im);
      return FailNull(error, "The TIF palette is missing.");
    }
    // Colour maps hold 16-bit values; some writers store 8-bit ones.
    bool eight = true;
    // The palette counts as 8-bit only if every entry of all three channels is below 256. A single
    // larger value shifts every entry down by 8 bits, so 0xFF00 becomes 0xFF.
    for (uint32_t k = 0; k < levels; ++k) eight = eight && r[k] < 256 && g[k] < 256 && b[k] < 256;
    for (uint32_t k = 0; k < levels; ++k) {
      im->palette[3 * k] = uint8_t(eight ? r[k] : r[k] >> 8);
      im->palette[3 * k + 1] = uint8_t(eight ? g[k] : g[k] >> 8);
      im->palette[3 * k + 2] = uint8_t(eight ? b[k] : b[k] >> 8);
    }
    im->colors = int32_t(levels);
  } else {
    // Grey pictures get a ramp of levels entries. Min-is-white is passed to UnpackIndices as a
    // flag instead of being built into the palette.
    ImageGreyPalette(im, int32_t(levels));
  }
  std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)) + 1);
  for (uint32_t y = 0; y < i.height; ++y) {
    // A negative return marks a failed row. The buffer is freed, and the libtiff message is used
    // when one was recorded.
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
      ImageFree(im);
      return FailNull(error, t_error[0] ? t_error : "Error reading the TIF file.");
    }
    UnpackIndices(line.data(), int32_t(i.width), i.bits, ImageRowTop(im, int32_t(y)), i.photometric == PHOTOMETRIC_MINISWHITE);
  }
  return im;
}

ImageBuffer* LoadRgba(TIFF* t, const TifInfo& i, std::string* error) {
  // Alpha is kept only when an extra sample exists and there are at least four samples. A
  // grey-plus-alpha file (2 samples) therefore loads as 24-bit.
  const bool alpha = i.extra > 0 && i.samples >= 4;
  ImageBuffer* im = ImageAlloc(int32_t(i.width), int32_t(i.height), alpha ? 32 : 24, error);
  if (!im) return nullptr;
  std::vector<uint32_t> rgba;
  // The size_t cast makes the product 64-bit; the dimensions have already passed ImageSizeAllowed.
  rgba.resize(size_t(i.width) * i.height);
  // Bottom-left orientation gives the rows bottom-up, as the buffer keeps them.
  if (!TIFFReadRGBAImageOriented(t, i.width, i.height, rgba.data(), ORIENTATION_BOTLEFT, 0)) {
    ImageFree(im);
    return FailNull(error, t_error[0] ? t_error : "Error reading the TIF file.");
  }
  const int step = alpha ? 4 : 3;
  for (uint32_t y = 0; y < i.height; ++y) {
    uint8_t* dst = im->pixels + size_t(y) * im->stride;
    const uint32_t* src = rgba.data() + size_t(y) * i.width;
    for (uint32_t x = 0; x < i.width; ++x) {
      const uint32_t p = src[x];
      uint8_t* o = dst + size_t(step) * x;
      // The TIFFGet macros unpack libtiff's packed 32-bit pixels; the buffer stores channels in
      // blue, green, red (then alpha) order.
      o[0] = uint8_t(TIFFGetB(p)), o[1] = uint8_t(TIFFGetG(p)), o[2] = uint8_t(TIFFGetR(p));
      if (alpha) o[3] = uint8_t(TIFFGetA(p));
    }
  }
  return im;
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  if (!Probe(d, n)) return FailNull(error, "Not a TIF file.");
  MemFile m{d, nullptr, n, 0};
  TIFF* t = OpenMem(&m, "rm");
  if (!t) return FailNull(error, t_error[0] ? t_error : "Not a TIF file.");
  const TifInfo i = ReadInfo(t);
  ImageBuffer* im = nullptr;
  if (CheckInfo(i, error)) {
    // The bit test admits only powers of two, so a 6- or 12-bit grey file takes the RGBA path, as
    // do tiled and multi-sample files.
    const bool indexed = i.samples == 1 && i.bits <= 8 && (i.bits & (i.bits - 1)) == 0 && !TIFFIsTiled(t) &&
                         (i.photometric == PHOTOMETRIC_PALETTE || i.photometric == PHOTOMETRIC_MINISBLACK ||
                          i.photometric == PHOTOMETRIC_MINISWHITE);
    im = indexed ? LoadIndexed(t, i, error) : LoadRgba(t, i, error);
  }
  // Runs on both paths; on failure the loaders have already freed their buffer and return null.
  TIFFClose(t);
  return im;
}

bool Save(const ImageBuffer& im, const ImageSaveOptions& o, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  // Writing starts from an empty vector at offset 0; data is null, so MemRead returns nothing.
  MemFile m{nullptr, out, 0, 0};
  TIFF* t = OpenMem(&m, "w");
  if (!t) return Fail(error, "Error creating the TIF file.");
  // Only 8-bit buffers are written as palette images; every other depth is converted through
  // PixelBgra to 24-bit RGB.
  const bool indexed = im.bits == 8;
  const uint16_t samples = indexed ? 1 : 3;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(im.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(im.height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(indexed ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB));
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(o.compress ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE));
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  // Passing 0 lets libtiff choose the number of rows per strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  std::vector<uint16_t> map(3 * 256);
  if (indexed) {
    for (int k = 0; k < 256; ++k)
      for (int c = 0; c < 3; ++c) map[size_t(c * 256 + k)] = uint16_t(im.palette[3 * k + c] * 257);
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
  }
  std::vector<uint8_t> line(size_t(im.width) * samples);
  bool ok = true;
  for (int32_t y = 0; y < im.height && ok; ++y) {
    const uint8_t* row = ImageRowTop(&im, y);
    if (indexed) {
      std::memcpy(line.data(), row, size_t(im.width));
    } else {
      for (int32_t x = 0; x < im.width; ++x) {
        uint8_t bgra[4];
        PixelBgra(im, row, x, bgra);
        // Channels are swapped from the buffer's blue-green-red order into the file's
        // red-green-blue order.
        line[3 * size_t(x)] = bgra[2], line[3 * size_t(x) + 1] = bgra[1], line[3 * size_t(x) + 2] = bgra[0];
      }
    }
    ok = TIFFWriteScanline(t, line.data(), uint32_t(y), 0) >= 0;
  }
  // The directory is written even after a failed row; the result succeeds only if every row and
  // the directory succeeded.
  ok = TIFFWriteDirectory(t) && ok;
  TIFFClose(t);
  // Fail is reached only when ok is false, and it supplies libtiff's message if one was recorded.
  return ok || Fail(error, t_error[0] ? t_error : "Error writing the TIF file.");
}

}  // namespace

const ImageCodec kTifCodec = {kImageTif, "TIF", ".tif", Probe, Header, Load, Save};

}  // namespace vell
