// kepinfo: raw frame files ("RAWB").
#include <cstdio>
#include <cstring>

#include "mediautil/animation/raw_frames.h"
#include "tools/kepinfo/kepinfo.h"
#include "tools/kepinfo/pictures.h"

namespace kepinfo {
namespace {

bool Probe(const std::string& path) {
  // Needs the 4-byte "RAWB" signature; shorter files are refused.
  const std::vector<uint8_t> start = FileStart(path, 4);
  return start.size() == 4 && !std::memcmp(start.data(), "RAWB", 4);
}

vell::RawFrames* Open(const std::string& path) {
  std::string error;
  vell::RawFrames* r = vell::RawFramesOpen(path.c_str(), &error);
  // The reader's error text is printed here, so callers only return 1.
  if (!r) std::fprintf(stderr, "kepinfo: %s: %s\n", path.c_str(), error.c_str());
  return r;
}

int Info(const std::string& path) {
  vell::RawFrames* r = Open(path);
  if (!r) return 1;
  std::printf("kind: raw frames\n");
  std::printf("size: %d x %d (rows of %d bytes)\n", r->width, r->height, r->pitch);
  std::printf("depth: 8 bits per pixel with palettes\n");
  // Count what the file really holds as well as what its header says.
  std::vector<uint8_t> buf(size_t(r->pitch) * size_t(r->height));
  uint32_t readable = 0, palettes = 0;
  // Every frame is read until RawFramesNext returns 0; a return of 2 is counted as a frame that
  // brought a palette change.
  for (int32_t got; (got = vell::RawFramesNext(r, buf.data())) != 0; ++readable) palettes += got == 2;
  std::printf("frames: %u", r->frames);
  // The readable count is printed only when it differs from the header's frame count.
  if (readable != r->frames) std::printf(" (%u readable)", readable);
  std::printf("\npalette changes: %u\nrate: %s\n", palettes, RateText(r->rate_num, r->rate_den).c_str());
  vell::RawFramesClose(r);
  return 0;
}

int Frame(const std::string& path, int frame, const std::string& png_path) {
  vell::RawFrames* r = Open(path);
  if (!r) return 1;
  std::vector<uint8_t> buf(size_t(r->pitch) * size_t(r->height));
  int status = 0;
  // Frames can only be read in sequence, so frame N needs N reads; the buffer ends up holding
  // frame N.
  for (int i = 0; i < frame; ++i)
    if (!vell::RawFramesNext(r, buf.data())) {
      std::fprintf(stderr, "kepinfo: %s: there is no frame %d\n", path.c_str(), frame);
      status = 1;
      break;
    }
  // The picture is written through the palette the reader holds after those reads.
  if (!status) status = WriteIndexedPng(buf.data(), r->pitch, r->width, r->height, r->palette, png_path);
  vell::RawFramesClose(r);
  return status;
}

}  // namespace

// Order 21 places the raw frames signature after the Flic and QuickTime/MP4 tests.
KEPINFO_KIND(raw_frames, "raw frames", 21, Probe, Info, Frame, nullptr);

}  // namespace kepinfo
