// JPEG through libjpeg-turbo (see jpeg.h), and the still-image codec on top of it: grey
// pictures load as 8-bit indices with a grey palette, colour (and CMYK, converted) as 24-bit;
// saving takes a quality of 1..100.
//
// The library reports errors through a callback that must not return; it jumps back to the
// call that started the work, which then frees the library's state. Only plain C data lives
// between setjmp and longjmp.
#include "mediautil/images/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

// The most scans a progressive stream may have: a stream of thousands of tiny scans costs a
// lot of time and holds no picture of interest.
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

// CMYK stored inverted (as the usual writers of CMYK JPEG files do): each colour channel is
// its ink value x K / 255.
void CmykRow(const uint8_t* cmyk, uint8_t* dst, int width, int bytes) {
  for (int x = 0; x < width; ++x, cmyk += 4, dst += bytes) {
    const uint32_t b = cmyk[2] * cmyk[3] / 255u, g = cmyk[1] * cmyk[3] / 255u, r = cmyk[0] * cmyk[3] / 255u;
    if (bytes == 1) {
      dst[0] = uint8_t((r * 77 + g * 150 + b * 29 + 128) >> 8);
      continue;
    }
    dst[0] = uint8_t(b), dst[1] = uint8_t(g), dst[2] = uint8_t(r);
    if (bytes == 4) dst[3] = 255;
  }
}

// Reads the header of one JPEG picture into `info` and, when `dst` is not null, decodes it
// into rows first_row, first_row + row_step, ... of *dst. Returns the bytes the picture took
// (through its end marker; 1 when only the header was read), or 0 on failure.
size_t DecodeOne(const uint8_t* data, size_t size, const PixelTarget* dst, int first_row, int row_step, JpegInfo* info,
                 char* error, size_t error_size) {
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
  *info = JpegInfo{int(cinfo.image_width), int(cinfo.image_height), cinfo.num_components};
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const char* refusal = nullptr;
  char size_text[96];
  if (cinfo.image_width > uint32_t(kImageMaxSide) || cinfo.image_height > uint32_t(kImageMaxSide) ||
      uint64_t(cinfo.image_width) * cinfo.image_height > kImageMaxPixels) {
    std::snprintf(size_text, sizeof size_text, "The JPEG picture is too large (%u x %u).", cinfo.image_width,
                  cinfo.image_height);
    refusal = size_text;
  } else if (!cmyk && cinfo.num_components != 1 && cinfo.num_components != 3) {
    refusal = "The JPEG picture is neither grey, colour nor CMYK.";
  } else if (dst && PictureFarLargerThan(cinfo.image_width, cinfo.image_height, *dst)) {
    refusal = "The JPEG picture is much larger than the frame.";
  }
  if (refusal || !dst) {
    if (refusal) SetText(&trap, refusal);
    jpeg_destroy_decompress(&cinfo);
    return refusal ? 0 : 1;
  }
  cinfo.out_color_space = cmyk ? JCS_CMYK : dst->bytes == 1 ? JCS_GRAYSCALE : dst->bytes == 4 ? JCS_EXT_BGRA : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  info->height = int(cinfo.output_height);
  const JDIMENSION line_bytes = cinfo.output_width * JDIMENSION(cmyk ? 4 : dst->bytes);
  JSAMPARRAY line = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, line_bytes, 1);
  const int copy = int(cinfo.output_width < JDIMENSION(dst->width) ? cinfo.output_width : JDIMENSION(dst->width));
  for (int r = first_row; cinfo.output_scanline < cinfo.output_height; r += row_step) {
    jpeg_read_scanlines(&cinfo, line, 1);
    if (r >= dst->height || copy <= 0) continue;
    if (cmyk)
      CmykRow(line[0], dst->Row(r), copy, dst->bytes);
    else
      std::memcpy(dst->Row(r), line[0], size_t(copy) * size_t(dst->bytes));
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

bool JpegReadInfo(const uint8_t* data, size_t size, JpegInfo* info, char* error, size_t error_size) {
  return DecodeOne(data, size, nullptr, 0, 1, info, error, error_size) != 0;
}

bool JpegDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size) {
  PixelTargetClear(dst);
  JpegInfo info;
  // A stream whose first picture has half the target's height may be the first of two
  // interlaced fields: then that picture goes to the even rows and the second to the odd.
  const size_t used = DecodeOne(data, size, &dst, 0, 1, &info, error, error_size);
  if (!used) return false;
  const size_t next = NextImage(data, size, used);
  if (info.height * 2 >= dst.height && info.height < dst.height && next < size) {
    PixelTargetClear(dst);
    if (!DecodeOne(data, size, &dst, 0, 2, &info, error, error_size)) return false;
    if (!DecodeOne(data + next, size - next, &dst, 1, 2, &info, error, error_size)) return false;
  }
  return true;
}

bool JpegEncode(const uint8_t* top, ptrdiff_t stride, int width, int height, int bytes, const uint8_t* palette,
                int quality, KepArray<uint8_t>* out, char* error, size_t error_size) {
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
  const bool indexed = bytes == 1;
  cinfo.input_components = indexed ? 3 : bytes;
  cinfo.in_color_space = bytes == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Palette pictures are expanded a row at a time (the row lives in the library's pool).
  JSAMPARRAY line = indexed ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                          JDIMENSION(width) * 3, 1)
                            : nullptr;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(top + ptrdiff_t(cinfo.next_scanline) * stride);
    if (indexed) {
      for (int x = 0; x < width; ++x) std::memcpy(line[0] + 3 * x, palette + 4 * row[x], 3);
      row = line[0];
    }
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

// ---- the still-image codec ----

namespace {

using namespace imgutil;

bool Probe(const uint8_t* d, size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

bool LibraryFail(std::string* error, const char* text) {
  if (error) *error = std::string("JPEG error: ") + text;
  return false;
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  if (!Probe(d, n)) return Fail(error, "Not a JPEG file.");
  JpegInfo info;
  char text[JMSG_LENGTH_MAX + 16];
  if (!JpegReadInfo(d, n, &info, text, sizeof text)) return LibraryFail(error, text);
  *h = ImageHeader{info.width, info.height, 8 * info.components, 0};
  return true;
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  ImageHeader h;
  if (!Header(d, n, &h, error)) return nullptr;
  ImageBuffer* im = ImageAlloc(h.width, h.height, h.bits == 8 ? 8 : 24, error);
  if (!im) return nullptr;
  if (im->bits == 8) ImageGreyPalette(im, 256);
  char text[JMSG_LENGTH_MAX + 16];
  if (!JpegDecode(d, n, ImageTarget(im), text, sizeof text)) {
    ImageFree(im);
    LibraryFail(error, text);
    return nullptr;
  }
  return im;
}

bool Save(const ImageBuffer& im, const ImageSaveOptions& o, std::vector<uint8_t>* out, std::string* error) {
  if (im.width > 65500 || im.height > 65500) return Fail(error, "The picture is too large for a JPEG file.");
  uint8_t palette[1024];  // B, G, R, x
  for (int i = 0; i < 256; ++i)
    palette[4 * i] = im.palette[3 * i + 2], palette[4 * i + 1] = im.palette[3 * i + 1],
    palette[4 * i + 2] = im.palette[3 * i], palette[4 * i + 3] = 0;
  KepArray<uint8_t> jpeg;
  char text[JMSG_LENGTH_MAX + 16];
  if (!JpegEncode(ImageRowTop(&im, 0), -ptrdiff_t(im.stride), im.width, im.height, im.bits / 8, palette, o.quality,
                  &jpeg, text, sizeof text))
    return LibraryFail(error, text);
  out->assign(jpeg.data(), jpeg.data() + jpeg.size());
  return true;
}

}  // namespace

const ImageCodec kJpegCodec = {kImageJpeg, "JPEG", ".jpg", Probe, Header, Load, Save};

}  // namespace vell
