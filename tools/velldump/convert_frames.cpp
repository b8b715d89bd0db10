// velldump convert IN.vel OUT.raw --format CODE [--option N] [--grey] [--portable]:
// decodes every frame and writes it converted to the pixel format CODE at the display
// size of option N, tightly packed, frame after frame.
#include "tools/velldump/convert_frames.h"

#include <cstdio>
#include <cstdlib>

#include "convert/yuv_convert.h"
#include "decoder/idct.h"
#include "decoder/video_handle.h"
#include "tools/velldump/velldump.h"

namespace velldump {

using namespace vell;

namespace {

constexpr char kUsage[] = "convert IN.vel OUT.raw --format CODE [--option N] [--grey] [--portable]";

// The whole string must be a base-10 number in [lo, hi]: *end must be the terminator, so "12x"
// fails, and the empty string is rejected outright; with lo 0 and hi 7, "7" gives 7 and "8" fails.
bool ParseInt(const std::string& s, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

}  // namespace

// Walks args once and may meet switches anywhere among the file names; a value is consumed with
// ++i so it never lands in rest, and a repeated switch overwrites the earlier value. A lone "-" is
// not treated as a switch and goes to rest. need_format makes --format mandatory, detected by
// format still holding its initial -1.
bool ParseConvertOptions(const std::vector<std::string>& args, ConvertOptions* o,
                         std::vector<std::string>* rest, bool need_format) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--format" || a == "--option") {
      const bool format = a == "--format";
      if (i + 1 >= args.size() ||
          !ParseInt(args[i + 1], format ? 1 : 0, format ? 15 : 7, format ? &o->format : &o->option)) {
        std::fprintf(stderr, "velldump: %s needs a value from %s\n", a.c_str(), format ? "1 to 15" : "0 to 7");
        return false;
      }
      ++i;
    } else if (a == "--grey") {
      o->grey = true;
    } else if (a == "--portable") {
      o->portable = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "velldump: unknown switch %s\n", a.c_str());
      return false;
    } else {
      rest->push_back(a);
    }
  }
  if (need_format && o->format < 0) {
    std::fprintf(stderr, "velldump: --format CODE is required\n");
    return false;
  }
  return true;
}

DecoderHandle* OpenForConvert(const std::string& path, const ConvertOptions& o) {
  uint32_t flags = OPEN_NO_THREAD | OPEN_NO_FILL | (SCALE_FORCE_NONE << OPEN_SCALE_SHIFT);
  // Format codes 5 to 8 open with OPEN_ALPHA; ConvertCurrent hands over the alpha plane only when
  // the handle's open flags contain it.
  if (o.format >= 5 && o.format <= 8) flags |= OPEN_ALPHA;
  if (o.portable) flags |= OPEN_NO_MMX;
  // --portable sets OPEN_NO_MMX for this handle and also sets the video SIMD level to 0 for the
  // process, before the file is opened.
  if (o.portable) SetVideoSimdLevel(0);
  DecoderHandle* h = DecoderOpenFile(path.c_str(), flags);
  if (!h) std::fprintf(stderr, "velldump: %s: %s\n", path.c_str(), GetDecoderError());
  return h;
}

void DisplaySize(const DecoderHandle* h, const ConvertOptions& o, int* w, int* h_out) {
  YuvDisplaySize(o.option, int(h->coded_width), int(h->coded_height), w, h_out);
}

std::vector<uint8_t> ConvertCurrent(const DecoderHandle* h, const ConvertOptions& o) {
  int dw, dh;
  DisplaySize(h, o, &dw, &dh);
  const int bpp = YuvBytesPerPixel(o.format);
  // Format 15 is planar: a full Y plane plus two chroma planes of half width and half height,
  // rounded down; for 101 x 75 that is 7575 + 2 * 50 * 37 = 11275 bytes. Other formats use dw * dh
  // * bpp.
  const size_t size = o.format == 15 ? size_t(dw) * dh + 2 * size_t(dw / 2) * (dh / 2)
                                     : size_t(dw) * dh * bpp;
  std::vector<uint8_t> out(size, 0);
  // Grayscale files carry no chroma: their conversion is always grey.
  const bool grey = o.grey || (h->file_video_flags & VIDEO_GRAYSCALE) || (h->open_flags & OPEN_GRAYSCALE);
  // The flags word packs the format code in the low bits and the option from bit 28, then 0x20000
  // for grey, 0x10000 for swapped chroma and 0x40000 for portable.
  const uint32_t flags = uint32_t(o.format) | uint32_t(o.option) << 28 | (grey ? 0x20000u : 0) |
                         ((h->open_flags & DECODE_SWAP_CHROMA) ? 0x10000u : 0) |
                         (o.portable ? 0x40000u : 0);
  // The row pitch is dw for format 15 and dw * bpp otherwise, so rows follow each other with no
  // padding.
  YuvTarget t{out.data(), o.format == 15 ? dw : dw * bpp, dw, dh, 0, 0};
  // The source is the handle's current plane set, so this converts whatever picture was decoded
  // last.
  YuvSource s{h->yuv_planes[h->plane_set], int(h->luma_pitch), int(h->luma_rows),
              (h->open_flags & OPEN_ALPHA) ? h->alpha_planes[h->plane_set] : nullptr};
  YuvConvert(t, s, 0, 0, int(h->coded_width), int(h->coded_height), flags);
  return out;
}

namespace {

int Convert(const std::vector<std::string>& args) {
  ConvertOptions o;
  std::vector<std::string> files;
  if (!ParseConvertOptions(args, &o, &files, true) || files.size() != 2) {
    std::fprintf(stderr, "usage: velldump %s\n", kUsage);
    return 2;
  }
  DecoderHandle* h = OpenForConvert(files[0], o);
  if (!h) return 1;
  FILE* out = std::fopen(files[1].c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "velldump: cannot create %s\n", files[1].c_str());
    DecoderClose(h);
    return 1;
  }
  bool ok = true;
  uint32_t damaged = 0;
  // Frame 1 is decoded first, and NextFrame runs only between frames, never after the last one;
  // read_error is checked before each decode.
  for (uint32_t n = 1; n <= h->frame_count && ok; ++n) {
    if (h->read_error) {
      std::fprintf(stderr, "velldump: %s: read error at frame %u\n", files[0].c_str(), n);
      ok = false;
      break;
    }
    // A damaged frame is still converted and written; it is only counted for the closing message.
    if (DecodeHandleVideo(h) & VIDEO_DECODE_DAMAGED) ++damaged;
    const std::vector<uint8_t> pixels = ConvertCurrent(h, o);
    if (std::fwrite(pixels.data(), 1, pixels.size(), out) != pixels.size()) {
      std::fprintf(stderr, "velldump: write error\n");
      ok = false;
    }
    if (n < h->frame_count) NextFrame(h);
  }
  if (damaged) std::fprintf(stderr, "velldump: %u damaged frame(s) decoded\n", damaged);
  // A failing fclose also makes the status 1, since buffered output may not have reached the file.
  if (std::fclose(out) != 0) ok = false;
  DecoderClose(h);
  return ok ? 0 : 1;
}

}  // namespace

VELLDUMP_COMMAND("convert", kUsage, Convert);

}  // namespace velldump
