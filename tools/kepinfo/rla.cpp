// kepinfo: RLA pictures, with their auxiliary-channel panels.
#include <cstdio>

#include "mediautil/images/rla.h"
#include "tools/kepinfo/kepinfo.h"
#include "tools/kepinfo/pictures.h"

namespace kepinfo {
namespace {

bool Probe(const std::string& path) {
  const std::vector<uint8_t> start = FileStart(path, 740);
  // Revision -2 or -3 at offset 26 of the 740-byte header.
  return start.size() == 740 && start[26] == 0xFF && (start[27] == 0xFE || start[27] == 0xFD);
}

// image may be null to read only the header; the steps run in order and stop at the first failure,
// whose message is then printed.
int Load(const std::string& path, vell::ImageBuffer** image, vell::RlaInfo* info) {
  std::vector<uint8_t> data;
  std::string error;
  if (!vell::ImageReadFile(path.c_str(), &data, &error) || !vell::RlaReadHeader(data.data(), data.size(), info, &error) ||
      (image && !(*image = vell::RlaLoad(data.data(), data.size(), &error)))) {
    std::fprintf(stderr, "kepinfo: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int Info(const std::string& path) {
  vell::RlaInfo r;
  if (Load(path, nullptr, &r)) return 1;
  std::printf("kind: RLA still image\n");
  // The stored width covers the picture and its auxiliary panels side by side, so the full width
  // is width × panels.
  std::printf("size: %d x %d (picture %d x %d", r.width * r.panels, r.height, r.width, r.height);
  if (r.panels > 1) std::printf(", %d panels of auxiliary channels", r.panels - 1);
  std::printf(")\n");
  std::string aux;
  for (int bit = 0; bit < 14; ++bit)
    if (r.aux_mask & (1u << bit)) aux += "ZEOUNRCBIGTVWM"[bit];
  std::printf("auxiliary channels: %s\n", aux.empty() ? "none" : aux.c_str());
  std::printf("depth: 32 bits per pixel (red, green, blue, matte%s)\n", r.matte_channels ? "" : " missing");
  // A single picture is reported with a fixed 15/1 rate.
  std::printf("frames: 1\nrate: %s\n", RateText(15, 1).c_str());
  return 0;
}

int Frame(const std::string& path, int frame, const std::string& png_path) {
  // Only frame 1 exists; other numbers are refused before the file is loaded.
  if (frame != 1) {
    std::fprintf(stderr, "kepinfo: %s: an RLA picture has one frame\n", path.c_str());
    return 1;
  }
  vell::ImageBuffer* im = nullptr;
  vell::RlaInfo r;
  if (Load(path, &im, &r)) return 1;
  const int status = WriteImagePng(*im, png_path);
  vell::ImageFree(im);
  return status;
}

}  // namespace

// Order 30 runs after the container and animation signatures but before the still-image test.
KEPINFO_KIND(rla, "RLA", 30, Probe, Info, Frame, nullptr);

}  // namespace kepinfo
