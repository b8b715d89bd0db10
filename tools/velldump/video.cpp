// velldump video IN.vel OUT.y4m [--alpha OUT.raw] [--portable]: decodes every frame's
// video through the decoder handle and writes the pictures as YUV4MPEG2 (4:2:0, cropped to
// the picture size; grayscale files get chroma 128). --alpha writes each frame's alpha
// plane at picture size, one byte per pixel. --portable turns the vector code off (the
// output is the same either way).
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "decoder/idct.h"
#include "decoder/video_handle.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

using namespace vell;

constexpr char kUsage[] = "video IN.vel OUT.y4m [--alpha OUT.raw] [--portable]";

// Writes rows x cols bytes of a plane with the given pitch.
bool WritePlane(FILE* f, const uint8_t* plane, uint32_t pitch, uint32_t cols, uint32_t rows) {
  for (uint32_t y = 0; y < rows; ++y)
    if (std::fwrite(plane + size_t(y) * pitch, 1, cols, f) != cols) return false;
  return true;
}

int Video(const std::vector<std::string>& args) {
  std::string in, out, alpha_out;
  bool portable = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--alpha" && i + 1 < args.size()) {
      alpha_out = args[++i];
    } else if (args[i] == "--portable") {
      portable = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      std::fprintf(stderr, "usage: velldump %s\n", kUsage);
      return 2;
    } else if (in.empty()) {
      in = args[i];
    } else if (out.empty()) {
      out = args[i];
    } else {
      std::fprintf(stderr, "usage: velldump %s\n", kUsage);
      return 2;
    }
  }
  if (in.empty() || out.empty()) {
    std::fprintf(stderr, "usage: velldump %s\n", kUsage);
    return 2;
  }
  if (portable) SetVideoSimdLevel(0);

  uint32_t flags = OPEN_NO_THREAD | OPEN_NO_FILL | (SCALE_FORCE_NONE << OPEN_SCALE_SHIFT);
  if (!alpha_out.empty()) flags |= OPEN_ALPHA;
  DecoderHandle* h = DecoderOpenFile(in.c_str(), flags);
  if (!h) {
    std::fprintf(stderr, "velldump: %s: %s\n", in.c_str(), GetDecoderError());
    return 1;
  }
  if (!alpha_out.empty() && !(h->open_flags & OPEN_ALPHA)) {
    std::fprintf(stderr, "velldump: %s has no alpha plane\n", in.c_str());
    DecoderClose(h);
    return 1;
  }
  FILE* y4m = std::fopen(out.c_str(), "wb");
  FILE* alpha = alpha_out.empty() ? nullptr : std::fopen(alpha_out.c_str(), "wb");
  if (!y4m || (!alpha_out.empty() && !alpha)) {
    std::fprintf(stderr, "velldump: cannot create %s\n", !y4m ? out.c_str() : alpha_out.c_str());
    if (y4m) std::fclose(y4m);
    if (alpha) std::fclose(alpha);
    DecoderClose(h);
    return 1;
  }

  const uint32_t w = h->coded_width, hgt = h->coded_height;
  const uint32_t cw = (w + 1) / 2, ch = (hgt + 1) / 2;
  std::fprintf(y4m, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 C420jpeg\n", w, hgt, h->file_rate_numerator,
               h->file_rate_denominator);
  const bool gray = (h->file_video_flags & VIDEO_GRAYSCALE) != 0;
  const bool swap = (h->open_flags & DECODE_SWAP_CHROMA) != 0;
  const std::vector<uint8_t> grey(size_t(cw) * ch, 128);
  bool ok = true;
  uint32_t damaged = 0;
  for (uint32_t n = 1; n <= h->frame_count && ok; ++n) {
    if (h->read_error) {
      std::fprintf(stderr, "velldump: %s: read error at frame %u\n", in.c_str(), n);
      ok = false;
      break;
    }
    if (DecodeHandleVideo(h) & VIDEO_DECODE_DAMAGED) ++damaged;
    const uint8_t* set = h->yuv_planes[h->plane_set];
    const uint8_t* first = set + size_t(h->luma_pitch) * h->luma_rows;
    const uint8_t* second = first + size_t(h->chroma_width) * h->chroma_height;
    // Stream order is Cr, Cb (versions h and i) or Cb, Cr (versions f and g).
    const uint8_t* cb = swap ? first : second;
    const uint8_t* cr = swap ? second : first;
    ok = std::fputs("FRAME\n", y4m) >= 0 && WritePlane(y4m, set, h->luma_pitch, w, hgt);
    if (gray) {
      ok = ok && WritePlane(y4m, grey.data(), cw, cw, ch) && WritePlane(y4m, grey.data(), cw, cw, ch);
    } else {
      ok = ok && WritePlane(y4m, cb, h->chroma_width, cw, ch) &&
           WritePlane(y4m, cr, h->chroma_width, cw, ch);
    }
    if (alpha) ok = ok && WritePlane(alpha, h->alpha_planes[h->plane_set], h->luma_pitch, w, hgt);
    if (!ok) std::fprintf(stderr, "velldump: write error\n");
    if (n < h->frame_count) NextFrame(h);
  }
  if (damaged) std::fprintf(stderr, "velldump: %u damaged frame(s) decoded\n", damaged);
  if (std::fclose(y4m) != 0) ok = false;
  if (alpha && std::fclose(alpha) != 0) ok = false;
  DecoderClose(h);
  return ok ? 0 : 1;
}

}  // namespace

VELLDUMP_COMMAND("video", kUsage, Video);

}  // namespace velldump
