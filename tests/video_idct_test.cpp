// Inverse DCT: a straightforward model of the fixed-point arithmetic, the DC-only
// values, and every vector implementation against the portable one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decoder/idct.h"
#include "decoder/tables.h"

namespace {

using namespace vell;

// 32-bit wrap of a 64-bit value, then arithmetic shift.
int32_t W(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
int32_t ModelMul(int64_t a, int64_t x) { return W(a * x) >> 11; }

void ModelT(const int32_t* s, int32_t* d) {
  int32_t a0 = W(int64_t(s[0]) + s[4]), a1 = W(int64_t(s[0]) - s[4]);
  int32_t a2 = W(int64_t(s[2]) + s[6]), a3 = ModelMul(2896, W(int64_t(s[2]) - s[6]));
  int32_t a4 = W(int64_t(s[5]) + s[3]), a5 = W(int64_t(s[5]) - s[3]);
  int32_t a6 = W(int64_t(s[1]) + s[7]), a7 = W(int64_t(s[1]) - s[7]);
  int32_t b0 = W(int64_t(a4) + a6);
  int32_t b1 = ModelMul(3784, W(int64_t(a5) + a7));
  int32_t b2 = W(int64_t(ModelMul(-5352, a5)) - b0 + b1);
  int32_t b3 = W(int64_t(ModelMul(2896, W(int64_t(a6) - a4))) - b2);
  int32_t b4 = W(int64_t(ModelMul(2217, a7)) + b3 - b1);
  d[0] = W(int64_t(a0) + a2 + b0);
  d[1] = W(int64_t(a1) + a3 - a2 + b2);
  d[2] = W(int64_t(a1) - a3 + a2 + b3);
  d[3] = W(int64_t(a0) - a2 - b4);
  d[4] = W(int64_t(a0) - a2 + b4);
  d[5] = W(int64_t(a1) - a3 + a2 - b3);
  d[6] = W(int64_t(a1) + a3 - a2 - b2);
  d[7] = W(int64_t(a0) + a2 - b0);
}

// Row results (before taking the low 8 bits), with the column shortcut as described.
void ModelIdct(const int16_t* coef, const int32_t* q, int32_t* res) {
  int32_t col[8][8];  // col[c][r]
  for (int c = 0; c < 8; ++c) {
    int32_t s[8];
    bool all_zero = true;
    for (int r = 0; r < 8; ++r) {
      s[r] = W(int64_t(coef[r * 8 + c]) * q[r * 8 + c]) >> 11;
      if (r > 0 && coef[r * 8 + c] != 0) all_zero = false;
    }
    if (all_zero) {
      for (int r = 0; r < 8; ++r) col[c][r] = s[0];
    } else {
      ModelT(s, col[c]);
    }
  }
  for (int r = 0; r < 8; ++r) {
    int32_t s[8], d[8];
    for (int c = 0; c < 8; ++c) s[c] = col[c][r];
    ModelT(s, d);
    for (int c = 0; c < 8; ++c) res[r * 8 + c] = W(int64_t(d[c]) + 127) >> 8;
  }
}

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
    uint8_t dst[8 * 10];
    std::memset(dst, 0xAA, sizeof dst);
    InverseDCTPut(coef, IntraQuantTable(0), dst + 10, 10);
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(dst[10 + r * 10 + x], c.pixel) << c.dc;
  }
  // 2047: (65504 + 127) >> 8 = 256 wraps to 0; -8: (-256 + 127) >> 8 = -1 is 255;
  // 7: 351 >> 8 = 1; 3: 223 >> 8 = 0.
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
