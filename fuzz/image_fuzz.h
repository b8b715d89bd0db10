// The body of the still-image fuzz targets: one codec's header and loader on any input;
// a loaded picture is saved by the same codec and must load back identically where the
// format is lossless for that buffer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "mediautil/images/image.h"

namespace vfuzz {

inline int FuzzImage(const vell::ImageCodec& codec, const uint8_t* data, size_t size, bool lossless) {
  vell::ImageHeader h;
  std::string error;
  codec.probe(data, size);
  if (!codec.header(data, size, &h, &error)) return 0;
  // Large pictures are legal but slow the fuzzer down without reaching new code.
  if (uint64_t(h.width) * uint64_t(h.height) > (uint64_t(1) << 22)) return 0;
  vell::ImageBuffer* im = codec.load(data, size, &error);
  if (!im) return 0;
  Check(im->width == h.width || codec.kind == vell::kImageJpeg, "width");
  Check(im->bits == 8 || im->bits == 24 || im->bits == 32, "bits");
  std::vector<uint8_t> out;
  vell::ImageSaveOptions options;
  options.compress = data[size / 2] & 1;
  if (codec.save(*im, options, &out, &error) && lossless && im->bits != 32) {
    vell::ImageBuffer* back = codec.load(out.data(), out.size(), &error);
    Check(back != nullptr, "reload");
    Check(back->width == im->width && back->height == im->height && back->bits == im->bits, "reload size");
    for (int32_t y = 0; y < im->height; ++y)
      Check(!std::memcmp(vell::ImageRowTop(im, y), vell::ImageRowTop(back, y), size_t(im->width) * size_t(im->bits / 8)),
            "reload pixels");
    if (im->bits == 8) Check(!std::memcmp(im->palette, back->palette, 3 * size_t(std::min(im->colors, 256))), "palette");
    vell::ImageFree(back);
  }
  vell::ImageFree(im);
  return 0;
}

}  // namespace vfuzz

#define VELL_IMAGE_FUZZER(codec, lossless)                                          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {        \
    return size ? vfuzz::FuzzImage(codec, data, size, lossless) : 0;               \
  }
