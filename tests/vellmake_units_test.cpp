// The encoder's building blocks: pixel conversion and padding, the transform chain, block
// points, the hull, the allocator, the rate models and the block-type symbol rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <atomic>
#include <vector>

#include "encoder/block_tools.h"
#include "encoder/codec_link.h"
#include "encoder/plane_encoder.h"
#include "encoder/ratecontrol.h"
#include "encoder/transform_coding.h"
#include "encoder/vellmake_record.h"
#include "encoder/workers.h"
#include "foundation/container.h"
#include "tests/testutil.h"
#include "vellmake.h"

namespace {

using namespace vell;

uint32_t Pixel(int r, int g, int b, int a = 255) { return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24; }

TEST(VellMakeConvert, SevenByFiveIsPaddedAndAveraged) {
  vtest::TempDir dir;
  std::string out = dir.File("c.vel");
  const uint32_t w = 7, h = 5;
  VELLMAKE* hd = VellMake(out.c_str(), int32_t(w * 4), w, h, 4, 0, 1000, 25, 1, 0, nullptr, 4, nullptr);
  ASSERT_NE(hd, nullptr);
  std::vector<uint32_t> px(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) px[y * w + x] = Pixel(30 * x, 40 * y, 200 - 20 * x, 10 * x + y);
  VellMakePutVideo(hd, 100, 1000, 1, px.data());
  VellMakeRecord* e = Rec(hd);
  ASSERT_EQ(e->pad_w, 8u);
  ASSERT_EQ(e->pad_h, 8u);
  ASSERT_EQ(e->chroma_w, 8u);
  ASSERT_EQ(e->chroma_h, 8u);
  auto Y = [&](uint32_t x, uint32_t y) {
    uint32_t p = px[std::min(y, h - 1) * w + std::min(x, w - 1)];
    return ((100 * (p & 255) + 516 * ((p >> 8) & 255) + 263 * ((p >> 16) & 255)) >> 10) + 16;
  };
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(e->slot_y[0][y * 8 + x], Y(x, y)) << x << "," << y;
      uint32_t p = px[std::min(y, h - 1) * w + std::min(x, w - 1)];
      EXPECT_EQ(e->slot_a[0][y * 8 + x], p >> 24);
    }
  // Chroma: 2x2 sums with the missing right column and bottom row taken from their
  // neighbours; padding repeats the last chroma column and row.
  for (uint32_t j = 0; j < 8; ++j)
    for (uint32_t i = 0; i < 8; ++i) {
      uint32_t ci = std::min(i, 3u), cj = std::min(j, 2u);
      int R = 0, G = 0, B = 0;
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t dx = 0; dx < 2; ++dx) {
          uint32_t x = std::min(2 * ci + dx, w - 1), y = std::min(2 * cj + dy, h - 1);
          uint32_t p = px[y * w + x];
          B += p & 255, G += (p >> 8) & 255, R += (p >> 16) & 255;
        }
      EXPECT_EQ(e->slot_cr[0][j * 8 + i], uint8_t((450 * R - 377 * G - 73 * B) / 4096 + 128));
      EXPECT_EQ(e->slot_cb[0][j * 8 + i], uint8_t((450 * B - 298 * G - 152 * R) / 4096 + 128));
    }
  VellMakeClose(hd, 1);
}

TEST(VellMakeTransform, FlatBlockIsDcOnlyAndQuantizerZeroRoundTrips) {
  int32_t in[64], coef[64];
  int16_t q[64];
  for (int i = 0; i < 64; ++i) in[i] = 128;
  ForwardDCT(in, coef);
  EXPECT_FALSE(Quantize(coef, 0, true, q));
  EXPECT_EQ(q[0], 1024);  // (32 x 1024 + 127) >> 8 = 128 on the decoder side
  // Random blocks: forward transform, quantizer 0 and the decoder's inverse come back close.
  // (Quantizer 0 still steps the highest frequencies by about five, hence the bounds.)
  std::mt19937 rng(5);
  uint64_t total = 0;
  int worst = 0;
  for (int t = 0; t < 200; ++t) {
    uint8_t s[64], rec[64];
    for (int i = 0; i < 64; ++i) s[i] = uint8_t(64 + rng() % 128), in[i] = s[i];
    ForwardDCT(in, coef);
    Quantize(coef, 0, true, q);
    ReconIntra(q, 0, rec);
    for (int i = 0; i < 64; ++i) {
      int d = std::abs(int(rec[i]) - int(s[i]));
      total += uint64_t(d);
      worst = std::max(worst, d);
    }
  }
  EXPECT_LE(worst, 6);
  EXPECT_LT(double(total) / (200 * 64), 1.0);
}

PlaneView Plane(const std::vector<uint8_t>& src, const std::vector<uint8_t>& ref) {
  return PlaneView{src.data(), ref.data(), 16, 16};
}

RateModel Model() {
  RateModel m;
  RateModelInit(&m, PLANE_Y);
  m.k[2] = 1000;
  return m;
}

void ExpectOrdered(const BlockRecord& r) {
  ASSERT_GE(r.count, 1);
  ASSERT_LE(r.count, kMaxPoints);
  for (int i = 1; i < r.count; ++i) {
    EXPECT_GT(r.rates[i], r.rates[i - 1]);
    EXPECT_LT(r.distortions[i], r.distortions[i - 1]);
  }
  // Lower convex hull: the distortion drop per rate unit never grows along the points.
  for (int i = 2; i < r.count; ++i) {
    double s1 = double(r.distortions[i - 2] - r.distortions[i - 1]) / (r.rates[i - 1] - r.rates[i - 2]);
    double s2 = double(r.distortions[i - 1] - r.distortions[i]) / (r.rates[i] - r.rates[i - 1]);
    EXPECT_GE(s1 + 1e-9, s2);
  }
}

TEST(VellMakeBlocks, PointsForTypicalBlocks) {
  RateModel m = Model();
  std::vector<uint8_t> src(256), ref(256);
  BlockRecord r{};
  // Flat block on a key frame: one fill point of distortion 0.
  std::fill(src.begin(), src.end(), 77);
  AnalyseBlock(Plane(src, ref), true, m, 0, 0, &r);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.types[0], BLOCK_FILL);
  EXPECT_EQ(r.params[0], 77);
  EXPECT_EQ(r.distortions[0], 0u);
  EXPECT_EQ(r.rates[0], m.k[2] + m.k[0]);
  // Unchanged block on a delta frame: one skip point costing the type code.
  for (size_t i = 0; i < 256; ++i) src[i] = ref[i] = uint8_t(i * 13);
  r = BlockRecord{};
  AnalyseBlock(Plane(src, ref), false, m, 1, 1, &r);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.types[0], BLOCK_SKIP);
  EXPECT_EQ(r.rates[0], m.k[0]);
  // Two sample values: a pattern point of distortion 0.
  for (size_t i = 0; i < 256; ++i) src[i] = ((i * 7) % 5) < 2 ? 40 : 200;
  r = BlockRecord{};
  AnalyseBlock(Plane(src, ref), true, m, 0, 0, &r);
  ExpectOrdered(r);
  bool found = false;
  for (int i = 0; i < r.count; ++i) found |= r.types[i] == BLOCK_PATTERN && r.distortions[i] == 0;
  EXPECT_TRUE(found);
  // Noise on a delta frame: many kinds of points, kept on the hull, at most 32.
  std::mt19937 rng(3);
  for (size_t i = 0; i < 256; ++i) src[i] = uint8_t(rng()), ref[i] = uint8_t(src[i] + rng() % 9 - 4);
  r = BlockRecord{};
  MotionSearch(Plane(src, ref), 1, 0, &r);
  AnalyseBlock(Plane(src, ref), false, m, 1, 0, &r);
  ExpectOrdered(r);
  EXPECT_EQ(r.distortions[r.count - 1], 0u);
}

TEST(VellMakeBlocks, MotionSearchFindsTheShift) {
  std::vector<uint8_t> src(32 * 32), ref(32 * 32);
  std::mt19937 rng(9);
  for (auto& v : ref) v = uint8_t(rng());
  // src block at (8, 8) is the reference block at (8 + 3, 8 - 2).
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) src[y * 32 + x] = ref[std::clamp(y - 2, 0, 31) * 32 + std::clamp(x + 3, 0, 31)];
  BlockRecord r{};
  MotionSearch(PlaneView{src.data(), ref.data(), 32, 32}, 1, 1, &r);
  EXPECT_EQ(r.motion_x, 3);
  EXPECT_EQ(r.motion_y, -2);
}

// A reference that repeats every 4 samples both ways matches the shifted source at many
// offsets; the first in search order wins: dy = 0, 1, ... before the negative ones, and for
// each dy the same order in dx.
TEST(VellMakeBlocks, MotionSearchTakesTheFirstMatchInSearchOrder) {
  std::vector<uint8_t> src(48 * 48), ref(48 * 48);
  std::mt19937 rng(4);
  uint8_t tile[16];
  for (auto& v : tile) v = uint8_t(rng());
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      ref[y * 48 + x] = tile[(y & 3) * 4 + (x & 3)];
      src[y * 48 + x] = tile[((y + 3) & 3) * 4 + ((x + 2) & 3)];  // ref at (x + 2, y + 3)
    }
  BlockRecord r{};
  MotionSearch(PlaneView{src.data(), ref.data(), 48, 48}, 2, 2, &r);
  EXPECT_EQ(r.motion_x, 2);  // not -14, -10, -6, -2, 6, 10 or 14
  EXPECT_EQ(r.motion_y, 3);  // not -13, -9, -5, -1, 7, 11 or 15
  // At the plane's top-left corner the negative offsets are out of range.
  MotionSearch(PlaneView{src.data(), ref.data(), 48, 48}, 0, 0, &r);
  EXPECT_EQ(r.motion_x, 2);
  EXPECT_EQ(r.motion_y, 3);
  // Source shifted the other way: dy = 1 (not 5, 9, 13, -3, ...) and dx = 3.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) src[y * 48 + x] = tile[((y + 1) & 3) * 4 + ((x + 3) & 3)];
  MotionSearch(PlaneView{src.data(), ref.data(), 48, 48}, 3, 3, &r);
  EXPECT_EQ(r.motion_x, 3);
  EXPECT_EQ(r.motion_y, 1);
}

// Pattern colours over the sorted samples: for an even split i the low colour is s[i / 2]
// (here 20, where the mean of the two middle samples would give 10); the high colour is the
// median of the rest.
TEST(VellMakeBlocks, PatternColoursFollowTheSplitRule) {
  uint8_t s[64];
  for (int i = 0; i < 64; ++i) s[i] = i < 10 ? 0 : i < 20 ? 20 : 200;
  uint8_t lo = 0, hi = 0;
  PatternColours(s, &lo, &hi);
  EXPECT_EQ(lo, 20);  // split 20 costs 10 x 20 = 200, split 10 costs 10 x 180
  EXPECT_EQ(hi, 200);
  // Odd split 11: low (s[5] + s[6]) / 2 = (30 + 40) / 2, high s[11 + 26] = 180.
  for (int i = 0; i < 64; ++i) s[i] = i < 5 ? 0 : i < 6 ? 30 : i < 11 ? 40 : i < 40 ? 180 : 190;
  PatternColours(s, &lo, &hi);
  EXPECT_EQ(lo, 35);
  EXPECT_EQ(hi, 180);
  uint8_t blk[64], out[64];
  for (int i = 0; i < 64; ++i) blk[i] = uint8_t(i == 0 ? 107 : i == 1 ? 108 : 35);
  PatternApply(blk, 35, 180, out);
  EXPECT_EQ(out[0], 35);   // 107 is nearer to 35 (72 against 73)
  EXPECT_EQ(out[1], 180);  // 108 is 73 from both: the high colour
}

// Run block rates: stretches of at most 16, a flag bit and a length each, one colour for a
// repeat or one per sample otherwise, one more colour for a lone last sample, and the 4-bit
// pattern index.
TEST(VellMakeBlocks, RunRateCountsStretchesAsTheDecoderReadsThem) {
  const int32_t k2 = 1000, k7 = 35;
  uint8_t v[64];
  std::memset(v, 9, 64);
  EXPECT_EQ(RunRate(v, k2, k7), 4 * (256 + k7 + k2) + 1024);
  v[63] = 10;  // 16 + 16 + 16 + 15 repeated, then the lone last colour
  EXPECT_EQ(RunRate(v, k2, k7), 4 * (256 + k7 + k2) + k2 + 1024);
  for (int i = 0; i < 64; ++i) v[i] = uint8_t(i & 1);  // four differing stretches of 16
  EXPECT_EQ(RunRate(v, k2, k7), 4 * (256 + k7 + 16 * k2) + 1024);
  for (int i = 0; i < 64; ++i) v[i] = i < 3 ? uint8_t(i + 1) : 7;
  // Stretches: [1 2 3] differing, then 7 x 61 as 16 + 16 + 16 + 13 repeats.
  EXPECT_EQ(RunRate(v, k2, k7), (256 + k7 + 3 * k2) + 4 * (256 + k7 + k2) + 1024);
}

TEST(VellMakeBlocks, IntraStopsAtDcOnlyInterKeepsIt) {
  RateModel m = Model();
  std::vector<uint8_t> src(256), ref(256, 100);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) src[y * 16 + x] = uint8_t(90 + x + y / 2);
  int32_t in[64], coef[64], res_coef[64];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) in[y * 8 + x] = src[y * 16 + x];
  ForwardDCT(in, coef);
  for (int i = 0; i < 64; ++i) in[i] -= 100;
  ForwardDCT(in, res_coef);
  int16_t q[64];
  int intra_stop = 0, inter_stop = 0;
  while (intra_stop < 16 && Quantize(coef, intra_stop, true, q)) ++intra_stop;
  while (inter_stop < 16 && Quantize(res_coef, inter_stop, false, q)) ++inter_stop;
  ASSERT_LT(intra_stop, 16);
  ASSERT_LT(inter_stop, 16);
  // Collect every candidate before the hull through a huge point budget: analyse with
  // the rate model's colour cost so high that nothing else competes.
  BlockRecord r{};
  AnalyseBlock(Plane(src, ref), false, m, 0, 0, &r);
  for (int i = 0; i < r.count; ++i) {
    if (r.types[i] == BLOCK_INTRA) {
      EXPECT_LT(r.params[i], intra_stop);
    }
    if (r.types[i] == BLOCK_INTER) {
      EXPECT_LE(r.params[i], inter_stop);
    }
  }
  // With colours, patterns and intra DCs priced out, a key frame's cheapest point is intra,
  // at a quantizer that still leaves some AC coefficient.
  RateModel dear = m;
  dear.k[2] = dear.k[3] = 1 << 20;
  r = BlockRecord{};
  AnalyseBlock(Plane(src, ref), true, dear, 0, 0, &r);
  ASSERT_GE(r.count, 1);
  EXPECT_EQ(r.types[0], BLOCK_INTRA);
  EXPECT_LT(r.params[0], intra_stop);
  // A residual that is one constant has no AC at quantizer 0: that single DC-only inter
  // point is still recorded, and with free vectors and inter DCs it is the step from skip
  // straight to no error.
  std::mt19937 rng(6);
  for (size_t i = 0; i < 256; ++i) ref[i] = uint8_t(40 + rng() % 150), src[i] = uint8_t(ref[i] + 6);
  dear.k[4] = dear.k[6] = 0;
  dear.k[5] = 1 << 20;
  r = BlockRecord{};
  MotionSearch(Plane(src, ref), 0, 0, &r);
  ASSERT_EQ(r.motion_x, 0);
  ASSERT_EQ(r.motion_y, 0);
  AnalyseBlock(Plane(src, ref), false, dear, 0, 0, &r);
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.types[0], BLOCK_SKIP);
  EXPECT_EQ(r.distortions[0], 6u * 64);
  EXPECT_EQ(r.types[1], BLOCK_INTER);
  EXPECT_EQ(r.params[1], 0);
  EXPECT_EQ(r.distortions[1], 0u);
  EXPECT_EQ(r.rates[1], dear.k[0] + 256 * 4 + 1024);  // n = 0 passes, then the quantizer
}

TEST(VellMakeAllocate, BudgetLimitsAndOrder) {
  auto make = [](std::vector<std::pair<int32_t, uint32_t>> pts) {
    BlockRecord r{};
    r.count = uint8_t(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) r.rates[i] = pts[i].first, r.distortions[i] = pts[i].second, r.types[i] = uint8_t(i);
    return r;
  };
  std::vector<BlockRecord> recs = {make({{100, 1000}, {2100, 400}, {6100, 0}}), make({{100, 500}, {4100, 100}}),
                                   make({{100, 900}, {2100, 300}})};
  // 1 MiB or more: unlimited, every block takes its last point.
  Allocate(recs.data(), 3, 0x100000);
  EXPECT_EQ(recs[0].final_type, 2u);
  EXPECT_EQ(recs[1].final_type, 1u);
  EXPECT_EQ(recs[2].final_type, 1u);
  // Zero bytes: the first points only.
  Allocate(recs.data(), 3, 0);
  for (auto& r : recs) EXPECT_EQ(r.final_type, 0u);
  // One byte (2048 units) after the 300 units of first points: one step is bought, the
  // steepest; records 0 and 2 have equal slopes (0.3 per unit), so the earlier one wins,
  // and the remaining 1748 units still buy the next step (the last step may overshoot).
  Allocate(recs.data(), 3, 1);
  EXPECT_EQ(recs[0].chosen, 1);
  EXPECT_EQ(recs[2].chosen, 0);
  EXPECT_EQ(recs[0].final_rate, 2100);
  EXPECT_EQ(recs[0].final_distortion, 400u);
}

TEST(VellMakeRateModel, InitialCostsRefreshAndStatistics) {
  RateModel m;
  RateModelInit(&m, PLANE_Y);
  EXPECT_EQ(m.k[0], 17 * 4 * 256 / 40);
  EXPECT_EQ(m.k[3], 510 * 4 * 256 / 40);
  RateModelInit(&m, PLANE_A);
  EXPECT_EQ(m.k[1], 9 * 4 * 256 / 40);
  // A plane that coded 100 block types in 150 bits becomes the newest history entry.
  CodingStats s{};
  s.symbols[0] = 100, s.bits[0] = 150;
  s.symbols[4] = 10, s.bits[4] = 9999;  // ten vectors or fewer: the motion history stays
  RateModelApplyStats(&m, s);
  RateModelRefresh(&m);
  EXPECT_EQ(m.k[0], (150 + 3 * 13) * 256 / (101 + 30));
  EXPECT_EQ(m.k[4], 70 * 4 * 256 / 40);
  // The newest entry stays in place, the others age by one.
  EXPECT_EQ(m.hist[0].bits[0], 150);
  EXPECT_EQ(m.hist[0].bits[1], 150);
}

TEST(VellMakeRateModel, EntropyAndColourEstimate) {
  uint32_t hist[256] = {};
  hist[7] = 1000;
  EXPECT_EQ(HistogramEntropy(hist), 0);
  for (int v = 0; v < 256; ++v) hist[v] = 4;
  EXPECT_EQ(HistogramEntropy(hist), 1024);  // 1024 samples of 8 bits
  // A delta frame whose plane equals its reference counts nothing: k2 = clamp(min + bias).
  std::vector<uint8_t> plane(64, 5);
  RateModel m;
  RateModelInit(&m, PLANE_Y);
  m.bias = 300;
  ColourEstimate(&m, plane.data(), plane.data(), 8, 8);
  EXPECT_EQ(m.k[2], 940);
  m.bias = 5000;
  ColourEstimate(&m, plane.data(), plane.data(), 8, 8);
  EXPECT_EQ(m.k[2], 2048);
}

TEST(VellMakeBundles, BlockTypeRepeatSymbols) {
  struct Case {
    std::vector<int32_t> values;
    std::vector<uint8_t> symbols;
  } cases[] = {
      {std::vector<int32_t>(32, 0), {14, 14, 12, 0, 0, 0, 0}},
      {std::vector<int32_t>(33, 0), {15, 0}},
      {{5, 5, 5, 5, 5, 5, 2}, {5, 12, 5, 2}},
      {{0, 0, 0, 12 - 12 + 3, 3}, {0, 0, 0, 3, 3}},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> out(c.values.size() + 1);
    out.resize(BlockTypeSymbols(c.values.data(), c.values.size(), out.data()));
    EXPECT_EQ(out, c.symbols);
  }
}

// Tree choice: symbols ordered by count (ties by value), each set's code lengths in that
// order, plus 4 bits of set number and the cheapest description of the order.
TEST(VellMakeBundles, TreeChoiceCostsCodesAndDescription) {
  uint64_t cost = 0;
  // One symbol: sets 1, 7, 8, 9, 11, 13 and 14 give it a 1-bit code; the lowest wins. The
  // order 5, 0, 1, 2, 3, 4, 6, ... is one listed value (1 + 3 + 4 bits).
  uint32_t one[16] = {};
  one[5] = 100;
  EXPECT_EQ(ChooseTreeSet(one, &cost), 1);
  EXPECT_EQ(cost, 4u + 100 + 8);
  // Equal counts: no set beats plain 4-bit symbols.
  uint32_t flat[16];
  for (auto& c : flat) c = 10;
  EXPECT_EQ(ChooseTreeSet(flat, &cost), 0);
  EXPECT_EQ(cost, 4u + 16 * 10 * 4);
  // Nothing used: set 0 for its bare 4 bits.
  uint32_t none[16] = {};
  EXPECT_EQ(ChooseTreeSet(none, &cost), 0);
  EXPECT_EQ(cost, 4u);
  // Symbol 14 counted 1000 times, symbols 13 down to 0 counted 14 down to 1, 15 unused: the
  // order 14, 13, ..., 0, 15 is no list of up to 8 values followed by the rest ascending, so
  // it takes the merge description with all four passes: 8 + 9 + 11 + 15 bits, plus 1 + 2.
  // Set 11 (lengths 1, 4 x 4, 5 x 5, 6 x 6) is cheapest: 1000 + 4 x 50 + 5 x 40 + 6 x 15 = 1490
  // (set 9: 1500, set 1: 1511, set 7: 1516; plain symbols: 4420).
  uint32_t rev[16] = {};
  for (int v = 0; v < 14; ++v) rev[v] = uint32_t(v + 1);
  rev[14] = 1000;
  EXPECT_EQ(ChooseTreeSet(rev, &cost), 11);
  EXPECT_EQ(cost, 4u + 1490 + 43 + 3);
}

TEST(VellMakeAreas, ReductionAndAreaPoints) {
  RateModel m = Model();
  std::vector<uint8_t> src(32 * 32), ref(32 * 32);
  // The reduction keeps the mean of the two middle values of each 2x2 square.
  src[0] = 10, src[1] = 200, src[32] = 20, src[33] = 30;  // middle values 20 and 30
  uint8_t s8[64];
  ReduceArea(src.data(), 32, 0, 0, s8);
  EXPECT_EQ(s8[0], 25);
  // A flat area on a key frame: its single fill point, priced with two type codes and the
  // sub-type code.
  std::fill(src.begin(), src.end(), 90);
  BlockRecord a{};
  AnalyseArea(PlaneView{src.data(), ref.data(), 32, 32}, true, m, 1, 0, &a);
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.types[0], BLOCK_FILL);
  EXPECT_EQ(a.distortions[0], 0u);
  EXPECT_EQ(a.rates[0], m.k[2] + 2 * m.k[0] + m.k[1]);
  // An area that a delta frame leaves as it was: no points.
  ref = src;
  a = BlockRecord{};
  AnalyseArea(PlaneView{src.data(), ref.data(), 32, 32}, false, m, 1, 1, &a);
  EXPECT_EQ(a.count, 0);
  // A textured area: a staircase of at most 31 points.
  std::mt19937 rng(2);
  for (auto& v : src) v = uint8_t(rng());
  a = BlockRecord{};
  AnalyseArea(PlaneView{src.data(), ref.data(), 32, 32}, true, m, 0, 1, &a);
  ASSERT_GT(a.count, 1);
  EXPECT_LE(a.count, kMaxPoints - 1);
  for (int i = 1; i < a.count; ++i) {
    EXPECT_GT(a.rates[i], a.rates[i - 1]);
    EXPECT_LT(a.distortions[i], a.distortions[i - 1]);
  }
}

TEST(VellMakeAreas, FlatKeyFrameBecomesScaledFills) {
  vtest::TempDir dir;
  std::string out = dir.File("flat.vel");
  // 40 x 40: 2 x 2 areas per luma plane and a leftover column and row of 8x8 blocks.
  VELLMAKE* h = VellMake(out.c_str(), 40 * 4, 40, 40, 2, 0, 100, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> px(40 * 40, Pixel(120, 120, 120));
  VellMakePutVideo(h, 2000, 4000, 1, px.data());
  VellMakePutVideo(h, 2000, 4000, 0, px.data());
  // Both frames are in the buffer until the last one arrives; the counter tells the last.
  EXPECT_EQ(Rec(h)->scaled_areas, 0u);  // the static delta frame keeps its skip blocks
  VellMakeClose(h, 0);

  h = VellMake(out.c_str(), 40 * 4, 40, 40, 1, 0, 100, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(h, nullptr);
  VellMakePutVideo(h, 2000, 4000, 1, px.data());
  EXPECT_EQ(Rec(h)->scaled_areas, 4u);
  VellMakeClose(h, 0);
}

TEST(VellMakeConvert, BottomUpFramesWithNegativePitch) {
  vtest::TempDir dir;
  const uint32_t w = 24, h = 16;
  std::vector<uint32_t> top_down(w * h), bottom_up(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      top_down[y * w + x] = Pixel(x * 10, y * 15, (x * y) & 255);
      bottom_up[(h - 1 - y) * w + x] = top_down[y * w + x];
    }
  std::vector<uint8_t> files[2];
  for (int k = 0; k < 2; ++k) {
    std::string out = dir.File(k ? "b.vel" : "a.vel");
    int32_t pitch = k ? -int32_t(w * 4) : int32_t(w * 4);
    const uint32_t* first_row = k ? bottom_up.data() + (h - 1) * w : top_down.data();
    VELLMAKE* hd = VellMake(out.c_str(), pitch, w, h, 2, 0, 0, 25, 1, 0, nullptr, 2, nullptr);
    ASSERT_NE(hd, nullptr);
    VellMakePutVideo(hd, 500, 2000, 1, first_row);
    VellMakePutVideo(hd, 500, 2000, 0, first_row);
    VellMakeClose(hd, 0);
    files[k] = vtest::ReadFile(out);
  }
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
}

}  // namespace

namespace {

// A zeroed encoder record with planes for `slots` buffered frames plus the previous frame.
struct WindowRig {
  std::unique_ptr<VellMakeRecord> e{new VellMakeRecord};
  std::vector<std::vector<uint8_t>> planes;
  WindowRig(uint32_t w, uint32_t h, uint32_t flags, uint32_t slots) {
    std::memset(e.get(), 0, sizeof(VellMakeRecord));
    e->width = w, e->height = h, e->pad_w = w, e->pad_h = h, e->chroma_w = w / 2, e->chroma_h = h / 2;
    e->video_flags = flags;
    e->fps_num = 25, e->fps_den = 1;
    e->buffered = slots;
    for (int p = 0; p < 4; ++p) RateModelInit(&e->rate_model[p], p);
    auto plane = [&](uint32_t n) {
      planes.emplace_back(n, 0);
      return planes.back().data();
    };
    planes.reserve(4 * (slots + 1));
    for (uint32_t s = 0; s <= slots; ++s) {
      uint8_t** y = s < slots ? &e->slot_y[s] : &e->prev_y;
      uint8_t** cr = s < slots ? &e->slot_cr[s] : &e->prev_cr;
      uint8_t** cb = s < slots ? &e->slot_cb[s] : &e->prev_cb;
      uint8_t** a = s < slots ? &e->slot_a[s] : &e->prev_a;
      *y = plane(w * h);
      if (!(flags & VIDEO_GRAYSCALE)) *cr = plane(w * h / 4), *cb = plane(w * h / 4);
      if (flags & VIDEO_ALPHA) *a = plane(w * h);
    }
  }
};

TEST(VellMakeFrameBudget, ComplexitySharesCarryAndCap) {
  // Grayscale 16x16. Frame 0 (key): half the samples 10, half 20, one bit each: 32 bytes,
  // times 3/2 = 48. Frame 1 (delta against frame 0): 32 samples become 50 and 32 become 60
  // (one bit each over 64 counted samples: 8 bytes); 16 samples move by only 2 and are not
  // counted.
  WindowRig rig(16, 16, VIDEO_GRAYSCALE, 2);
  VellMakeRecord* e = rig.e.get();
  for (int i = 0; i < 256; ++i) e->slot_y[0][i] = i < 128 ? 10 : 20;
  std::memcpy(e->slot_y[1], e->slot_y[0], 256);
  for (int i = 0; i < 32; ++i) e->slot_y[1][i] = 50;
  for (int i = 32; i < 64; ++i) e->slot_y[1][i] = 60;
  for (int i = 64; i < 80; ++i) e->slot_y[1][i] = 12;
  e->slot_key[0] = 1, e->slot_key[1] = 0;
  e->slot_target[0] = 1000, e->slot_target[1] = 600;
  e->slot_max[0] = 5000, e->slot_max[1] = 400;
  e->carry = 100;
  MeasureWindow(e);
  EXPECT_EQ(e->complexity[0], 48);
  EXPECT_EQ(e->complexity[1], 8);
  EXPECT_EQ(e->pool, 1700);
  EXPECT_EQ(FrameTarget(e, 0), 1700u * 48 / 56);
  FrameWritten(e, 0, 1200);
  EXPECT_EQ(e->pool, 500);
  EXPECT_EQ(e->carry, -100);
  EXPECT_EQ(FrameTarget(e, 1), 400u);  // 500 x 8 / 8, capped by the frame's maximum

  // The first frame of a window measures its change against the last coded frame.
  WindowRig one(16, 16, VIDEO_GRAYSCALE, 1);
  std::memcpy(one.e->prev_y, e->slot_y[0], 256);
  std::memcpy(one.e->slot_y[0], e->slot_y[1], 256);
  one.e->have_prev = 1;
  MeasureWindow(one.e.get());
  EXPECT_EQ(one.e->complexity[0], 8);
}

TEST(VellMakeFrameBudget, AudioSetAsideEvenSplitAndFloors) {
  // 64x64 with chroma and alpha; every plane equals its predecessor, so every complexity is
  // 0 and the available bytes split evenly.
  struct Case {
    uint32_t target, max;
    uint64_t bytes_left, coded_seen, pcm_seen;
    uint32_t want;
  } cases[] = {
      // Audio due over the two frames: 2 x 16000 / 25 = 1280 PCM bytes at 1/4: 320.
      {3000, 10000, 1u << 30, 1, 4, (6000 - 320) / 2},
      // Only 100 PCM bytes left to code: 25 set aside.
      {3000, 10000, 100, 1, 4, (6000 - 25) / 2},
      // Audio above the pool: 0, raised to a tenth of the target (5), then to the type-code
      // floor with the initial costs k0 = 435 (Y), 307 (Cr, Cb), 332 (alpha) over 80 luma
      // and 20 chroma units: 2 x (435 x 80 + (307 + 307) x 20 + 332 x 80) / 2048 = 71.
      {50, 10000, 1u << 30, 1, 1, 71},
      // A tenth of a larger target (2 x 1280 of audio exceeds the pool of 2000): 100.
      {1000, 10000, 1u << 30, 2, 1, 100},
      // ... and the frame maximum has the last word.
      {50, 15, 1u << 30, 1, 1, 15},
  };
  for (const Case& c : cases) {
    WindowRig rig(64, 64, VIDEO_ALPHA, 2);
    VellMakeRecord* e = rig.e.get();
    e->have_prev = 1;
    AudioTrack track{};
    track.bytes_per_sec = 16000;
    track.bytes_left = c.bytes_left;
    track.coded_seen = c.coded_seen;
    track.pcm_seen = c.pcm_seen;
    e->tracks = &track;
    e->track_count = 1;
    for (int i = 0; i < 2; ++i) e->slot_target[i] = c.target, e->slot_max[i] = c.max;
    MeasureWindow(e);
    EXPECT_EQ(e->complexity_sum, 0);
    EXPECT_EQ(FrameTarget(e, 0), c.want) << c.target << " " << c.bytes_left;
  }
}

}  // namespace

namespace {

TEST(VellMakeRateModel, ColourBiasLearnsFromTheCodedColours) {
  // Alternating 0 and 255: every sample differs from the one before, half and half, one bit
  // each: 8 bytes over 64 samples, a = 8 x 2048 / 64 = 256, below the minimum 640.
  std::vector<uint8_t> plane(64);
  for (int i = 0; i < 64; ++i) plane[i] = i % 2 ? 255 : 0;
  RateModel m;
  RateModelInit(&m, PLANE_Y);
  ColourEstimate(&m, plane.data(), nullptr, 8, 8);
  EXPECT_EQ(m.k[2], 640);
  EXPECT_EQ(m.excess, 640 - 256);
  // 20 colours in 300 bits: bias = 300 x 256 / 21 - 640 + 384.
  CodingStats s{};
  s.symbols[2] = 20, s.bits[2] = 300;
  RateModelApplyStats(&m, s);
  RateModelFinishColour(&m);
  EXPECT_EQ(m.bias, 300 * 256 / 21 - 640 + 384);
  ColourEstimate(&m, plane.data(), nullptr, 8, 8);
  EXPECT_EQ(m.k[2], 2048);  // 256 + 3401, clamped to the maximum
  EXPECT_EQ(m.excess, 2048 - 256);
  // Ten colours or fewer: bias = 256 x (k2 / 256) - k2 + excess.
  s.symbols[2] = 10;
  RateModelApplyStats(&m, s);
  RateModelFinishColour(&m);
  EXPECT_EQ(m.bias, 256 * (2048 / 256) - 2048 + (2048 - 256));

  // Delta frame: samples within 1 of the reference are not counted. Only the even samples
  // of the second half (all 0) differ from it, so the entropy is 0 and a = 0.
  std::vector<uint8_t> ref(plane);
  for (int i = 0; i < 64; ++i) ref[i] = i >= 32 && i % 2 == 0 ? 100 : uint8_t(plane[i] ^ (i < 32 ? 1 : 0));
  RateModelInit(&m, PLANE_Y);
  ColourEstimate(&m, plane.data(), ref.data(), 8, 8);
  EXPECT_EQ(m.k[2], 640);
  EXPECT_EQ(m.excess, 640);
}

}  // namespace

namespace {

struct PassLog {
  std::thread::id caller;
  std::vector<std::atomic<int>> hits;
  std::atomic<int> foreign{0};
  explicit PassLog(size_t n) : hits(n) {}
};
void CountItem(void* ctx, uint32_t item) {
  auto* log = static_cast<PassLog*>(ctx);
  log->hits[item]++;
  if (std::this_thread::get_id() != log->caller) log->foreign++;
}

TEST(VellMakeWorkers, EveryItemOnceAndOneSettingStaysOnTheCaller) {
  uint32_t before = VellMakeSetMaxCPUs(1);
  for (uint32_t threads : {1u, 3u, 32u}) {
    VellMakeSetMaxCPUs(threads);
    EXPECT_EQ(WorkerCount(), threads);
    PassLog log(500);
    log.caller = std::this_thread::get_id();
    RunPass(500, CountItem, &log);
    for (uint32_t i = 0; i < 500; ++i) {
      ASSERT_EQ(log.hits[i].load(), 1) << threads << " item " << i;
    }
    if (threads == 1) {
      EXPECT_EQ(log.foreign.load(), 0);
    }
    PassLog none(1);
    RunPass(0, CountItem, &none);  // an empty pass touches nothing
    EXPECT_EQ(none.hits[0].load(), 0);
  }
  VellMakeSetMaxCPUs(before);
}

}  // namespace
