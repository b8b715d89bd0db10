// libjpeg-turbo behind a small interface. The library reports errors through a callback
// that must not return; it jumps back to the call that started the work, which then frees
// the library's state. Only plain C data lives between setjmp and longjmp.
#include "mediautil/containers/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace vell {

namespace {

// Largest picture side and pixel count accepted from a stream, and the most scans a
// progressive stream may have (a stream of thousands of tiny scans costs a lot of time
// and holds no picture of interest).
constexpr JDIMENSION kMaxSide = 16384;
constexpr uint64_t kMaxPixels = 8192ull * 8192ull;
constexpr int kMaxScans = 256;

struct ErrorTrap {
  jpeg_error_mgr manager;  // first: the library sees a jpeg_error_mgr*
  jpeg_progress_mgr progress;
  jmp_buf jump;
  char* text;
  size_t text_size;
};

void SetText(ErrorTrap* trap, const char* text) {
  if (trap->text && trap->text_size) std::snprintf(trap->text, trap->text_size, "%s", text);
}

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  SetText(trap, message);
  std::longjmp(trap->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings (damaged data the library works around)

void OnProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    SetText(trap, "The JPEG picture has too many scans.");
    std::longjmp(trap->jump, 1);
  }
}

// Points the library's error manager at the trap; errors land in `text`.
jpeg_error_mgr* Arm(ErrorTrap* trap, char* text, size_t text_size) {
  jpeg_error_mgr* manager = jpeg_std_error(&trap->manager);
  trap->manager.error_exit = OnError;
  trap->manager.emit_message = OnMessage;
  trap->progress.progress_monitor = OnProgress;
  trap->text = text;
  trap->text_size = text_size;
  return manager;
}

void FillBlack(const PixelTarget& dst, int first_row, int row_step) {
  for (int r = first_row; r < dst.height; r += row_step) {
    uint8_t* d = dst.Row(r);
    for (int x = 0; x < dst.width; ++x, d += dst.bytes) {
      d[0] = d[1] = d[2] = 0;
      if (dst.bytes == 4) d[3] = 255;
    }
  }
}

// Decodes one JPEG image into rows first_row, first_row + row_step, ... of dst. Returns
// the bytes the image took (through its end marker), or 0 on failure.
size_t DecodeOne(const uint8_t* data, size_t size, const PixelTarget& dst, int first_row, int row_step,
                 JDIMENSION* image_height, char* error, size_t error_size) {
  const unsigned long length = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned long>(size);
  jpeg_decompress_struct cinfo;
  ErrorTrap trap;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = Arm(&trap, error, error_size);
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &trap.progress;
  jpeg_mem_src(&cinfo, data, length);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > kMaxSide || cinfo.image_height > kMaxSide ||
      uint64_t(cinfo.image_width) * cinfo.image_height > kMaxPixels) {
    SetText(&trap, "The JPEG picture is too large.");
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  if (cinfo.num_components != 1 && cinfo.num_components != 3) {
    SetText(&trap, "The JPEG picture is neither colour nor grey (CMYK pictures are not read).");
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  cinfo.out_color_space = dst.bytes == 4 ? JCS_EXT_BGRA : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  *image_height = cinfo.output_height;
  JSAMPARRAY line = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               cinfo.output_width * JDIMENSION(dst.bytes), 1);
  const int copy = int(cinfo.output_width < JDIMENSION(dst.width) ? cinfo.output_width : JDIMENSION(dst.width));
  for (int r = first_row; cinfo.output_scanline < cinfo.output_height; r += row_step) {
    jpeg_read_scanlines(&cinfo, line, 1);
    if (r < dst.height && copy > 0) {
      uint8_t* d = dst.Row(r);
      std::memcpy(d, line[0], size_t(copy) * size_t(dst.bytes));
      if (dst.bytes == 4)
        for (int x = 0; x < copy; ++x) d[4 * x + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  const size_t used = length - cinfo.src->bytes_in_buffer;
  jpeg_destroy_decompress(&cinfo);
  return used ? used : 1;
}

// Offset of the next start-of-image marker at or after `from`, or size.
size_t NextImage(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 1 < size; ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xD8) return i;
  return size;
}

}  // namespace

bool JpegDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size) {
  FillBlack(dst, 0, 1);
  JDIMENSION height = 0;
  // A stream whose first picture has half the target's height may be the first of two
  // interlaced fields: then that picture goes to the even rows and the second to the odd.
  size_t used = DecodeOne(data, size, dst, 0, 1, &height, error, error_size);
  if (!used) return false;
  const size_t next = NextImage(data, size, used);
  if (height * 2 >= JDIMENSION(dst.height) && height < JDIMENSION(dst.height) && next < size) {
    FillBlack(dst, 0, 1);
    if (!DecodeOne(data, size, dst, 0, 2, &height, error, error_size)) return false;
    if (!DecodeOne(data + next, size - next, dst, 1, 2, &height, error, error_size)) return false;
  }
  return true;
}

bool JpegEncode(const uint8_t* top, ptrdiff_t stride, int width, int height, int bytes, int quality,
                KepArray<uint8_t>* out, char* error, size_t error_size) {
  jpeg_compress_struct cinfo;
  ErrorTrap trap;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = Arm(&trap, error, error_size);
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = bytes;
  cinfo.in_color_space = bytes == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(top + ptrdiff_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out->Clear();
  const bool ok = out->Resize(length);
  if (ok) {
    std::memcpy(out->data(), buffer, length);
  } else {
    SetText(&trap, "Out of memory.");
  }
  std::free(buffer);
  return ok;
}

}  // namespace vell
