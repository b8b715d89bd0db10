// JPEG through libjpeg-turbo, from and to memory. Grey pictures load as 8-bit indices with a
// grey palette, colour (and CMYK, converted) as 24-bit; saving takes a quality of 1..100.
// Library errors return through a jump buffer; the functions that set it keep no objects
// with destructors alive.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX + 16];
};

void OnError(j_common_ptr cinfo) {
  ErrorManager* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  std::snprintf(e->text, sizeof e->text, "JPEG error: %s", msg);
  std::longjmp(e->jump, 1);
}

void OnMessage(j_common_ptr, int) {}

bool Probe(const uint8_t* d, size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

// Header (and, when `out` is not null, the picture) of a JPEG in memory.
bool Decode(const uint8_t* d, size_t n, ImageHeader* header, ImageBuffer** out, ErrorManager* err) {
  std::strcpy(err->text, "Not a JPEG file.");
  if (!Probe(d, n) || n > 0xFFFFFFFFu) return false;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = OnMessage;
  ImageBuffer* volatile im = nullptr;
  uint8_t* volatile cmyk = nullptr;
  if (setjmp(err->jump)) {
    ImageFree(im);
    std::free(cmyk);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, d, static_cast<unsigned long>(n));
  jpeg_read_header(&cinfo, TRUE);
  *header = ImageHeader{int32_t(cinfo.image_width), int32_t(cinfo.image_height), 8 * cinfo.num_components, 0};
  if (cinfo.image_width > uint32_t(kImageMaxSide) || cinfo.image_height > uint32_t(kImageMaxSide) ||
      uint64_t(cinfo.image_width) * cinfo.image_height > kImageMaxPixels) {
    std::strcpy(err->text, "The picture is too large.");
    std::longjmp(err->jump, 1);
  }
  if (!out) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool four = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : four ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  im = ImageAlloc(int32_t(cinfo.output_width), int32_t(cinfo.output_height), grey ? 8 : 24);
  if (!im) {
    std::strcpy(err->text, "Out of memory.");
    std::longjmp(err->jump, 1);
  }
  if (grey) ImageGreyPalette(im, 256);
  if (four) {
    cmyk = static_cast<uint8_t*>(std::malloc(size_t(cinfo.output_width) * 4));
    if (!cmyk) {
      std::strcpy(err->text, "Out of memory.");
      std::longjmp(err->jump, 1);
    }
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* row = ImageRowTop(im, int32_t(cinfo.output_scanline));
    JSAMPROW rows[1] = {four ? cmyk : row};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (four) {
      // Stored inverted (as the usual writers of CMYK JPEG files do): channel x K / 255.
      for (uint32_t x = 0; x < cinfo.output_width; ++x) {
        const uint8_t* c = cmyk + 4 * x;
        row[3 * x] = uint8_t(c[2] * c[3] / 255);
        row[3 * x + 1] = uint8_t(c[1] * c[3] / 255);
        row[3 * x + 2] = uint8_t(c[0] * c[3] / 255);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(cmyk);
  *out = im;
  return true;
}

bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  ErrorManager err;
  if (Decode(d, n, h, nullptr, &err)) return true;
  return Fail(error, err.text);
}

ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  ErrorManager err;
  ImageHeader h;
  ImageBuffer* im = nullptr;
  if (!Decode(d, n, &h, &im, &err)) Fail(error, err.text);
  return im;
}

// Encodes into memory that libjpeg allocates; the caller frees *mem.
bool Encode(const ImageBuffer& im, int quality, unsigned char** mem, unsigned long* size, ErrorManager* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = OnMessage;
  uint8_t* volatile line = nullptr;
  if (setjmp(err->jump)) {
    std::free(line);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, mem, size);
  cinfo.image_width = JDIMENSION(im.width);
  cinfo.image_height = JDIMENSION(im.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  line = static_cast<uint8_t*>(std::malloc(size_t(im.width) * 3));
  if (!line) {
    std::strcpy(err->text, "Out of memory.");
    std::longjmp(err->jump, 1);
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* row = ImageRowTop(&im, int32_t(cinfo.next_scanline));
    for (int32_t x = 0; x < im.width; ++x) {
      uint8_t bgra[4];
      PixelBgra(im, row, x, bgra);
      std::memcpy(line + 3 * x, bgra, 3);
    }
    JSAMPROW rows[1] = {line};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(line);
  return true;
}

bool Save(const ImageBuffer& im, const ImageSaveOptions& o, std::vector<uint8_t>* out, std::string* error) {
  if (im.width > 65500 || im.height > 65500) return Fail(error, "The picture is too large for a JPEG file.");
  ErrorManager err;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  const bool ok = Encode(im, std::clamp(o.quality, 1, 100), &mem, &size, &err);
  if (ok) out->assign(mem, mem + size);
  std::free(mem);
  return ok || Fail(error, err.text);
}

}  // namespace

const ImageCodec kJpegCodec = {kImageJpeg, "JPEG", ".jpg", Probe, Header, Load, Save};

}  // namespace vell
