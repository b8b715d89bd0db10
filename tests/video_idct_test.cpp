// Inverse DCT: a straightforward model of the fixed-point arithmetic, the DC-only
// values, and every vector implementation against the portable one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decoder/idct.h"
#include "decoder/tables.h"
#include "tests/idct_model.h"

namespace {

using namespace vell;

using vtest::ModelIdct;
using vtest::ModelMul;

TEST(VideoIdct, ModelArithmeticFacts) {
  EXPECT_EQ(ModelMul(2896, -1), -2);
  EXPECT_EQ(ModelMul(2896, 1), 1);
}

TEST(VideoIdct, DcOnlyIntraQuantizerZero) {
  // Every pixel is (32 D + 127) >> 8 modulo 256.
  const struct {
    int16_t dc;
    uint8_t pixel;
  } cases[] = {{8, 1}, {1024, 128}, {0, 0}, {2047, 0}, {-8, 0xFF}, {7, 1}, {3, 0}, {-1, 0}};
  for (const auto& c : cases) {
    int16_t coef[64] = {};
    coef[0] = c.dc;
    uint8_t dst[10 + 8 * 10];
    std::memset(dst, 0xAA, sizeof dst);
    InverseDCTPut(coef, IntraQuantTable(0), dst + 10, 10);
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(dst[10 + r * 10 + x], c.pixel) << c.dc;
  }
  // 2047: (65504 + 127) >> 8 = 256 wraps to 0; -8: (-256 + 127) >> 8 = -1 is 255;
  // 7: 351 >> 8 = 1; 3: 223 >> 8 = 0.
}

TEST(VideoIdct, SingleCoefficientWorkedByHand) {
  // Raster 1 (row 0, column 1) = 16, intra quantizer 0 (90901): s = 1454416 >> 11 = 710 in
  // column 1, all rows alike. Each row: a6 = a7 = 710, b0 = 710, b1 = MUL(3784, 710) = 1311,
  // b2 = 601, b3 = MUL(2896, 710) - 601 = 402, b4 = MUL(2217, 710) + 402 - 1311 = -141;
  // d = 710 601 402 141 -141 -402 -601 -710; (d + 127) >> 8 floors the negatives.
  // Raster 8 (row 1, column 0) = -16 and DC -40 under intra quantizer 0 (124989, 65536):
  // column 0 gets s0 = -1280, s1 = -977 and d = -2257 -2109 -1833 -1475 -1085 -727 -451
  // -303, each row then constant.
  struct Case {
    int pos;
    int16_t value, dc;
    uint8_t row_profile[8];  // by column for pos 1, by row for pos 8
  } cases[] = {{1, 16, 0, {3, 2, 2, 1, 255, 254, 254, 253}},
               {8, -16, -40, {247, 248, 249, 250, 252, 253, 254, 255}}};
  for (const Case& c : cases) {
    int16_t coef[64] = {};
    coef[0] = c.dc;
    coef[c.pos] = c.value;
    for (IdctCoreFn core : {InverseDCTCoreC, InverseDCTCoreSSE2(), InverseDCTCoreAVX2()}) {
      if (!core) continue;
      uint8_t out[64];
      InverseDCTBytes(core, coef, IntraQuantTable(0), out);
      for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(out[r * 8 + x], c.row_profile[c.pos == 1 ? x : r]) << c.pos << " " << r << "," << x;
    }
  }
}

std::vector<int16_t> RandomCoefs(std::mt19937& rng, int mode) {
  std::vector<int16_t> c(64, 0);
  std::uniform_int_distribution<int> pos(0, 63), small(-64, 64), any(-32768, 32767);
  const int n = mode == 0 ? 3 : mode == 1 ? 20 : 64;
  for (int i = 0; i < n; ++i) c[pos(rng)] = int16_t(mode == 2 ? any(rng) : small(rng));
  return c;
}

TEST(VideoIdct, PortableMatchesModel) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const auto coef = RandomCoefs(rng, iter % 3);
    const int32_t* q = (iter & 1) ? IntraQuantTable(iter % 16) : InterQuantTable(iter % 16);
    int32_t res[64];
    ModelIdct(coef.data(), q, res);
    uint8_t out[64];
    InverseDCTCoreC(coef.data(), q, out);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], uint8_t(res[i])) << iter << " " << i;

    // add: prediction + result modulo 256, written to a separate block.
    uint8_t pred[64], dst[64];
    for (int i = 0; i < 64; ++i) pred[i] = uint8_t(rng());
    InverseDCTAdd(coef.data(), q, pred, 8, dst, 8);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(dst[i], uint8_t(pred[i] + res[i]));
    // scaled put: each result covers a 2x2 square.
    uint8_t big[16 * 16];
    InverseDCTScaledPut(coef.data(), q, big, 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(big[y * 16 + x], uint8_t(res[(y / 2) * 8 + x / 2]));
  }
}

TEST(VideoIdct, VectorCoresMatchPortable) {
  std::mt19937 rng(11);
  IdctCoreFn cores[2] = {InverseDCTCoreSSE2(), InverseDCTCoreAVX2()};
  int tested = 0;
  for (IdctCoreFn core : cores) {
    if (!core) continue;
    ++tested;
    for (int iter = 0; iter < 5000; ++iter) {
      const auto coef = RandomCoefs(rng, iter % 3);
      const int32_t* q = (iter & 1) ? IntraQuantTable(rng() % 16) : InterQuantTable(rng() % 16);
      uint8_t a[64], b[64];
      InverseDCTCoreC(coef.data(), q, a);
      core(coef.data(), q, b);
      ASSERT_EQ(0, std::memcmp(a, b, 64)) << iter;
    }
  }
  if (!tested) GTEST_SKIP() << "no vector unit";
}

TEST(VideoIdct, LevelSwitch) {
  const int saved = VideoSimdLevel();
  EXPECT_EQ(SetVideoSimdLevel(0), 0);
  EXPECT_EQ(InverseDCTCore(), &InverseDCTCoreC);
  EXPECT_EQ(SetVideoSimdLevel(-5), 0);
  const int top = SetVideoSimdLevel(99);
  EXPECT_GE(top, 0);
  EXPECT_LE(top, 2);
  SetVideoSimdLevel(saved);
}

}  // namespace
