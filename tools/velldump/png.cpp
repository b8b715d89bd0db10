// velldump png IN.vel FRAME OUT.png [--option N] [--grey] [--portable]: decodes frames 1 to
// FRAME and writes FRAME as an 8-bit RGB picture (RGBA when the file has an alpha plane)
// at the display size of option N.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "decoder/video_handle.h"
#include "tools/velldump/convert_frames.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

using namespace vell;

constexpr char kUsage[] = "png IN.vel FRAME OUT.png [--option N] [--grey] [--portable]";

void PngError(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "velldump: png: %s\n", message);
  png_longjmp(png, 1);
}

// Writes rows of `channels` bytes per pixel; false on failure.
bool WritePng(const std::string& path, const std::vector<uint8_t>& pixels, int w, int h, int channels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "velldump: cannot create %s\n", path.c_str());
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, PNG_FILTER_NONE);  // plain rows: simple for tools to check
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
      png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * w * channels));
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

int Png(const std::vector<std::string>& args) {
  ConvertOptions o;
  std::vector<std::string> words;
  int frame = 0;
  if (!ParseConvertOptions(args, &o, &words, false) || o.format >= 0 || words.size() != 3 ||
      (frame = std::atoi(words[1].c_str())) < 1) {
    std::fprintf(stderr, "usage: velldump %s\n", kUsage);
    return 2;
  }
  // Byte order R, G, B(, A): code 2 or, with alpha, code 6.
  o.format = 6;
  DecoderHandle* h = OpenForConvert(words[0], o);
  if (!h) return 1;
  const bool alpha = (h->open_flags & OPEN_ALPHA) != 0;
  if (!alpha) o.format = 2;
  if (uint32_t(frame) > h->frame_count) {
    std::fprintf(stderr, "velldump: %s has %u frames\n", words[0].c_str(), h->frame_count);
    DecoderClose(h);
    return 1;
  }
  for (int n = 1; n <= frame; ++n) {
    if (h->read_error) {
      std::fprintf(stderr, "velldump: %s: read error at frame %d\n", words[0].c_str(), n);
      DecoderClose(h);
      return 1;
    }
    DecodeHandleVideo(h);
    if (n < frame) NextFrame(h);
  }
  int w, hh;
  DisplaySize(h, o, &w, &hh);
  const std::vector<uint8_t> pixels = ConvertCurrent(h, o);
  DecoderClose(h);
  return WritePng(words[2], pixels, w, hh, alpha ? 4 : 3) ? 0 : 1;
}

}  // namespace

VELLDUMP_COMMAND("png", kUsage, Png);

}  // namespace velldump
