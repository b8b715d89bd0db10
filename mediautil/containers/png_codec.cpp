// libpng behind a small interface. libpng reports errors through a callback that jumps
// back to the call that started the work; the state the error path frees lives in the
// Source record, which libpng also holds, so it is read from memory after the jump.
#include "mediautil/containers/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "kepmem.h"

namespace vell {

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  char* error;
  size_t error_size;
  uint8_t* buffer;  // kepmalloc: rows being decoded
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

}  // namespace

bool PngDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size) {
  for (int r = 0; r < dst.height; ++r) {
    uint8_t* d = dst.Row(r);
    for (int x = 0; x < dst.width; ++x, d += dst.bytes) {
      d[0] = d[1] = d[2] = 0;
      if (dst.bytes == 4) d[3] = 255;
    }
  }
  Source src{data, size, 0, error, error_size, nullptr};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    SetText(&src, "Out of memory.");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    kepfree(src.buffer);
    return false;
  }
  png_set_read_fn(png, &src, OnRead);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  // A picture far larger than the frame it stands for is damage, not a picture.
  if (width > 2 * png_uint_32(dst.width) + 16 || height > 2 * png_uint_32(dst.height) + 16)
    png_error(png, "The PNG picture is much larger than the frame.");
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (dst.bytes == 4) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  else png_set_strip_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != size_t(width) * size_t(dst.bytes)) png_error(png, "Unexpected PNG row layout.");
  // Interlaced pictures are put together in a whole-picture buffer; others a row at a time.
  const size_t rows = passes > 1 ? height : 1;
  src.buffer = static_cast<uint8_t*>(kepmalloc(uint32_t(row_bytes * rows)));
  if (!src.buffer) png_error(png, "Out of memory.");
  std::memset(src.buffer, 0, row_bytes * rows);
  const size_t copy = size_t(width < png_uint_32(dst.width) ? width : png_uint_32(dst.width)) * size_t(dst.bytes);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      uint8_t* row = src.buffer + (rows > 1 ? row_bytes * y : 0);
      png_read_row(png, row, nullptr);
      if (pass == passes - 1 && y < png_uint_32(dst.height)) std::memcpy(dst.Row(int(y)), row, copy);
    }
  png_destroy_read_struct(&png, &info, nullptr);
  kepfree(src.buffer);
  return true;
}

}  // namespace vell
