// Every format and display option, on the portable path and on each vector instruction set
// the processor has, against the reference model; guard bytes around the destination.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "convert/yuv_convert.h"
#include "convert/yuv_cpu.h"
#include "tests/convert_model.h"

namespace {

using cmodel::Dest;
using cmodel::Frame;

struct Level {
  const char* name;
  vell::VectorLevel level;  // kVectorNone: the portable path (flag bit 18)
};

std::vector<Level> Levels() {
  std::vector<Level> out = {{"portable", vell::kVectorNone}};
  const vell::VectorLevel cpu = vell::CpuVectorLevel();
  if (cpu >= vell::kVectorSse2) out.push_back({"sse2", vell::kVectorSse2});
  if (cpu >= vell::kVectorSsse3) out.push_back({"ssse3", vell::kVectorSsse3});
  if (cpu >= vell::kVectorAvx2) out.push_back({"avx2", vell::kVectorAvx2});
  return out;
}

struct LevelGuard {
  ~LevelGuard() { vell::YuvSetVectorLimit(vell::kVectorAvx2); }
};

struct Rect {
  int sx, sy, w, h, dx, dy, misalign;
};

// First differing byte, described.
std::string Diff(const Dest& want, const Dest& got) {
  for (size_t i = 0; i < want.bytes.size(); ++i) {
    if (want.bytes[i] != got.bytes[i]) {
      const long off = long(i) - want.guard;
      char buf[160];
      std::snprintf(buf, sizeof buf, "byte %ld (row %ld, column byte %ld): want %02x got %02x", off,
                    off >= 0 ? off / want.pitch : -1, off >= 0 ? off % want.pitch : off, want.bytes[i],
                    got.bytes[i]);
      return buf;
    }
  }
  return "";
}

struct Format {
  int code;
  bool alpha;
};

const Format kFormats[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, false},
                           {5, true},  {6, true},  {7, false}, {7, true},  {8, false}, {8, true},
                           {9, false}, {10, false}, {11, false}, {12, false}, {13, false}, {14, false}};

// Converts r of f into a fresh destination and compares with the model.
void Check(Frame& f, const Format& fm, int option, bool grey, const Level& lv, const Rect& r,
           bool swap = false) {
  const cmodel::Geometry g = cmodel::GeometryOf(option);
  const int bpp = cmodel::BytesPerPixel(fm.code);
  const int dw = (r.dx + r.w * g.xs) + 3, dh = r.dy + r.h * g.ys + 2;
  Dest got = cmodel::MakeDest(dw * bpp + 7, dh), want = got;
  got.guard = want.guard = 64 + r.misalign;
  got.bytes.resize(got.bytes.size() + r.misalign, 0xA5);
  want.bytes = got.bytes;
  const bool vector = lv.level != vell::kVectorNone;
  cmodel::Expect(want, f, fm.code, option, grey, vector, swap, fm.alpha, r.dx, r.dy, r.sx, r.sy, r.w, r.h);
  vell::YuvSetVectorLimit(vector ? lv.level : vell::kVectorAvx2);
  uint32_t flags = uint32_t(fm.code) | uint32_t(option) << 28 | (grey ? 0x20000u : 0) |
                   (vector ? 0 : 0x40000u) | (swap ? 0x10000u : 0);
  vell::YuvTarget t{got.base(), got.pitch, dw, dh, r.dx, r.dy};
  vell::YuvSource s{f.planes.data(), f.w, f.h, fm.alpha ? f.alpha.data() : nullptr};
  vell::YuvConvert(t, s, r.sx, r.sy, r.w, r.h, flags);
  ASSERT_EQ(Diff(want, got), "") << "code " << fm.code << (fm.alpha ? " alpha" : "") << " option "
                                 << option << (grey ? " grey " : " colour ") << lv.name << " rect "
                                 << r.sx << "," << r.sy << " " << r.w << "x" << r.h << " at " << r.dx
                                 << "," << r.dy << "+" << r.misalign;
}

TEST(ConvertVector, EveryFormatOptionAndLevelMatchesTheModel) {
  LevelGuard restore;
  Frame f = cmodel::MakeFrame(80, 36, 7);
  const Rect rects[] = {
      {0, 0, 80, 36, 0, 0, 0},   // whole frame
      {1, 1, 77, 33, 3, 2, 1},   // odd start, odd size, unaligned destination
      {5, 3, 1, 1, 2, 1, 2},     // one pixel
      {2, 4, 47, 1, 1, 0, 3},    // one row
      {3, 0, 34, 36, 0, 5, 0},   // odd source x, aligned destination
  };
  for (const Level& lv : Levels())
    for (const Format& fm : kFormats)
      for (int option = 0; option < 8; ++option)
        for (int grey = 0; grey < 2; ++grey)
          for (const Rect& r : rects) {
            Check(f, fm, option, grey, lv, r);
            if (HasFatalFailure()) return;
          }
}

// Wide frames exercise the long group runs (32 pixels per AVX2 step).
TEST(ConvertVector, WideFramesMatchTheModel) {
  LevelGuard restore;
  Frame f = cmodel::MakeFrame(272, 8, 11);
  for (const Level& lv : Levels())
    for (const Format& fm : kFormats)
      for (int option : {0, 4}) {
        Check(f, fm, option, false, lv, {0, 0, 272, 8, 0, 0, 0});
        Check(f, fm, option, false, lv, {1, 2, 270, 5, 1, 1, 2});
        if (HasFatalFailure()) return;
      }
}

// With luma inside 16..234 the vector arithmetic has nothing to differ in: the portable
// and the vector output are the same bytes. (The grey table scales by 255/219, the vector
// grey by 38154/32768; they part only where (y - 16) * 255 / 219 is whole: y 89 and 162.)
TEST(ConvertVector, PortableAndVectorAgreeInsideStudioRange) {
  LevelGuard restore;
  Frame f = cmodel::MakeFrame(96, 20, 3, 16, 234);
  for (int i = 0; i < f.w * f.h; ++i)
    if (f.planes[i] == 89 || f.planes[i] == 162) f.planes[i] = 90;
  const int bpp_max = 4;
  for (const Level& lv : Levels()) {
    if (lv.level == vell::kVectorNone) continue;
    vell::YuvSetVectorLimit(lv.level);
    for (const Format& fm : kFormats)
      for (int option = 0; option < 8; ++option)
        for (int grey = 0; grey < 2; ++grey) {
          // The 16-bit grey of the vector routines scales luma at field precision.
          if (grey && fm.code >= 7 && fm.code <= 12) continue;
          std::vector<uint8_t> out[2];
          for (int pass = 0; pass < 2; ++pass) {
            out[pass].assign(size_t(192 * bpp_max) * 40, 0x5A);
            vell::YuvTarget t{out[pass].data(), 192 * bpp_max, 192, 40, 1, 0};
            vell::YuvSource s{f.planes.data(), f.w, f.h, fm.alpha ? f.alpha.data() : nullptr};
            const uint32_t flags = uint32_t(fm.code) | uint32_t(option) << 28 |
                                   (grey ? 0x20000u : 0) | (pass ? 0 : 0x40000u);
            vell::YuvConvert(t, s, 1, 1, 93, 19, flags);
          }
          ASSERT_TRUE(out[0] == out[1]) << lv.name << " code " << fm.code << " option " << option
                                        << " grey " << grey;
        }
  }
}

}  // namespace
