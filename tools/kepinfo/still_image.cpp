// kepinfo: still images (BMP, PCX, PNG, TGA, TIF, GIF, JPEG) as the media library reads them.
#include <cstdio>

#include "tools/kepinfo/kepinfo.h"
#include "tools/kepinfo/pictures.h"

namespace kepinfo {
namespace {

const vell::ImageCodec* CodecOf(const std::string& path) {
  // Up to 4096 bytes are read so each codec's probe can look past a short signature.
  const std::vector<uint8_t> start = FileStart(path, 4096);
  if (start.empty()) return nullptr;
  // The signature decides; a file without one (TGA) goes by its extension.
  for (int kind : {vell::kImageBmp, vell::kImagePcx, vell::kImagePng, vell::kImageTif, vell::kImageGif, vell::kImageJpeg}) {
    const vell::ImageCodec* c = vell::ImageCodecFor(kind);
    if (c->probe(start.data(), start.size())) return c;
  }
  // The codec chosen by extension must still accept the bytes, so a stray extension alone is not
  // enough.
  const vell::ImageCodec* by_name = vell::ImageCodecForPath(path.c_str());
  return by_name && by_name->probe(start.data(), start.size()) ? by_name : nullptr;
}

// Probe and the other functions each call CodecOf again; main calls Info and Frame only after
// Probe has accepted the file.
bool Probe(const std::string& path) { return CodecOf(path) != nullptr; }

int Info(const std::string& path) {
  const vell::ImageCodec* c = CodecOf(path);
  vell::ImageHeader h;
  std::string error;
  if (!vell::ImageFileHeader(c->kind, path.c_str(), &h, &error)) {
    std::fprintf(stderr, "kepinfo: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::printf("kind: %s still image\n", c->name);
  std::printf("size: %d x %d\n", h.width, h.height);
  // Pictures of 8 bits or fewer are delivered as 8-bit indexed; deeper ones as 24-bit.
  std::printf("depth: %d bits per pixel (delivered as %d)\n", h.bits, h.bits <= 8 ? 8 : 24);
  if (c->kind == vell::kImageTif || c->kind == vell::kImageBmp) std::printf("compression: %d\n", h.compression);
  // Compression 5 is the TIF value this message reports as LZW, which is not loaded.
  if (c->kind == vell::kImageTif && h.compression == 5) std::printf("note: LZW-compressed TIF files are not loaded\n");
  std::printf("frames: 1\nrate: %s\n", RateText(15, 1).c_str());
  return 0;
}

int Frame(const std::string& path, int frame, const std::string& png_path) {
  if (frame != 1) {
    std::fprintf(stderr, "kepinfo: %s: a still image has one frame\n", path.c_str());
    return 1;
  }
  std::string error;
  vell::ImageBuffer* im = vell::ImageFileLoad(CodecOf(path)->kind, path.c_str(), &error);
  if (!im) {
    std::fprintf(stderr, "kepinfo: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const int status = WriteImagePng(*im, png_path);
  vell::ImageFree(im);
  return status;
}

}  // namespace

// Order 40 is last because CodecOf can fall back to the extension when a file has no signature.
KEPINFO_KIND(still_image, "still image", 40, Probe, Info, Frame, nullptr);

}  // namespace kepinfo
