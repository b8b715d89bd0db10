// Random rectangles, destinations, formats and flags against the reference model, for the
// whole-rectangle path and for the changed-area walk under every display option.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "convert/yuv_convert.h"
#include "convert/yuv_cpu.h"
#include "tests/convert_model.h"

namespace {

using cmodel::Dest;
using cmodel::Frame;

// Resets the vector limit to kVectorAvx2 on leaving a test, even after a failed ASSERT, as FlagsOf
// changes it for every case.
struct LimitGuard {
  ~LimitGuard() { vell::YuvSetVectorLimit(vell::kVectorAvx2); }
};

struct Pick {
  int code = 0, option = 0, level = 0;
  bool alpha = false, grey = false;
};

Pick RandomPick(std::mt19937& rng) {
  Pick p;
  p.code = 1 + int(rng() % 14);
  // Alpha only for codes 5 to 8, the ones the model gives alpha bits.
  p.alpha = p.code >= 5 && p.code <= 8 && (rng() & 1);
  p.option = int(rng() % 8);
  p.grey = rng() % 4 == 0;
  p.level = int(rng() % 4);
  // A level above what the CPU reports falls back to 0, the portable path.
  if (p.level > int(vell::CpuVectorLevel())) p.level = 0;
  return p;
}

uint32_t FlagsOf(const Pick& p, bool swap) {
  // Sets the process-wide limit as a side effect, so it must run before the conversion it flags.
  vell::YuvSetVectorLimit(p.level ? vell::VectorLevel(p.level) : vell::kVectorAvx2);
  // Code in the low bits, option from bit 28, grey 0x20000, portable 0x40000, first plane Cb
  // 0x10000.
  return uint32_t(p.code) | uint32_t(p.option) << 28 | (p.grey ? 0x20000u : 0) |
         (p.level ? 0 : 0x40000u) | (swap ? 0x10000u : 0);
}

// The same frame with its chroma planes stored Cb first.
Frame CbFirst(const Frame& f) {
  // Only the two chroma planes trade places, so converting this with the swap flag should equal
  // converting f without it; sizes here are even, so luma / 4 is one chroma plane.
  Frame g = f;
  const size_t luma = size_t(f.w) * f.h, quarter = luma / 4;
  std::memcpy(g.planes.data() + luma, f.planes.data() + luma + quarter, quarter);
  std::memcpy(g.planes.data() + luma + quarter, f.planes.data() + luma, quarter);
  return g;
}

TEST(ConvertRandom, RectanglesMatchTheModel) {
  LimitGuard restore;
  std::mt19937 rng(20261212);
  for (int it = 0; it < 3000; ++it) {
    const int fw = 2 * (1 + int(rng() % 50)), fh = 2 * (1 + int(rng() % 20));
    Frame f = cmodel::MakeFrame(fw, fh, rng());
    const Pick p = RandomPick(rng);
    const bool swap = rng() & 1;
    const int sx = int(rng() % fw), sy = int(rng() % fh);
    const int w = 1 + int(rng() % (fw - sx)), h = 1 + int(rng() % (fh - sy));
    // misalign 0..3 moves base and widens the pitch, so rows begin at other byte offsets.
    const int dx = int(rng() % 5), dy = int(rng() % 5), misalign = int(rng() % 4);
    const cmodel::Geometry g = cmodel::GeometryOf(p.option);
    const int bpp = cmodel::BytesPerPixel(p.code);
    // The destination is up to 2 pixels wider and taller than the rectangle needs, so stray writes
    // past it show.
    const int dw = dx + w * g.xs + int(rng() % 3), dh = dy + h * g.ys + int(rng() % 3);
    Dest got = cmodel::MakeDest(dw * bpp + misalign, dh), want;
    // Growing the buffer by misalign too keeps 64 guard bytes after the picture; want is copied
    // only after this.
    got.guard += misalign;
    got.bytes.resize(got.bytes.size() + misalign, 0xA5);
    want = got;
    // The model reads f in its own order; the converter gets CbFirst(f) with the flag when swap is
    // set.
    cmodel::Expect(want, f, p.code, p.option, p.grey, p.level != 0, false, p.alpha, dx, dy, sx, sy, w, h);
    Frame src = swap ? CbFirst(f) : f;
    vell::YuvTarget t{got.base(), got.pitch, dw, dh, dx, dy};
    vell::YuvSource s{src.planes.data(), fw, fh, p.alpha ? src.alpha.data() : nullptr};
    vell::YuvConvert(t, s, sx, sy, w, h, FlagsOf(p, swap));
    ASSERT_TRUE(want.bytes == got.bytes)
        << "case " << it << ": code " << p.code << (p.alpha ? " alpha" : "") << " option " << p.option
        << (p.grey ? " grey" : "") << (swap ? " swapped" : "") << " level " << p.level << ", frame " << fw
        << "x" << fh << ", rect " << sx << "," << sy << " " << w << "x" << h << " at " << dx << "," << dy
        << "+" << misalign;
  }
}

// Marked areas, and the right and bottom remainders whatever the map says; a map without a
// zero entry converts everything.
TEST(ConvertRandom, ChangedAreasUnderEveryOption) {
  LimitGuard restore;
  std::mt19937 rng(15351535);
  for (int it = 0; it < 1500; ++it) {
    // Whole 16-pixel areas plus an even remainder of 0 to 14.
    const int fw = 16 * (1 + int(rng() % 5)) + 2 * int(rng() % 8);
    const int fh = 16 * (1 + int(rng() % 3)) + 2 * int(rng() % 8);
    Frame f = cmodel::MakeFrame(fw, fh, rng());
    const Pick p = RandomPick(rng);
    // One map entry per 16 x 16 area, partial ones included, row after row; the extra last entry
    // stays 0 and is left out of any_zero.
    const int stride = (fw + 15) / 16, area_rows = (fh + 15) / 16;
    std::vector<uint8_t> map(size_t(stride) * area_rows + 1, 0);
    const bool full = rng() % 8 == 0;
    // One case in eight marks every area; otherwise each is marked with chance one in three.
    for (size_t i = 0; i + 1 < map.size(); ++i) map[i] = full || rng() % 3 == 0;
    bool any_zero = false;
    for (size_t i = 0; i + 1 < map.size(); ++i) any_zero = any_zero || !map[i];
    int sx = 16 * int(rng() % stride), sy = 16 * int(rng() % area_rows);
    if (sx >= fw) sx = 0;
    if (sy >= fh) sy = 0;
    const int w = 1 + int(rng() % (fw - sx)), h = 1 + int(rng() % (fh - sy));
    const int dx = int(rng() % 3), dy = int(rng() % 3);
    const cmodel::Geometry g = cmodel::GeometryOf(p.option);
    const int bpp = cmodel::BytesPerPixel(p.code);
    const int dw = dx + w * g.xs, dh = dy + h * g.ys;
    Dest got = cmodel::MakeDest(dw * bpp, dh), want = got;
    // Places a source area at dx, dy plus its offset from sx, sy scaled by xs and ys.
    auto expect = [&](int ax, int ay, int aw, int ah) {
      cmodel::Expect(want, f, p.code, p.option, p.grey, p.level != 0, false, p.alpha, dx + (ax - sx) * g.xs,
                     dy + (ay - sy) * g.ys, ax, ay, aw, ah);
    };
    if (!any_zero) {
      expect(sx, sy, w, h);
    } else {
      // Only whole areas follow the map; for example w = 40, h = 20 gives two columns and one
      // band, then a right strip 8 wide over all 20 rows and a bottom strip 32 wide and 4 high.
      const int cols = w / 16, bands = h / 16;
      for (int b = 0; b < bands; ++b)
        for (int c = 0; c < cols; ++c)
          if (map[size_t(sy / 16 + b) * stride + sx / 16 + c]) expect(sx + 16 * c, sy + 16 * b, 16, 16);
      if (w % 16) expect(sx + 16 * cols, sy, w % 16, h);
      if (h % 16) expect(sx, sy + 16 * bands, 16 * cols, h % 16);
    }
    vell::YuvTarget t{got.base(), got.pitch, dw, dh, dx, dy};
    vell::YuvSource s{f.planes.data(), fw, fh, p.alpha ? f.alpha.data() : nullptr};
    vell::YuvConvert(t, s, sx, sy, w, h, FlagsOf(p, false), map.data(), stride);
    ASSERT_TRUE(want.bytes == got.bytes)
        << "case " << it << ": code " << p.code << (p.alpha ? " alpha" : "") << " option " << p.option
        << (p.grey ? " grey" : "") << " level " << p.level << ", frame " << fw << "x" << fh << ", rect " << sx
        << "," << sy << " " << w << "x" << h << (any_zero ? "" : ", all marked");
  }
}

}  // namespace
