// Helpers of the picture inspectors (see pictures.h).
#include "tools/kepinfo/pictures.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "foundation/numeric.h"
#include "tools/common/tool_output.h"

namespace kepinfo {

bool HasExt(const std::string& path, const char* ext) {
  const size_t n = std::strlen(ext);
  // The path must be longer than the extension, so a path that is only ".flc" does not match.
  return path.size() > n && !strcasecmp(path.c_str() + path.size() - n, ext);
}

std::string RateText(uint32_t num, uint32_t den) {
  const uint32_t g = vell::Gcd(num, den);
  // Both terms are reduced by their greatest common divisor: 100000/4000 becomes 25/1.
  if (g > 1) num /= g, den /= g;
  char buf[96];
  // A zero term prints only the fraction, avoiding the division by zero in the frame time.
  if (!num || !den)
    std::snprintf(buf, sizeof buf, "%u/%u", num, den);
  else
    std::snprintf(buf, sizeof buf, "%u/%u (%.3f ms a frame)", num, den, 1000.0 * den / num);
  return buf;
}

int WriteImagePng(const vell::ImageBuffer& im, const std::string& png_path) {
  // 32-bit images keep their fourth byte as alpha; 8-bit and 24-bit images give three channels.
  const int channels = im.bits == 32 ? 4 : 3;
  std::vector<uint8_t> rgb(size_t(im.width) * size_t(im.height) * size_t(channels));
  uint8_t* o = rgb.data();
  for (int y = 0; y < im.height; ++y) {
    const uint8_t* row = vell::ImageRowTop(&im, y);
    for (int x = 0; x < im.width; ++x) {
      if (im.bits == 8) {
        // 8-bit pixels index R, G, B triples in the palette.
        const uint8_t* c = im.palette + 3 * row[x];
        *o++ = c[0], *o++ = c[1], *o++ = c[2];
      } else {
        const uint8_t* p = row + size_t(x) * size_t(im.bits / 8);
        *o++ = p[2], *o++ = p[1], *o++ = p[0];
        if (channels == 4) *o++ = p[3];
      }
    }
  }
  return vtools::WritePng("kepinfo", png_path, rgb, im.width, im.height, channels) ? 0 : 1;
}

int WriteIndexedPng(const uint8_t* pixels, int pitch, int width, int height, const uint8_t* palette,
                    const std::string& png_path) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  uint8_t* o = rgb.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // pitch may exceed width; the padding bytes at the end of each row are skipped.
      const uint8_t* c = palette + 3 * pixels[size_t(y) * size_t(pitch) + size_t(x)];
      *o++ = c[0], *o++ = c[1], *o++ = c[2];
    }
  return vtools::WritePng("kepinfo", png_path, rgb, width, height, 3) ? 0 : 1;
}

}  // namespace kepinfo
