// PNG through libpng (see png.h), and the still-image codec on top of it: palette pictures
// (their transparency dropped) and grey ones without transparency load as 8-bit indices
// (grey through a grey palette), colour as 24-bit, other pictures with alpha or
// transparency as 32-bit; 16-bit samples are reduced to 8.
//
// libpng reports errors through a callback that jumps back to the call that started the
// work; the state the error path frees lives in the Source record, which libpng also holds,
// so it is read from memory after the jump.
#include "mediautil/images/png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "kepmem.h"
#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

// The most memory libpng may take for one ancillary chunk (text, colour profile): far more
// than any real one needs.
constexpr png_alloc_size_t kMaxChunkMemory = 8u << 20;

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  char* error;
  size_t error_size;
  uint8_t* buffer;  // kepmalloc: rows being decoded when they cannot go straight to the target
};

void SetText(Source* s, const char* text) {
  if (s->error && s->error_size) std::snprintf(s->error, s->error_size, "%s", text);
}

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  SetText(static_cast<Source*>(png_get_error_ptr(png)), message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (n > s->size - s->pos) png_error(png, "The PNG picture is cut short.");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

bool Probe(const uint8_t* d, size_t n) { return n >= 8 && !png_sig_cmp(d, 0, 8); }

// Reads the header into `info` and, when `dst` is not null, decodes the picture into it.
bool Run(const uint8_t* data, size_t size, PngInfo* info, const PixelTarget* dst, uint8_t* palette, int* colors,
         char* error, size_t error_size) {
  Source src{data, size, 0, error, error_size, nullptr};
  if (!Probe(data, size)) {
    SetText(&src, "Not a PNG picture.");
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, OnError, OnWarning);
  png_infop pinfo = png ? png_create_info_struct(png) : nullptr;
  if (!png || !pinfo) {
    png_destroy_read_struct(&png, &pinfo, nullptr);
    SetText(&src, "Out of memory.");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &pinfo, nullptr);
    kepfree(src.buffer);
    return false;
  }
  png_set_read_fn(png, &src, OnRead);
  png_set_user_limits(png, kImageMaxSide, kImageMaxSide);
  png_set_chunk_malloc_max(png, kMaxChunkMemory);
  png_read_info(png, pinfo);
  png_uint_32 width, height;
  int depth, type;
  png_get_IHDR(png, pinfo, &width, &height, &depth, &type, nullptr, nullptr, nullptr);
  const bool grey = !(type & PNG_COLOR_MASK_COLOR);
  const bool transparency = png_get_valid(png, pinfo, PNG_INFO_tRNS);
  info->width = int(width);
  info->height = int(height);
  info->bits = depth * png_get_channels(png, pinfo);
  info->alpha = (type & PNG_COLOR_MASK_ALPHA) || transparency;
  info->indexed = !(type & PNG_COLOR_MASK_ALPHA) && (type == PNG_COLOR_TYPE_PALETTE || (grey && !transparency));
  if (uint64_t(width) * height > kImageMaxPixels) png_error(png, "The PNG picture is too large.");
  if (!dst) {
    png_destroy_read_struct(&png, &pinfo, nullptr);
    return true;
  }
  if (PictureFarLargerThan(width, height, *dst))
    png_error(png, "The PNG picture is much larger than the frame.");
  if (dst->bytes == 1) {
    if (!info->indexed) png_error(png, "The PNG picture has no palette form.");
    png_set_strip_16(png);
    png_set_packing(png);
    int count = 0;
    if (grey) {
      count = 1 << std::min(depth, 8);
      if (palette) GreyRamp(palette, count);
    } else {
      png_colorp entries = nullptr;
      png_get_PLTE(png, pinfo, &entries, &count);
      count = std::min(count, 256);
      for (int i = 0; palette && i < count; ++i)
        palette[3 * i] = entries[i].red, palette[3 * i + 1] = entries[i].green, palette[3 * i + 2] = entries[i].blue;
    }
    if (colors) *colors = count;
  } else {
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    if (dst->bytes == 4)
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    else
      png_set_strip_alpha(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, pinfo);
  const size_t row_bytes = png_get_rowbytes(png, pinfo);
  if (row_bytes != size_t(width) * size_t(dst->bytes)) png_error(png, "Unexpected PNG row layout.");
  // A picture of the target's size is decoded straight into it (the passes of an interlaced
  // one meet there); others go through a row, or for interlaced pictures a whole picture.
  const bool direct = width == png_uint_32(dst->width) && height == png_uint_32(dst->height);
  const size_t rows = direct ? 0 : passes > 1 ? height : 1;
  if (rows) {
    const uint64_t bytes = uint64_t(row_bytes) * rows;
    src.buffer = bytes < 0xFFFFFFF0u ? static_cast<uint8_t*>(kepmalloc(uint32_t(bytes))) : nullptr;
    if (!src.buffer) png_error(png, "Out of memory.");
    std::memset(src.buffer, 0, size_t(bytes));
  }
  const size_t copy = size_t(std::min(width, png_uint_32(dst->width))) * size_t(dst->bytes);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      uint8_t* row = direct ? dst->Row(int(y)) : src.buffer + (rows > 1 ? row_bytes * y : 0);
      png_read_row(png, row, nullptr);
      if (!direct && pass == passes - 1 && y < png_uint_32(dst->height)) std::memcpy(dst->Row(int(y)), row, copy);
    }
  png_destroy_read_struct(&png, &pinfo, nullptr);
  kepfree(src.buffer);
  return true;
}

}  // namespace

bool PngReadInfo(const uint8_t* data, size_t size, PngInfo* info, char* error, size_t error_size) {
  return Run(data, size, info, nullptr, nullptr, nullptr, error, error_size);
}

bool PngDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size,
               uint8_t* palette, int* colors) {
  PixelTargetClear(dst);
  PngInfo info;
  return Run(data, size, &info, &dst, palette, colors, error, error_size);
}

// ---- the still-image codec ----

namespace {

using namespace imgutil;

bool LibraryFail(std::string* error, const char* text) {
  if (error) *error = std::string("PNG error: ") + text;
  return false;
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  if (!Probe(d, n)) return Fail(error, "Not a PNG file.");
  PngInfo info;
  char text[200];
  if (!PngReadInfo(d, n, &info, text, sizeof text)) return LibraryFail(error, text);
  *h = ImageHeader{info.width, info.height, info.bits, 0};
  return true;
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  if (!Probe(d, n)) return FailNull(error, "Not a PNG file.");
  PngInfo info;
  char text[200];
  if (!PngReadInfo(d, n, &info, text, sizeof text)) return LibraryFail(error, text), nullptr;
  ImageBuffer* im = ImageAlloc(info.width, info.height, info.indexed ? 8 : info.alpha ? 32 : 24, error);
  if (!im) return nullptr;
  if (!PngDecode(d, n, ImageTarget(im), text, sizeof text, im->palette, &im->colors)) {
    ImageFree(im);
    return LibraryFail(error, text), nullptr;
  }
  return im;
}

struct Sink {
  std::vector<uint8_t>* out;
  char text[200];
};

[[noreturn]] void OnWriteError(png_structp png, png_const_charp message) {
  std::snprintf(static_cast<Sink*>(png_get_error_ptr(png))->text, sizeof(Sink::text), "%s", message);
  png_longjmp(png, 1);
}

void WriteData(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + n);
}

void Flush(png_structp) {}

bool Encode(const ImageBuffer& im, Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, OnWriteError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::strcpy(sink->text, "Out of memory.");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, WriteData, Flush);
  const int type = im.bits == 8 ? PNG_COLOR_TYPE_PALETTE : im.bits == 32 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, png_uint_32(im.width), png_uint_32(im.height), 8, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (im.bits == 8) {
    png_color pal[256];
    for (int i = 0; i < 256; ++i) pal[i] = png_color{im.palette[3 * i], im.palette[3 * i + 1], im.palette[3 * i + 2]};
    png_set_PLTE(png, info, pal, 256);
  }
  png_write_info(png, info);
  if (im.bits != 8) png_set_bgr(png);
  for (int32_t y = 0; y < im.height; ++y) png_write_row(png, ImageRowTop(&im, y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool Save(const ImageBuffer& im, const ImageSaveOptions&, std::vector<uint8_t>* out, std::string* error) {
  Sink sink{out, ""};
  out->clear();
  return Encode(im, &sink) || LibraryFail(error, sink.text);
}

}  // namespace

const ImageCodec kPngCodec = {kImagePng, "PNG", ".png", Probe, Header, Load, Save};

}  // namespace vell
