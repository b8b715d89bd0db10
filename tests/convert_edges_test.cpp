// Conversion edge cases: tables, luma extremes, chroma order, alignment, formats without
// alpha, clipping of bad rectangles, YV12, and the utility library's exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "convert/yuv_convert.h"
#include "convert/yuv_cpu.h"
#include "convert/yuv_tables.h"
#include "tests/convert_model.h"
#include "tests/testutil.h"
#include "yuvblit.h"

namespace {

using cmodel::Frame;

constexpr uint32_t kPortable = 0x40000;

// A frame of one colour.
Frame Flat(int w, int h, int y, int u, int v) {
  Frame f;
  f.w = w;
  f.h = h;
  f.planes.assign(size_t(w) * h * 3 / 2, uint8_t(u));
  std::memset(f.planes.data(), y, size_t(w) * h);
  std::memset(f.planes.data() + size_t(w) * h, v, size_t(w / 2) * (h / 2));  // Cr first
  f.alpha.assign(size_t(w) * h, 200);
  return f;
}

uint32_t Read(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Converts a whole frame with YuvConvert into a tight buffer.
std::vector<uint8_t> Convert(Frame& f, uint32_t flags, bool alpha = false, int misalign = 0) {
  const int code = int(flags & 15);
  int dw, dh;
  vell::YuvDisplaySize(int(flags >> 28) & 7, f.w, f.h, &dw, &dh);
  const int bpp = cmodel::BytesPerPixel(code);
  std::vector<uint8_t> buf(size_t(dw) * dh * bpp * (code == 15 ? 2 : 1) + 8, 0xA5);
  vell::YuvTarget t{buf.data() + misalign, dw * bpp, dw, dh, 0, 0};
  vell::YuvSource s{f.planes.data(), f.w, f.h, alpha ? f.alpha.data() : nullptr};
  vell::YuvConvert(t, s, 0, 0, f.w, f.h, flags);
  return std::vector<uint8_t>(buf.begin() + misalign, buf.end() - 8 + misalign);
}

TEST(ConvertTables, MatchTheDefiningValues) {
  YUV_init(-1);
  const vell::YuvTables& t = vell::g_yuv;
  EXPECT_EQ(t.y_table[0], 0);
  EXPECT_EQ(t.y_table[16], 0);
  EXPECT_EQ(t.y_table[17], 1);    // 38154 / 32768 = 1.16
  EXPECT_EQ(t.y_table[235], 254);  // 219 * 38154 / 32768 = 254.99
  EXPECT_EQ(t.y_table[255], 254);
  EXPECT_EQ(t.b_from_u[0], -258);
  EXPECT_EQ(t.b_from_u[255], 256);
  EXPECT_EQ(t.r_from_v[0], -204);
  EXPECT_EQ(t.r_from_v[255], 202);
  EXPECT_EQ(t.g_from_u[0], 50);     // 128 * 12837 / 32768 = 50.1
  EXPECT_EQ(t.g_from_v[255], -103);  // -127 * 26639 / 32768 = -103.2, toward zero
  EXPECT_EQ(t.b_from_u_pair[0], int32_t(0xFEFEFEFEu));  // -258 = 0xFEFE in both halves
  EXPECT_EQ(t.clamp[-1], 0);
  EXPECT_EQ(t.clamp[255], 255);
  EXPECT_EQ(t.clamp[511], 255);
  EXPECT_EQ(t.y_clamp_ptr[235], t.clamp + 254);
  YUV_init(10);  // 5:6:5
  EXPECT_EQ(t.g16[255], 63 << 5);
  EXPECT_EQ(t.r16[600], 31 << 11);
  EXPECT_EQ(t.b16[-300], 0);
  EXPECT_EQ(t.grey16[235], 0xFFFFu);
  EXPECT_EQ(t.grey16[16], 0u);
  EXPECT_EQ(t.alpha4[0xAB], 0xA000);
}

// The 16-bit parameters of every code, written out from the packing table: field widths
// and shifts through the three-part channel tables, and the vector grey constants.
TEST(ConvertTables, SixteenBitParametersPerCode) {
  struct Row {
    int code, b_bits, g_bits, g_shift, r_bits, r_shift, gain, bias, unit;
  } rows[] = {
      {7, 4, 4, 4, 4, 8, 4769, 32752, 0x0111},   {8, 5, 5, 5, 5, 10, 9538, 32736, 0x0421},
      {9, 5, 5, 5, 5, 10, 9538, 32736, 0x0421},  {10, 5, 6, 5, 5, 11, 9538, 32736, 0x0841},
      {11, 6, 5, 6, 5, 11, 9538, 32736, 0x0842}, {12, 6, 6, 6, 4, 12, 4769, 32752, 0x1104},
      {3, 0, 0, 0, 0, 0, 0, 0, 0},  // not a 16-bit code: no fields at all
  };
  const vell::YuvTables& t = vell::g_yuv;
  for (const Row& r : rows) {
    YUV_init(r.code);
    auto field = [](int c, int bits, int shift) { return bits ? (c >> (8 - bits)) << shift : 0; };
    for (int c = 0; c < 256; ++c) {
      ASSERT_EQ(t.r16[c], field(c, r.r_bits, r.r_shift)) << r.code << " " << c;
      ASSERT_EQ(t.g16[c], field(c, r.g_bits, r.g_shift)) << r.code << " " << c;
      ASSERT_EQ(t.b16[c], field(c, r.b_bits, 0)) << r.code << " " << c;
    }
    // Below 0 nothing, above 255 the whole field.
    EXPECT_EQ(t.r16[-200] | t.g16[-1] | t.b16[-258], 0) << r.code;
    EXPECT_EQ(t.r16[256], ((1 << r.r_bits) - 1) << r.r_shift) << r.code;
    EXPECT_EQ(t.g16[400], ((1 << r.g_bits) - 1) << r.g_shift) << r.code;
    EXPECT_EQ(t.b16[510], (1 << r.b_bits) - 1) << r.code;
    EXPECT_EQ(t.p16.gain, r.gain) << r.code;
    EXPECT_EQ(t.p16.bias, r.bias) << r.code;
    EXPECT_EQ(t.p16.unit, r.unit) << r.code;
    if (r.bias) {
      EXPECT_EQ(t.p16.grey_max, 32767 - r.bias) << r.code;  // what the add-and-subtract clamp leaves
    }
  }
}

// Grey tables: g = (i - 16) * 255 / 219 truncated, black up to 16, white from 235.
TEST(ConvertTables, GreyValues) {
  const vell::YuvTables& t = vell::g_yuv;
  YUV_init(12);  // R 4 bits at 12, G 6 at 6, B 6 at 0
  EXPECT_EQ(t.grey32[16], 0u);
  EXPECT_EQ(t.grey32[17], 0x010101u);   // 255 / 219 = 1.16
  EXPECT_EQ(t.grey32[100], 0x616161u);  // 84 * 255 / 219 = 97.8
  EXPECT_EQ(t.grey32[234], 0xFDFDFDu);  // 218 * 255 / 219 = 253.8
  EXPECT_EQ(t.grey32[235], 0xFFFFFFu);
  EXPECT_EQ(t.grey16[100], uint32_t(6 << 12 | 24 << 6 | 24));  // 97 at 4, 6 and 6 bits
  EXPECT_EQ(t.grey16_pair[100], uint32_t(6 << 12 | 24 << 6 | 24) * 0x10001u);
  EXPECT_EQ(t.grey16[240], 0xFFFFu);
  YUV_init(7);  // 4:4:4 leaves bits 12-15 for alpha
  EXPECT_EQ(t.grey16[100], uint32_t(6 << 8 | 6 << 4 | 6));
  EXPECT_EQ(t.grey16[235], 0x0FFFu);
  EXPECT_EQ(t.grey16[3], 0u);
}

// Luma 16 is black and luma 235 with neutral chroma 254 in every RGB format of the
// portable path; the grey path maps 235 to white.
TEST(ConvertEdges, LumaExtremesOnThePortablePath) {
  for (int code = 1; code <= 12; ++code) {
    const cmodel::Packing p = cmodel::PackingOf(code);
    const int bpp = cmodel::BytesPerPixel(code);
    Frame black = Flat(8, 4, 16, 128, 128), white = Flat(8, 4, 235, 128, 128);
    const auto b = Convert(black, uint32_t(code) | kPortable);
    const auto w = Convert(white, uint32_t(code) | kPortable);
    const auto g = Convert(white, uint32_t(code) | kPortable | 0x20000);
    uint32_t want_white, want_grey;
    if (bpp >= 3) {
      want_white = 0xFEFEFE;
      want_grey = 0xFFFFFF;
    } else {
      // 254 truncated to each field width, and every field full for the grey white.
      want_white = uint32_t((254 >> (8 - p.rb)) << p.rs | (254 >> (8 - p.gb)) << p.gs | (254 >> (8 - p.bb)));
      want_grey = uint32_t(((1 << p.rb) - 1) << p.rs | ((1 << p.gb) - 1) << p.gs | ((1 << p.bb) - 1));
    }
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(Read(&b[size_t(i) * bpp], bpp), 0u) << "code " << code;
      ASSERT_EQ(Read(&w[size_t(i) * bpp], bpp), want_white) << "code " << code;
      ASSERT_EQ(Read(&g[size_t(i) * bpp], bpp), want_grey) << "code " << code;
    }
  }
}

// Cb 0 drives blue 258 below the luma: the result is 0 on both paths, also for black.
TEST(ConvertEdges, BlueFarBelowZeroIsZero) {
  Frame f = Flat(32, 4, 16, 0, 128);
  for (uint32_t vec : {kPortable, 0u}) {
    const auto out = Convert(f, 3 | vec);
    for (int i = 0; i < 32 * 4; ++i) ASSERT_EQ(out[size_t(i) * 4], 0) << i;
  }
}

// A frame stored Cb first and converted with bit 16 gives exactly the output of the same
// frame stored Cr first, in every format, option and path.
TEST(ConvertEdges, ChromaOrderBitSwapsThePlanes) {
  Frame cr_first = cmodel::MakeFrame(48, 20, 5);
  Frame cb_first = cr_first;
  const size_t luma = size_t(48) * 20, quarter = luma / 4;
  std::memcpy(cb_first.planes.data() + luma, cr_first.planes.data() + luma + quarter, quarter);
  std::memcpy(cb_first.planes.data() + luma + quarter, cr_first.planes.data() + luma, quarter);
  for (uint32_t code = 1; code <= 15; ++code)
    for (uint32_t option : {0u, 4u})
      for (uint32_t vec : {kPortable, 0u}) {
        const uint32_t flags = code | option << 28 | vec;
        EXPECT_EQ(Convert(cr_first, flags), Convert(cb_first, flags | 0x10000)) << code << " " << option;
      }
}

// A 24-bit destination at 1, 2 or 3 bytes past a 4-byte boundary gets the same picture.
TEST(ConvertEdges, MisalignedTwentyFourBitDestination) {
  Frame f = cmodel::MakeFrame(70, 10, 9);
  for (uint32_t code : {1u, 2u})
    for (uint32_t option : {0u, 3u})
      for (uint32_t vec : {kPortable, 0u}) {
        const auto aligned = Convert(f, code | option << 28 | vec, false, 0);
        for (int m = 1; m < 4; ++m) EXPECT_EQ(aligned, Convert(f, code | option << 28 | vec, false, m)) << m;
      }
}

// Codes 5 to 8 without an alpha plane produce the formats without alpha.
TEST(ConvertEdges, AlphaCodesWithoutAlphaPlane) {
  Frame f = cmodel::MakeFrame(40, 8, 2);
  for (uint32_t vec : {kPortable, 0u}) {
    EXPECT_EQ(Convert(f, 5 | vec), Convert(f, 3 | vec));
    EXPECT_EQ(Convert(f, 6 | vec), Convert(f, 4 | vec));
    EXPECT_EQ(Convert(f, 8 | vec), Convert(f, 9 | vec));
    // 4:4:4 packing with bits 12-15 zero.
    const auto out = Convert(f, 7 | vec);
    for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i + 1] & 0xF0, 0) << i;
    // With the alpha plane the alpha field is filled.
    const auto with = Convert(f, 5 | vec, true);
    for (size_t i = 0; i < with.size(); i += 4) ASSERT_EQ(with[i + 3], f.alpha[i / 4]) << i;
  }
}

TEST(ConvertEdges, FormatZeroWritesNothing) {
  Frame f = cmodel::MakeFrame(16, 4, 1);
  std::vector<uint8_t> buf(16 * 4 * 4, 0xA5);
  vell::YuvTarget t{buf.data(), 64, 16, 4, 0, 0};
  vell::YuvSource s{f.planes.data(), 16, 4, nullptr};
  vell::YuvConvert(t, s, 0, 0, 16, 4, 0);
  YUV_blit_16bpp(buf.data(), 0, 0, 64, f.planes.data(), 0, 0, 16, 4, 16, 4, 3);  // not a 16-bit code
  EXPECT_EQ(buf, std::vector<uint8_t>(16 * 4 * 4, 0xA5));
}

// Rectangles reaching past the frame or the destination are clipped; guard bytes stay.
TEST(ConvertEdges, BadRectanglesAreClipped) {
  Frame f = cmodel::MakeFrame(32, 16, 4);
  struct Case {
    int sx, sy, w, h, dx, dy;                 // as passed
    int csx, csy, cw, ch, cdx, cdy;           // after clipping
  } cases[] = {
      {20, 10, 50, 50, 0, 0, 20, 10, 12, 6, 0, 0},      // past the frame
      {0, 0, 32, 16, 30, 10, 0, 0, 10, 6, 30, 10},      // past the destination (40 x 16)
      {-3, -2, 10, 10, 0, 0, 0, 0, 7, 8, 3, 2},         // negative source start
      {4, 4, 10, 10, -5, -1, 9, 5, 5, 9, 0, 0},         // negative destination start
      {0, 0, 1 << 30, 1 << 30, 0, 0, 0, 0, 32, 16, 0, 0},  // huge sizes
      {40, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0},            // nothing inside
  };
  for (uint32_t code : {1u, 3u, 10u, 13u, 14u})
    for (uint32_t vec : {kPortable, 0u}) {
      const int bpp = cmodel::BytesPerPixel(int(code));
      for (const Case& c : cases) {
        cmodel::Dest got = cmodel::MakeDest(40 * bpp, 16), want = got;
        if (c.cw > 0)
          cmodel::Expect(want, f, int(code), 0, false, vec == 0, false, false, c.cdx, c.cdy, c.csx,
                         c.csy, c.cw, c.ch);
        vell::YuvTarget t{got.base(), got.pitch, 40, 16, c.dx, c.dy};
        vell::YuvSource s{f.planes.data(), f.w, f.h, nullptr};
        vell::YuvConvert(t, s, c.sx, c.sy, c.w, c.h, code | vec);
        ASSERT_TRUE(want.bytes == got.bytes) << "code " << code << " case " << c.sx << "," << c.sy;
      }
    }
}

// The exported entry points bound the width by the pitch.
TEST(ConvertEdges, EntryPointClipsToThePitch) {
  Frame f = cmodel::MakeFrame(32, 8, 4);
  cmodel::Dest got = cmodel::MakeDest(10 * 4, 8), want = got;
  cmodel::Expect(want, f, 3, 0, false, false, false, false, 4, 0, 0, 0, 6, 8);
  YUV_blit_32bpp(got.base(), 4, 0, 40, f.planes.data(), 0, 0, 32, 8, 32, 8, kPortable);
  EXPECT_TRUE(want.bytes == got.bytes);
}

// YUY2 and UYVY write whole pixel pairs: an odd span leaves its last pixel alone and a
// one-pixel rectangle writes nothing.
TEST(ConvertEdges, PairFormatsWriteWholePairs) {
  Frame f = cmodel::MakeFrame(32, 4, 8);
  for (uint32_t code : {13u, 14u})
    for (uint32_t vec : {kPortable, 0u}) {
      std::vector<uint8_t> buf(32 * 2 * 4, 0xA5);
      vell::YuvTarget t{buf.data(), 64, 32, 4, 0, 0};
      vell::YuvSource s{f.planes.data(), 32, 4, nullptr};
      vell::YuvConvert(t, s, 0, 0, 7, 4, code | vec);
      for (int r = 0; r < 4; ++r) {
        // Pixels 0-5 as three pairs, pixel 6 untouched.
        for (int p = 0; p < 3; ++p) {
          const uint8_t y0 = f.Y(2 * p, r), y1 = f.Y(2 * p + 1, r);
          const uint8_t u = f.Second(p, r / 2), v = f.First(p, r / 2);
          const uint8_t want[2][4] = {{y0, u, y1, v}, {u, y0, v, y1}};
          EXPECT_EQ(0, std::memcmp(&buf[size_t(r) * 64 + 4 * p], want[code - 13], 4)) << r << " " << p;
        }
        EXPECT_EQ(buf[size_t(r) * 64 + 12], 0xA5) << "pixel 6 of row " << r;
        EXPECT_EQ(buf[size_t(r) * 64 + 13], 0xA5);
      }
      std::vector<uint8_t> one(32 * 2 * 4, 0xA5);
      vell::YuvTarget t1{one.data(), 64, 32, 4, 0, 0};
      vell::YuvConvert(t1, s, 3, 1, 1, 1, code | vec);
      EXPECT_EQ(one, std::vector<uint8_t>(32 * 2 * 4, 0xA5));
    }
}

// YV12: odd coordinates start one pixel in and convert an even size; V then U planes
// after the destination's luma; grey fills the chroma with 128; nothing outside.
TEST(ConvertEdges, Yv12Copy) {
  Frame f = cmodel::MakeFrame(16, 8, 6);
  const int dp = 20, dh = 10;
  for (bool grey : {false, true}) {
    std::vector<uint8_t> buf(size_t(dp) * dh * 3 / 2 + 64, 0xA5);
    uint8_t* dest = buf.data() + 32;
    YUV_blit_YV12(dest, 1, 3, dp, dh, f.planes.data(), 3, 1, 9, 5, 16, 8, grey ? 0x20000 : 0);
    // Source (4, 2) to destination (2, 4), 8 x 4 luma, 4 x 2 chroma.
    std::vector<uint8_t> want(buf.size(), 0xA5);
    uint8_t* w = want.data() + 32;
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 8; ++x) w[(4 + r) * dp + 2 + x] = f.Y(4 + x, 2 + r);
    uint8_t* v = w + dp * dh;
    uint8_t* u = v + (dp / 2) * (dh / 2);
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 4; ++x) {
        v[(2 + r) * (dp / 2) + 1 + x] = grey ? 128 : f.First(2 + x, 1 + r);
        u[(2 + r) * (dp / 2) + 1 + x] = grey ? 128 : f.Second(2 + x, 1 + r);
      }
    EXPECT_EQ(buf, want) << grey;
  }
  // Clipped at the destination's bottom right: only what fits.
  std::vector<uint8_t> buf(size_t(dp) * dh * 3 / 2 + 64, 0xA5);
  YUV_blit_YV12(buf.data() + 32, 14, 6, dp, dh, f.planes.data(), 0, 0, 16, 8, 16, 8, 0);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(buf[i], 0xA5);
    EXPECT_EQ(buf[buf.size() - 1 - i], 0xA5);
  }
  EXPECT_EQ(buf[32 + 9 * dp + 19], f.Y(5, 3));
  EXPECT_EQ(buf[32 + 5 * dp + 19], 0xA5);
}

// libkeputil exports the 32-bit conversion; it gives the same bytes as the toolkit's own.
TEST(ConvertEdges, UtilityLibraryExportsTheConversion) {
  const std::string lib = vtest::BuiltProgram("mediautil/libkeputil.so");
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto init = reinterpret_cast<void (*)(int32_t)>(dlsym(h, "YUV_init"));
  auto blit = reinterpret_cast<decltype(&YUV_blit_32bpp)>(dlsym(h, "YUV_blit_32bpp"));
  auto blit_a = reinterpret_cast<decltype(&YUV_blit_32abpp)>(dlsym(h, "YUV_blit_32abpp"));
  ASSERT_TRUE(init && blit && blit_a);
  EXPECT_EQ(dlsym(h, "YUV_blit_24bpp"), nullptr);  // not exported by the library
  Frame f = cmodel::MakeFrame(40, 10, 12);
  std::vector<uint8_t> a(40 * 10 * 4, 0), b(40 * 10 * 4, 1), c(40 * 10 * 4, 2), d(40 * 10 * 4, 3);
  init(3);
  blit(a.data(), 0, 0, 160, f.planes.data(), 0, 0, 40, 10, 40, 10, 3);
  YUV_blit_32bpp(b.data(), 0, 0, 160, f.planes.data(), 0, 0, 40, 10, 40, 10, 3);
  EXPECT_EQ(a, b);
  blit_a(c.data(), 0, 0, 160, f.planes.data(), 0, 0, 40, 10, 40, 10, f.alpha.data(), 5);
  YUV_blit_32abpp(d.data(), 0, 0, 160, f.planes.data(), 0, 0, 40, 10, 40, 10, f.alpha.data(), 5);
  EXPECT_EQ(c, d);
  dlclose(h);
}

}  // namespace
