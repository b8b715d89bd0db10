// kepinfo: FLIC animations (FLI and FLC).
#include <cstdio>

#include "mediautil/animation/flic.h"
#include "tools/kepinfo/kepinfo.h"
#include "tools/kepinfo/pictures.h"

namespace kepinfo {
namespace {

bool Probe(const std::string& path) {
  const std::vector<uint8_t> start = FileStart(path, 128);
  // The 16-bit magic at offset 4 is stored low byte first: 0xAF11 marks FLI, 0xAF12 marks FLC.
  return start.size() == 128 && start[5] == 0xAF && (start[4] == 0x11 || start[4] == 0x12);
}

int Info(const std::string& path) {
  KEPFLIC* f = vell::FlicOpenFile(path.c_str());
  if (!f) {
    std::fprintf(stderr, "kepinfo: %s: not a FLIC file the library reads\n", path.c_str());
    return 1;
  }
  // The first bytes are read again here only to tell FLI from FLC by that magic.
  const std::vector<uint8_t> start = FileStart(path, 128);
  std::printf("kind: Flic (%s)\n", start[4] == 0x11 ? "FLI" : "FLC");
  std::printf("size: %d x %d\n", f->width, f->height);
  std::printf("depth: 8 bits per pixel with palettes\n");
  std::printf("frames: %u\n", f->frames);
  // The frame time is kept as a negative count of 10-microsecond units.
  std::printf("rate: %s\n", RateText(100000, uint32_t(-int64_t(f->speed))).c_str());
  std::printf("file size: %u bytes (header)\n", f->file_size);
  KEPFlicClose(f);
  return 0;
}

int Frame(const std::string& path, int frame, const std::string& png_path) {
  KEPFLIC* f = vell::FlicOpenFile(path.c_str());
  if (!f) return 1;
  // main never passes a frame below 1; frames past the count are refused before decoding.
  if (uint32_t(frame) > f->frames) {
    std::fprintf(stderr, "kepinfo: %s: there is no frame %d\n", path.c_str(), frame);
    KEPFlicClose(f);
    return 1;
  }
  std::vector<uint8_t> buf(size_t(f->pitch) * size_t(f->rows));
  // KEPFlicGoto decodes the frame into buf, sized pitch × rows; only on success is it written
  // through the current palette.
  int status = KEPFlicGoto(f, uint32_t(frame), buf.data()) ? 0 : 1;
  if (!status) status = WriteIndexedPng(buf.data(), f->pitch, f->width, f->height, KEPFlicGetPalette(f), png_path);
  KEPFlicClose(f);
  return status;
}

}  // namespace

KEPINFO_KIND(flic, "Flic", 20, Probe, Info, Frame, nullptr);

}  // namespace kepinfo
