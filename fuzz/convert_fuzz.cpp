// Conversion with arbitrary rectangles, destination sizes, flags and change maps: the
// destination and frame are exact-size heap blocks, so any access outside them is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/yuv_convert.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  int32_t Int(int32_t lo, int32_t hi) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && n; ++i, ++p, --n) v = v << 8 | *p;
    return lo + int32_t(v % uint32_t(hi - lo + 1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const int fw = r.Int(2, 96), fh = r.Int(2, 64);
  const uint32_t flags = uint32_t(r.Int(0, 15)) | (uint32_t(r.Int(0, 7)) << 16) |
                         (uint32_t(r.Int(0, 7)) << 28) | (r.Int(0, 1) ? 0x80000000u : 0);
  const int code = int(flags & 15);
  const int bpp = code ? vell::YuvBytesPerPixel(code) : 1;
  const int dw = r.Int(1, 200), dh = r.Int(1, 140);
  const int pitch = dw * bpp + r.Int(0, 5);
  const int sx = r.Int(-40, 120), sy = r.Int(-40, 90), w = r.Int(-5, 220), h = r.Int(-5, 160);
  const int dx = r.Int(-50, 210), dy = r.Int(-50, 150);
  const bool alpha = r.Int(0, 1);
  const bool use_map = r.Int(0, 1);
  std::vector<uint8_t> planes(size_t(fw) * fh + 2 * size_t(fw / 2) * (fh / 2));
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint8_t(i * 131 + 7);
  std::vector<uint8_t> alpha_plane(size_t(fw) * fh, 200);
  const int stride = (fw + 15) / 16, rows = (fh + 15) / 16;
  std::vector<uint8_t> map(size_t(stride) * rows + 1, 0);
  for (size_t i = 0; i + 1 < map.size(); ++i) map[i] = uint8_t(r.Int(0, 1));
  // YV12 has two chroma planes of a quarter of the luma after it.
  const size_t dest_size = size_t(pitch) * dh + (code == 15 ? 2 * size_t(pitch / 2) * (dh / 2) : 0);
  std::vector<uint8_t> dest(dest_size, 0);
  vell::YuvTarget t{dest.data(), pitch, dw, dh, dx, dy};
  vell::YuvSource s{planes.data(), fw, fh, alpha ? alpha_plane.data() : nullptr};
  vell::YuvConvert(t, s, sx, sy, w, h, flags, use_map ? map.data() : nullptr, stride);
  return 0;
}
