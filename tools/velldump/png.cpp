// velldump png IN.vel FRAME OUT.png [--option N] [--grey] [--portable]: decodes frames 1 to
// FRAME and writes FRAME as an 8-bit RGB picture (RGBA when the file has an alpha plane)
// at the display size of option N.
#include <cstdio>
#include <cstdlib>

#include "decoder/video_handle.h"
#include "tools/common/tool_output.h"
#include "tools/velldump/convert_frames.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

using namespace vell;

constexpr char kUsage[] = "png IN.vel FRAME OUT.png [--option N] [--grey] [--portable]";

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
  return vtools::WritePng("velldump", words[2], pixels, w, hh, alpha ? 4 : 3) ? 0 : 1;
}

}  // namespace

VELLDUMP_COMMAND("png", kUsage, Png);

}  // namespace velldump
