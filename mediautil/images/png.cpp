// PNG through libpng, from and to memory. Palette and grey pictures of up to 8 bits load
// as 8-bit indices (grey through a grey palette), colour as 24-bit, and pictures with
// alpha as 32-bit; 16-bit samples are reduced to 8. libpng's errors come back through
// its jump buffer; the functions that set it keep no objects with destructors alive.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

struct Source {
  const uint8_t* data;
  size_t size, at;
};

struct Errors {
  char text[160];
};

void ReadData(png_structp png, png_bytep out, png_size_t n) {
  Source* s = static_cast<Source*>(png_get_io_ptr(png));
  if (s->size - s->at < n) png_error(png, "The PNG file is truncated.");
  std::memcpy(out, s->data + s->at, n);
  s->at += n;
}

void OnError(png_structp png, png_const_charp msg) {
  Errors* e = static_cast<Errors*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "PNG error: %s", msg);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

bool Probe(const uint8_t* d, size_t n) { return n >= 8 && !png_sig_cmp(d, 0, 8); }

// Reads the header (and, when `out` is not null, the picture) of a PNG in memory.
bool Decode(const uint8_t* d, size_t n, ImageHeader* header, ImageBuffer** out, Errors* err) {
  std::strcpy(err->text, "Not a PNG file.");
  if (!Probe(d, n)) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::strcpy(err->text, "Out of memory.");
    return false;
  }
  Source src{d, n, 0};
  ImageBuffer* volatile im = nullptr;
  png_bytep* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    ImageFree(im);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, ReadData);
  png_set_user_limits(png, kImageMaxSide, kImageMaxSide);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  png_uint_32 w, h;
  int depth, type;
  png_get_IHDR(png, info, &w, &h, &depth, &type, nullptr, nullptr, nullptr);
  const int channels = png_get_channels(png, info);
  *header = ImageHeader{int32_t(w), int32_t(h), depth * channels, 0};
  if (uint64_t(w) * h > kImageMaxPixels) {
    std::strcpy(err->text, "The picture is too large.");
    png_longjmp(png, 1);
  }
  if (!out) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  const bool grey = !(type & PNG_COLOR_MASK_COLOR);
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || (type != PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS));
  const bool indexed = (type == PNG_COLOR_TYPE_PALETTE || grey) && !alpha;
  if (depth == 16) png_set_strip_16(png);
  if (depth < 8) png_set_packing(png);
  if (alpha) {
    png_set_tRNS_to_alpha(png);
    if (grey) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  } else if (!indexed) {
    png_set_bgr(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  im = ImageAlloc(int32_t(w), int32_t(h), indexed ? 8 : alpha ? 32 : 24);
  if (!im) {
    std::strcpy(err->text, "Out of memory.");
    png_longjmp(png, 1);
  }
  if (indexed && grey) {
    // Grey of 1, 2 or 4 bits keeps its values (0..2^depth-1): a ramp of that many greys.
    ImageGreyPalette(im, 1 << std::min(depth, 8));
  } else if (indexed) {
    png_colorp pal = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &pal, &count);
    for (int i = 0; i < count && i < 256; ++i) {
      im->palette[3 * i] = pal[i].red, im->palette[3 * i + 1] = pal[i].green, im->palette[3 * i + 2] = pal[i].blue;
    }
    im->colors = count;
  }
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
  if (!rows) {
    std::strcpy(err->text, "Out of memory.");
    png_longjmp(png, 1);
  }
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = ImageRowTop(im, int32_t(y));
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  std::free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  *out = im;
  return true;
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  Errors err;
  if (Decode(d, n, h, nullptr, &err)) return true;
  return Fail(error, err.text);
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  Errors err;
  ImageHeader h;
  ImageBuffer* im = nullptr;
  if (!Decode(d, n, &h, &im, &err)) Fail(error, err.text);
  return im;
}

void WriteData(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void Flush(png_structp) {}

bool Encode(const ImageBuffer& im, std::vector<uint8_t>* out, Errors* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::strcpy(err->text, "Out of memory.");
    return false;
  }
  png_bytep* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    std::free(rows);
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, WriteData, Flush);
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
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * size_t(im.height)));
  if (!rows) {
    std::strcpy(err->text, "Out of memory.");
    png_longjmp(png, 1);
  }
  for (int32_t y = 0; y < im.height; ++y) rows[y] = ImageRowTop(&im, y);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  std::free(rows);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool Save(const ImageBuffer& im, const ImageSaveOptions&, std::vector<uint8_t>* out, std::string* error) {
  Errors err;
  out->clear();
  if (Encode(im, out, &err)) return true;
  return Fail(error, err.text);
}

}  // namespace

const ImageCodec kPngCodec = {kImagePng, "PNG", ".png", Probe, Header, Load, Save};

}  // namespace vell
