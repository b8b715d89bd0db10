// Display options, the changed-area walk, and the lead and duplication measurements
// driven by an injected time-stamp counter.
#include <gtest/gtest.h>

#include <cstring>

#include "convert/yuv_convert.h"
#include "convert/yuv_cpu.h"
#include "kepmem.h"
#include "tests/convert_model.h"

namespace {

using cmodel::Dest;
using cmodel::Frame;

constexpr uint32_t kPortable = 0x40000;

// Counter whose readings come in (start, end) pairs; measurement i lasts delta[i % 2].
struct FakeTsc {
  static inline uint64_t now = 0;
  static inline uint64_t calls = 0;
  static inline uint64_t delta[2] = {100, 100};
  static uint64_t Read() {
    if (calls++ % 2 == 1) now += delta[(calls / 2 - 1) % 2];
    return now;
  }
  FakeTsc(uint64_t first, uint64_t second) {
    now = 1000;
    calls = 0;
    delta[0] = first;
    delta[1] = second;
    vell::YuvSetTsc(&Read);
  }
  ~FakeTsc() { vell::YuvSetTsc(vell::YuvTscDefault()); }
};

void Blit(Frame& f, Dest& d, int dw, int dh, uint32_t flags, int sx, int sy, int w, int h, int dx,
         int dy, const uint8_t* map = nullptr, int stride = 0) {
  vell::YuvTarget t{d.base(), d.pitch, dw, dh, dx, dy};
  vell::YuvSource s{f.planes.data(), f.w, f.h, nullptr};
  vell::YuvConvert(t, s, sx, sy, w, h, flags, map, stride);
}

// Option 4 fills a 640 x 480 destination from 320 x 240; option 5 only its even rows.
TEST(ConvertOptions, DoubledOptionsCoverTheirArea) {
  Frame f = cmodel::MakeFrame(320, 240, 21);
  for (uint32_t vec : {kPortable, 0u}) {
    Dest d4 = cmodel::MakeDest(640 * 4, 480), d5 = d4;
    Blit(f, d4, 640, 480, 3 | 4u << 28 | vec, 0, 0, 320, 240, 0, 0);
    Blit(f, d5, 640, 480, 3 | 5u << 28 | vec, 0, 0, 320, 240, 0, 0);
    for (int r = 0; r < 480; ++r)
      for (int x = 0; x < 640; ++x) {
        // The fourth byte of a 32-bit pixel without alpha is 0 once written (0xA5 before).
        ASSERT_EQ(d4.base()[size_t(r) * 640 * 4 + x * 4 + 3], 0) << r << " " << x;
        ASSERT_EQ(d5.base()[size_t(r) * 640 * 4 + x * 4 + 3], (r & 1) ? 0xA5 : 0) << r << " " << x;
      }
    // Each 2 x 2 block is one source pixel.
    for (int r = 0; r < 480; r += 2)
      for (int x = 0; x < 640; x += 2) {
        const uint8_t* p = d4.base() + size_t(r) * 2560 + x * 4;
        ASSERT_EQ(0, std::memcmp(p, p + 4, 4));
        ASSERT_EQ(0, std::memcmp(p, p + 2560, 8));
      }
  }
}

// Option 6 on a 240-row source writes 120 rows, at destination rows 0, 2, ... 238.
TEST(ConvertOptions, OneTimesInterlacedWritesEvenRows) {
  Frame f = cmodel::MakeFrame(64, 240, 22);
  for (uint32_t vec : {kPortable, 0u}) {
    Dest d = cmodel::MakeDest(64 * 4, 240);
    Blit(f, d, 64, 240, 3 | 6u << 28 | vec, 0, 0, 64, 240, 0, 0);
    int written = 0;
    for (int r = 0; r < 240; ++r) {
      const uint8_t* row = d.base() + size_t(r) * 256;
      bool all = true, none = true;
      for (int x = 0; x < 64; ++x) {
        all = all && row[x * 4 + 3] == 0;
        none = none && row[x * 4 + 3] == 0xA5;
      }
      EXPECT_TRUE((r & 1) ? none : all) << r;
      written += all;
    }
    EXPECT_EQ(written, 120);
  }
}

TEST(ConvertOptions, OptionsZeroAndSevenAreTheSame) {
  Frame f = cmodel::MakeFrame(50, 30, 23);
  for (uint32_t code : {1u, 3u, 9u, 13u})
    for (uint32_t vec : {kPortable, 0u}) {
      Dest a = cmodel::MakeDest(64 * 4, 32), b = a;
      Blit(f, a, 64, 32, code | vec, 1, 1, 49, 29, 3, 1);
      Blit(f, b, 64, 32, code | 7u << 28 | vec, 1, 1, 49, 29, 3, 1);
      EXPECT_TRUE(a.bytes == b.bytes) << code;
    }
}

// Doubling across for YUY2 and UYVY: every luma sample twice, each output pair with the
// chroma of its source pixel's 2 x 2 block: (Y0, U0, Y0, V0), (Y1, U0, Y1, V0),
// (Y2, U1, Y2, V1), ... Option 5 writes the same on the even destination rows only.
TEST(ConvertOptions, PairFormatsDoubledAcross) {
  Frame f = cmodel::MakeFrame(48, 6, 31);
  for (uint32_t code : {13u, 14u})
    for (uint32_t option : {3u, 5u})
      for (uint32_t vec : {kPortable, 0u}) {
        const int rows = option == 5 ? 12 : 6;
        Dest d = cmodel::MakeDest(96 * 2, rows);
        Blit(f, d, 96, rows, code | option << 28 | vec, 0, 0, 48, 6, 0, 0);
        for (int r = 0; r < rows; ++r) {
          const uint8_t* row = d.base() + size_t(r) * 192;
          if (option == 5 && (r & 1)) {
            for (int i = 0; i < 192; ++i) ASSERT_EQ(row[i], 0xA5) << r;
            continue;
          }
          const int sr = option == 5 ? r / 2 : r;
          for (int x = 0; x < 48; ++x) {
            const uint8_t y = f.Y(x, sr), u = f.Second(x / 2, sr / 2), v = f.First(x / 2, sr / 2);
            const uint8_t yuy2[4] = {y, u, y, v}, uyvy[4] = {u, y, v, y};
            ASSERT_EQ(0, std::memcmp(row + 4 * x, code == 13 ? yuy2 : uyvy, 4))
                << "code " << code << " option " << option << " row " << r << " x " << x;
          }
        }
      }
}

// An odd source top with option 1 converts its first row alone, on two destination rows.
TEST(ConvertOptions, OddTopWithDoubledHeight) {
  Frame f = cmodel::MakeFrame(32, 8, 24);
  for (uint32_t vec : {kPortable, 0u}) {
    Dest d = cmodel::MakeDest(32 * 4, 8);
    Blit(f, d, 32, 8, 3 | 1u << 28 | vec, 0, 1, 32, 3, 0, 0);
    Dest one = cmodel::MakeDest(32 * 4, 1);
    for (int r = 0; r < 3; ++r) {
      Blit(f, one, 32, 1, 3 | vec, 0, 1 + r, 32, 1, 0, 0);
      EXPECT_EQ(0, std::memcmp(d.base() + (2 * r) * 128, one.base(), 128)) << r;
      EXPECT_EQ(0, std::memcmp(d.base() + (2 * r + 1) * 128, one.base(), 128)) << r;
    }
    EXPECT_EQ(d.base()[6 * 128], 0xA5);
  }
}

// The changed-area walk: marked areas, the right and bottom remainders, nothing else.
TEST(ConvertOptions, ChangedAreasOnly) {
  Frame f = cmodel::MakeFrame(88, 40, 25);  // 5 whole area columns + 8, 2 bands + 8 rows
  const int stride = 6;
  for (int option : {0, 3, 4, 6})
    for (uint32_t code : {3u, 2u, 10u, 13u})
      for (uint32_t vec : {kPortable, 0u}) {
        const cmodel::Geometry g = cmodel::GeometryOf(option);
        const int bpp = cmodel::BytesPerPixel(int(code));
        const int dw = 88 * g.xs, dh = 40 * g.ys;
        const uint32_t flags = code | uint32_t(option) << 28 | vec;
        const bool vector = vec == 0;
        // Nothing marked (and no remainder): nothing converted.
        {
          Frame even = cmodel::MakeFrame(80, 32, 26);
          uint8_t none[6 * 2 + 1] = {};
          Dest d = cmodel::MakeDest(80 * g.xs * bpp, 32 * g.ys), want = d;
          Blit(even, d, 80 * g.xs, 32 * g.ys, flags, 0, 0, 80, 32, 0, 0, none, 5);
          EXPECT_TRUE(d.bytes == want.bytes) << "nothing marked, option " << option;
        }
        // Every area marked (no zero in the map): the whole rectangle.
        {
          uint8_t all[6 * 3 + 1];
          std::memset(all, 1, 18);
          all[18] = 0;
          Dest d = cmodel::MakeDest(dw * bpp, dh), want = d;
          cmodel::Expect(want, f, int(code), option, false, vector, false, false, 0, 0, 0, 0, 88, 40);
          Blit(f, d, dw, dh, flags, 0, 0, 88, 40, 0, 0, all, stride);
          EXPECT_TRUE(d.bytes == want.bytes) << "all marked, option " << option << " code " << code;
        }
        // Some marked.
        {
          uint8_t map[6 * 3 + 1] = {};
          const int marked[][2] = {{0, 0}, {0, 3}, {1, 1}, {1, 4}};
          for (auto& m : marked) map[m[0] * stride + m[1]] = 1;
          map[5] = 1;  // the partial column is converted whatever the map says
          Dest d = cmodel::MakeDest(dw * bpp, dh), want = d;
          for (auto& m : marked)
            cmodel::Expect(want, f, int(code), option, false, vector, false, false, 16 * m[1] * g.xs,
                           16 * m[0] * g.ys, 16 * m[1], 16 * m[0], 16, 16);
          cmodel::Expect(want, f, int(code), option, false, vector, false, false, 80 * g.xs, 0, 80, 0, 8, 40);
          cmodel::Expect(want, f, int(code), option, false, vector, false, false, 0, 32 * g.ys, 0, 32, 80, 8);
          Blit(f, d, dw, dh, flags, 0, 0, 88, 40, 0, 0, map, stride);
          EXPECT_TRUE(d.bytes == want.bytes) << "some marked, option " << option << " code " << code;
          // Bit 31 converts everything.
          Dest all = cmodel::MakeDest(dw * bpp, dh), want_all = all;
          cmodel::Expect(want_all, f, int(code), option, false, vector, false, false, 0, 0, 0, 0, 88, 40);
          Blit(f, all, dw, dh, flags | 0x80000000u, 0, 0, 88, 40, 0, 0, map, stride);
          EXPECT_TRUE(all.bytes == want_all.bytes) << "bit 31, option " << option;
        }
      }
}

// Lead measurement: source-aligned faster every time decides for it after the counter
// runs down from 16; destination-aligned faster decides for it after it runs up to 31.
TEST(ConvertTuning, LeadChoiceByMeasurement) {
  Frame f = cmodel::MakeFrame(64, 80, 27);
  uint32_t& word = vell::Kit(vell::kKit32).lead_tuning[vell::TuneSlot(false, false, false)];
  for (int src_faster = 0; src_faster < 2; ++src_faster) {
    FakeTsc tsc(src_faster ? 100 : 50, src_faster ? 50 : 100);
    word = 0;
    Dest d = cmodel::MakeDest(72 * 4, 80), want = d;
    cmodel::Expect(want, f, 3, 0, false, false, false, false, 1, 0, 0, 0, 64, 80);
    Blit(f, d, 72, 80, 3 | kPortable, 0, 0, 64, 80, 1, 0);  // leads 3 (destination) and 0 (source)
    EXPECT_TRUE(d.bytes == want.bytes);
    // 17 comparisons down to 0 and past it, or 16 up to 31 and past it.
    EXPECT_EQ(word, src_faster ? 3u : 1u);
    // A decided word grows by 4 per row and is measured afresh beyond 0x2000.
    Blit(f, d, 72, 80, 3 | kPortable, 0, 0, 64, 80, 1, 0);
    EXPECT_EQ(word, (src_faster ? 3u : 1u) + 320u);
    word = 0x2000 - 3;
    Blit(f, d, 72, 80, 3 | kPortable, 0, 0, 64, 2, 1, 0);
    EXPECT_EQ(word & 1, 0u);
  }
  // Without a counter nothing is measured.
  vell::YuvSetTsc(nullptr);
  word = 0;
  Dest d = cmodel::MakeDest(72 * 4, 80), want = d;
  cmodel::Expect(want, f, 3, 0, false, false, false, false, 1, 0, 0, 0, 64, 80);
  Blit(f, d, 72, 80, 3 | kPortable, 0, 0, 64, 80, 1, 0);
  EXPECT_TRUE(d.bytes == want.bytes);
  EXPECT_EQ(word, 0x80u);
  vell::YuvSetTsc(vell::YuvTscDefault());
}

// Duplication method: a conversion too short to finish leaves the word undecided and
// the next one starts again from counter 32; a long one decides; both methods and the
// fallback without a line buffer give the same picture.
TEST(ConvertTuning, DuplicationMethodByMeasurement) {
  Frame small = cmodel::MakeFrame(64, 40, 28), big = cmodel::MakeFrame(64, 160, 29);
  uint32_t& word = vell::Kit(vell::kKit32).dup_tuning[vell::TuneSlot(false, false, false)];
  for (int copy_faster = 0; copy_faster < 2; ++copy_faster) {
    // Re-conversion is measured first, then the copy.
    FakeTsc tsc(copy_faster ? 100 : 50, copy_faster ? 50 : 100);
    word = 0;
    for (int pass = 0; pass < 2; ++pass) {
      Dest d = cmodel::MakeDest(64 * 4, 80), want = d;
      cmodel::Expect(want, small, 3, 1, false, false, false, false, 0, 0, 0, 0, 64, 40);
      Blit(small, d, 64, 80, 3 | 1u << 28 | kPortable, 0, 0, 64, 40, 0, 0);
      EXPECT_TRUE(d.bytes == want.bytes);
      EXPECT_EQ(word & 1, 0u);
      EXPECT_EQ((word >> 2) & 63, copy_faster ? 22u : 42u) << pass;  // 10 comparisons from 32
    }
    Dest d = cmodel::MakeDest(64 * 4, 320), want = d;
    cmodel::Expect(want, big, 3, 1, false, false, false, false, 0, 0, 0, 0, 64, 160);
    Blit(big, d, 64, 320, 3 | 1u << 28 | kPortable, 0, 0, 64, 160, 0, 0);
    EXPECT_TRUE(d.bytes == want.bytes);
    EXPECT_EQ(word, copy_faster ? 3u : 1u);  // 33 comparisons down from 32, or 32 up
    Blit(big, d, 64, 320, 3 | 1u << 28 | kPortable, 0, 0, 64, 160, 0, 0);
    EXPECT_TRUE(d.bytes == want.bytes);
    EXPECT_EQ(word, (copy_faster ? 3u : 1u) + 640u);
  }
  // Decided for the copy, but the line buffer cannot be had: re-conversion instead.
  vell::YuvReleaseLineBuffer();
  KEPSetMemory([](uint32_t) -> void* { return reinterpret_cast<void*>(~uintptr_t(0)); }, nullptr);
  word = 3;
  Dest d = cmodel::MakeDest(64 * 4 * 2, 160), want = d;
  cmodel::Expect(want, small, 3, 4, false, false, false, false, 0, 0, 0, 0, 64, 40);
  cmodel::Expect(want, small, 3, 4, false, true, false, false, 0, 80, 0, 0, 64, 40);
  for (uint32_t vec : {kPortable, 0u}) {
    vell::Kit(vell::kKit32).dup_tuning[vell::TuneSlot(true, false, vec == 0)] = 3;
    Blit(small, d, 128, 160, 3 | 4u << 28 | vec, 0, 0, 64, 40, 0, vec ? 0 : 80);
  }
  KEPSetMemory(nullptr, nullptr);
  EXPECT_TRUE(d.bytes == want.bytes);
}

}  // namespace
