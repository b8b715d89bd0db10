// The encoder's fast paths against their straightforward references, on random and edge
// blocks: every vector level of the routine table, the counted coefficient bits, the hull,
// the motion search, the run search, the pattern colours and the sample sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "decoder/idct.h"
#include "decoder/tables.h"
#include "encoder/bitwriter.h"
#include "encoder/block_tools.h"
#include "encoder/encoder_dsp.h"
#include "encoder/plane_encoder.h"
#include "encoder/ratecontrol.h"
#include "encoder/rd_points.h"
#include "encoder/transform_coding.h"
#include "vellmake.h"

namespace {

using namespace vell;

// Blocks that reach the edges of the value range: random, extremes only, flat, ramps,
// and random values near two levels.
void FillBlock(std::mt19937& rng, int kind, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (kind % 5) {
      case 0: out[i] = uint8_t(rng()); break;
      case 1: out[i] = (rng() & 1) ? 255 : 0; break;
      case 2: out[i] = uint8_t(kind * 37); break;
      case 3: out[i] = uint8_t(i * 4 + kind); break;
      default: out[i] = uint8_t((rng() & 1 ? 40 : 200) + rng() % 3); break;
    }
  }
}

std::vector<const EncoderDsp*> VectorLevels() {
  std::vector<const EncoderDsp*> out;
  for (int level = 1; level <= 2; ++level)
    if (const EncoderDsp* d = EncoderDspAt(level)) out.push_back(d);
  return out;
}

bool SameLengths(const CoefficientLengths& a, const CoefficientLengths& b) {
  return !std::memcmp(a.len, b.len, 64) && !std::memcmp(a.quad, b.quad, 16) && !std::memcmp(a.load, b.load, 16) &&
         !std::memcmp(a.weight, b.weight, 16) && a.sum == b.sum && a.top == b.top;
}

TEST(VellMakeDsp, EveryLevelMatchesThePortableReference) {
  const EncoderDsp& ref = *EncoderDspAt(0);
  std::mt19937 rng(12);
  for (const EncoderDsp* dsp : VectorLevels()) {
    for (int t = 0; t < 400; ++t) {
      const int off = t % 32;  // unaligned starts
      // SADs.
      std::vector<uint8_t> a(256 + 64), b(256 + 64);
      FillBlock(rng, t, a.data(), a.size());
      FillBlock(rng, t / 5, b.data(), b.size());
      ASSERT_EQ(dsp->sad64(a.data() + off, b.data() + off), ref.sad64(a.data() + off, b.data() + off)) << t;
      ASSERT_EQ(dsp->enlarged_sad(a.data() + off, b.data() + off), ref.enlarged_sad(a.data() + off, b.data() + off)) << t;
      ASSERT_EQ(dsp->sse64(a.data() + off, b.data() + off), ref.sse64(a.data() + off, b.data() + off)) << t;
      ASSERT_EQ(dsp->enlarged_sse(a.data() + off, b.data() + off), ref.enlarged_sse(a.data() + off, b.data() + off)) << t;

      uint8_t p_got[64], p_want[64];
      const uint8_t lo = b[off], hi = b[off + 1];
      dsp->pattern_apply(a.data() + off, lo, hi, p_got);
      ref.pattern_apply(a.data() + off, lo, hi, p_want);
      ASSERT_EQ(std::memcmp(p_got, p_want, 64), 0) << t;

      // A row of motion offsets: source rows 24 apart, reference rows kMotionRowBytes wide.
      std::vector<uint8_t> src(8 * 24), win(8 * 64);
      FillBlock(rng, t, src.data(), src.size());
      FillBlock(rng, t + 2, win.data(), win.size());
      const ptrdiff_t pitch = t & 1 ? kMotionRowBytes : 64;
      uint16_t got[34], want[32];
      got[32] = got[33] = 0xA5A5;  // guard
      const int n = 1 + t % 32;
      ASSERT_EQ(dsp->motion_row(src.data(), 24, win.data(), pitch, n, got),
                ref.motion_row(src.data(), 24, win.data(), pitch, n, want)) << t;
      ASSERT_EQ(ref.motion_row(src.data(), 24, win.data(), pitch, n, want), *std::min_element(want, want + n)) << t;
      ASSERT_EQ(std::memcmp(got, want, sizeof(want)), 0) << t;
      ASSERT_EQ(got[32], 0xA5A5);
      ASSERT_EQ(got[33], 0xA5A5);

      // Forward transform of pixels and of residuals, and quantization at every level.
      int32_t in[64], c_got[64], c_want[64];
      for (int i = 0; i < 64; ++i) in[i] = t & 1 ? int32_t(a[i]) : int32_t(int8_t(a[i] - b[i]));
      if (t % 7 == 3)
        for (int i = 0; i < 64; ++i) in[i] = t & 1 ? 255 * ((i ^ (i >> 3)) & 1) : ((i ^ (i >> 3)) & 1 ? 127 : -128);
      dsp->forward_dct(in, c_got);
      ref.forward_dct(in, c_want);
      ASSERT_EQ(std::memcmp(c_got, c_want, sizeof(c_want)), 0) << t;
      if (t % 11 == 5)  // beyond what the transform gives, to reach the clamps
        for (int i = 0; i < 64; ++i) c_want[i] = int32_t(rng() % 16000001) - 8000000;
      for (int q = 0; q < 16; ++q) {
        for (bool intra : {true, false}) {
          int16_t q_got[66], q_want[64], q_fused[66];
          q_got[64] = q_got[65] = q_fused[64] = 0x5A5A;
          bool ac_got = dsp->quantize(c_want, QuantMultipliers(q, intra), q_got);
          bool ac_want = ref.quantize(c_want, QuantMultipliers(q, intra), q_want);
          ASSERT_EQ(ac_got, ac_want) << t << " q " << q;
          ASSERT_EQ(std::memcmp(q_got, q_want, sizeof(q_want)), 0) << t << " q " << q;
          ASSERT_EQ(q_got[64], 0x5A5A);
          CoefficientLengths l_fused, l_want;
          ASSERT_EQ(dsp->quantize_lengths(c_want, QuantMultipliers(q, intra), q_fused, &l_fused), ac_want) << t;
          ASSERT_EQ(std::memcmp(q_fused, q_want, sizeof(q_want)), 0) << t << " q " << q;
          ASSERT_EQ(q_fused[64], 0x5A5A);
          ref.ac_lengths(q_want, &l_want);
          ASSERT_TRUE(SameLengths(l_fused, l_want)) << t << " q " << q;
        }
      }

      // AC bit lengths, with magnitudes up to the clamp.
      int16_t coefs[64];
      for (int i = 0; i < 64; ++i) {
        int m = t % 3 == 0 ? 32767 >> (rng() % 16) : int(rng() % (1u << (t % 16)));
        coefs[i] = int16_t(rng() & 1 ? -m : m);
      }
      CoefficientLengths l_got, l_want;
      dsp->ac_lengths(coefs, &l_got);
      ref.ac_lengths(coefs, &l_want);
      ASSERT_TRUE(SameLengths(l_got, l_want)) << t;

      // Spreads and medians of every run segment.
      alignas(32) uint8_t scan_got[80], scan_want[80];
      alignas(32) uint8_t sp_got[16][64], sp_want[16][64], med_got[16][64], med_want[16][64];
      dsp->run_segments(a.data() + off, t % 16, scan_got, sp_got, med_got);
      ref.run_segments(a.data() + off, t % 16, scan_want, sp_want, med_want);
      ASSERT_EQ(std::memcmp(scan_got, scan_want, 80), 0) << t;
      for (int k = 0; k < 16; ++k)
        for (int i = 0; i + k < 64; ++i) {
          ASSERT_EQ(sp_got[k][i], sp_want[k][i]) << t << " segment " << i << "+" << k;
          ASSERT_EQ(med_got[k][i], med_want[k][i]) << t << " segment " << i << "+" << k;
        }

      // An area reduced to 8x8, its rows apart by more than 16.
      uint8_t r_got[64], r_want[64];
      dsp->reduce_area(b.data() + off, 17, r_got);
      ref.reduce_area(b.data() + off, 17, r_want);
      ASSERT_EQ(std::memcmp(r_got, r_want, 64), 0) << t;

      // Distinct keys sorted: up to 64 of them, below 2^31, the largest among them at times.
      {
        const int n = 1 + t % 64;
        uint32_t keys[64], k_got[64], k_want[64];
        for (int i = 0; i < n; ++i)
          keys[i] = (t % 3 == 0 ? uint32_t(rng() % 50) << 6 : uint32_t(rng()) >> 7 << 6) | uint32_t(i);
        if (t % 5 == 0) keys[rng() % n] = 0x7FFFFFFF;
        dsp->sort_keys(keys, n, k_got);
        ref.sort_keys(keys, n, k_want);
        ASSERT_EQ(std::memcmp(k_got, k_want, sizeof(uint32_t) * n), 0) << t;
        ASSERT_TRUE(std::is_sorted(k_want, k_want + n)) << t;
      }

      // Run pattern scores.
      uint32_t s_got[16], s_want[16];
      dsp->run_scores(a.data() + off, s_got);
      ref.run_scores(a.data() + off, s_want);
      ASSERT_EQ(std::memcmp(s_got, s_want, sizeof(s_want)), 0) << t;
    }
  }
}

// Colour conversion of 32-bit pixels at every vector level against the portable one, for
// rows of every width up to 70 (odd ones end in a half square) and the extreme colours.
TEST(VellMakeDsp, ColourConversionEqualsThePortableReference) {
  const EncoderDsp& ref = *EncoderDspAt(0);
  std::mt19937 rng(21);
  for (const EncoderDsp* dsp : VectorLevels()) {
    for (uint32_t w = 1; w <= 70; ++w) {
      for (int t = 0; t < 6; ++t) {
        std::vector<uint8_t> a(4 * w + 3), b(4 * w + 3);  // +3: unaligned starts
        for (size_t i = 0; i < a.size(); ++i) {
          a[i] = t == 0 ? 255 : t == 1 ? 0 : t == 2 ? uint8_t(255 * (i % 3 == 1)) : uint8_t(rng());
          b[i] = t == 0 ? 0 : t == 1 ? 255 : t == 2 ? uint8_t(255 * (i % 3 != 1)) : uint8_t(rng());
        }
        const uint8_t* r0 = a.data() + t % 4;
        const uint8_t* r1 = b.data() + t % 4;
        std::vector<uint8_t> y_got(w), y_want(w), c_got(2 * w + 2, 0xA5), c_want(2 * w + 2, 0xA5);
        dsp->rgb_luma(r0, w, y_got.data());
        ref.rgb_luma(r0, w, y_want.data());
        ASSERT_EQ(y_got, y_want) << w << " " << t;
        const uint32_t cw = (w + 1) / 2;
        dsp->rgb_chroma(r0, r1, w, c_got.data(), c_got.data() + cw + 1);
        ref.rgb_chroma(r0, r1, w, c_want.data(), c_want.data() + cw + 1);
        ASSERT_EQ(c_got, c_want) << w << " " << t;
      }
    }
  }
}

// The rate model's sample tallies against the literal count: planes with runs of equal
// samples and references near and far, lengths that end inside a vector, the first sample.
TEST(VellMakeDsp, SampleTallyEqualsTheLiteralCount) {
  std::mt19937 rng(33);
  for (int t = 0; t < 300; ++t) {
    const uint32_t n = 1 + rng() % 200;
    std::vector<uint8_t> p(n), ref(n);
    for (uint32_t i = 0; i < n; ++i) {
      p[i] = i > 0 && rng() % 3 == 0 ? p[i - 1] : uint8_t(t % 4 == 0 ? rng() % 3 : rng());
      ref[i] = uint8_t(p[i] + int(rng() % 7) - 3);
      if (t % 5 == 0) ref[i] = uint8_t(rng());
    }
    for (int near : {1, 2}) {
      for (bool skip : {true, false}) {
        for (const uint8_t* r : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(ref.data())}) {
          uint32_t got[256], want[256];
          for (int v = 0; v < 256; ++v) got[v] = want[v] = uint32_t(v);  // adds to what is there
          const uint32_t c_got = TallySamples(got, p.data(), r, n, near, skip);
          const uint32_t c_want = TallySamplesRef(want, p.data(), r, n, near, skip);
          ASSERT_EQ(c_got, c_want) << t;
          ASSERT_EQ(std::memcmp(got, want, sizeof(want)), 0) << t;
        }
      }
    }
  }
}

// Every multiplier fits the vector quantizer's 32-bit lanes.
TEST(VellMakeDsp, QuantMultipliersFitThirtyOneBits) {
  for (int q = 0; q < 16; ++q)
    for (bool intra : {true, false})
      for (int i = 0; i < 64; ++i) {
        const int32_t* qt = intra ? IntraQuantTable(q) : InterQuantTable(q);
        int64_t exact = ((int64_t(1) << 35) + qt[i] / 2) / qt[i];
        ASSERT_GT(qt[i], 16);
        ASSERT_EQ(QuantMultipliers(q, intra)[i], exact);
      }
}

TEST(VellMakeDsp, CoefficientBitsEqualTheWrittenSyntax) {
  // The count relies on every four-group of the scan being a 2x2 square.
  for (int j = 0; j < 16; ++j) {
    const int p = kCoefficientScan[4 * j];
    ASSERT_EQ(kCoefficientScan[4 * j + 1], p + 1);
    ASSERT_EQ(kCoefficientScan[4 * j + 2], p + 8);
    ASSERT_EQ(kCoefficientScan[4 * j + 3], p + 9);
  }
  std::mt19937 rng(5);
  auto check = [](const int16_t* block) {
    BitWriter counter;
    WriteCoefficients(block, counter);
    return counter.bits() == CoefficientBits(block) && counter.bits() == CoefficientBitsWritten(block);
  };
  int16_t block[64] = {};
  ASSERT_TRUE(check(block));
  // One coefficient at every position, at every bit length.
  for (int pos = 0; pos < 64; ++pos)
    for (int len = 1; len <= 15; ++len) {
      std::memset(block, 0, sizeof(block));
      block[pos] = int16_t((len & 1 ? -1 : 1) * ((1 << (len - 1)) + (pos % 3)));
      ASSERT_TRUE(check(block)) << pos << " " << len;
    }
  // Random blocks: sparse and dense, small and large magnitudes, and real quantizer output.
  for (int t = 0; t < 20000; ++t) {
    const int density = 1 + t % 64, bits = 1 + (t / 64) % 15;
    for (int i = 0; i < 64; ++i) {
      int m = int(rng() % 64) < density ? int(rng() & ((1u << bits) - 1)) : 0;
      block[i] = int16_t(rng() & 1 ? -m : m);
    }
    if (t % 4 == 0) {
      int32_t in[64], coef[64];
      for (int i = 0; i < 64; ++i) in[i] = int32_t(rng() % 256);
      ForwardDCT(in, coef);
      Quantize(coef, t % 16, true, block);
    }
    ASSERT_TRUE(check(block)) << t;
  }
}

bool SamePoints(const Point* a, int na, const Point* b, int nb) {
  if (na != nb) return false;
  for (int i = 0; i < na; ++i)
    if (a[i].rate != b[i].rate || a[i].dist != b[i].dist || a[i].param != b[i].param || a[i].type != b[i].type)
      return false;
  return true;
}

// Small coordinates give many equal rates, equal points and collinear points; the params
// tell equal points apart.
TEST(VellMakeDsp, ConvexHullEqualsTheLiteralWalk) {
  std::mt19937 rng(3);
  static Point pts[kMaxCandidates], fast[kMaxCandidates], slow[kMaxCandidates];
  for (int t = 0; t < 6000; ++t) {
    int n = 1 + int(rng() % (t % 3 == 0 ? 300 : 40));
    int span = t % 4 == 0 ? 8 : t % 4 == 1 ? 40 : t % 4 == 2 ? 1000 : 1 << 30;
    for (int i = 0; i < n; ++i) {
      pts[i].rate = int32_t(rng() % uint32_t(span));
      pts[i].dist = t % 5 == 0 ? uint32_t(rng()) : uint32_t(rng() % uint32_t(span));
      pts[i].param = uint16_t(i);
      pts[i].type = uint8_t(rng() % 10);
    }
    if (t % 7 == 0)  // points on one line
      for (int i = 0; i < n; ++i) pts[i].rate = 100 + 3 * int32_t(i % 9), pts[i].dist = uint32_t(1000 - 5 * (i % 9));
    if (t % 7 == 1)  // stretches of rising and of falling rates, as a block's searches give them,
                     // on a convex curve (every rate's first point is on the hull)
      for (int i = 0, dir = 1, at = 1000; i < n; ++i) {
        if (rng() % 6 == 0) dir = -dir, at = 1000 + int(rng() % 50);
        at += dir * int(rng() % 4);
        pts[i].rate = at, pts[i].dist = uint32_t(100000000 / at);
      }
    int h1 = ConvexHull(pts, n, fast), h2 = ConvexHullRef(pts, n, slow);
    ASSERT_TRUE(SamePoints(fast, h1, slow, h2)) << "case " << t << ": " << h1 << " vs " << h2 << " points";
  }
}

// The staircase against its literal walk: from the cheapest point, repeatedly the cheapest
// (then lowest-distortion, then first) point of higher rate and lower distortion, until
// distortion 0; on random points with many equal ones, and on falling and rising rates.
TEST(VellMakeDsp, StaircaseEqualsTheLiteralWalk) {
  std::mt19937 rng(5);
  for (int t = 0; t < 4000; ++t) {
    Point pts[64], given[64], want[64];
    const int n = 1 + int(rng() % (t % 4 == 0 ? 64 : 32));
    const int span = t % 3 == 0 ? 6 : 400;
    for (int i = 0; i < n; ++i) {
      int32_t rate = int32_t(rng() % uint32_t(span));
      if (t % 5 == 1) rate = int32_t(4 * (n - i)) + int32_t(rng() % 6);  // mostly falling
      if (t % 5 == 2) rate = int32_t(4 * i) + int32_t(rng() % 6);        // mostly rising
      given[i] = {rate, uint32_t(rng() % uint32_t(span)), uint16_t(i), uint8_t(rng() % 3)};
    }
    int w = 0;
    for (int i = 0; i < n; ++i)
      if (w == 0 || given[i].rate < want[0].rate || (given[i].rate == want[0].rate && given[i].dist < want[0].dist))
        want[0] = given[i], w = 1;
    while (want[w - 1].dist != 0) {
      int pick = -1;
      for (int i = 0; i < n; ++i) {
        if (given[i].rate <= want[w - 1].rate || given[i].dist >= want[w - 1].dist) continue;
        if (pick < 0 || given[i].rate < given[pick].rate ||
            (given[i].rate == given[pick].rate && given[i].dist < given[pick].dist))
          pick = i;
      }
      if (pick < 0) break;
      want[w++] = given[pick];
    }
    std::copy(given, given + n, pts);
    const int got = Staircase(pts, n);
    ASSERT_TRUE(SamePoints(pts, got, want, w)) << "case " << t << ": " << got << " vs " << w << " points";
  }
}

// Planes of noise, of a shifted copy with noise, of a tile repeating every 4 samples (many
// equal minima), and flat planes (SAD 0 everywhere), at sizes down to one block.
TEST(VellMakeDsp, MotionSearchEqualsTheLiteralSearch) {
  std::mt19937 rng(8);
  const uint32_t sizes[][2] = {{8, 8}, {16, 8}, {8, 24}, {40, 24}, {64, 48}, {72, 40}};
  for (int kind = 0; kind < 4; ++kind)
    for (auto [w, h] : sizes) {
      std::vector<uint8_t> src(w * h), ref(w * h);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t v = uint8_t(rng());
          switch (kind) {
            case 0: ref[y * w + x] = v, src[y * w + x] = uint8_t(rng()); break;
            case 1: ref[y * w + x] = uint8_t((x * 7 + y * 13) ^ (x * y)); break;
            case 2: ref[y * w + x] = uint8_t(((x & 3) * 60 + (y & 3) * 7) ^ (kind * 3)); break;
            default: ref[y * w + x] = 90, src[y * w + x] = 90; break;
          }
        }
      if (kind == 1 || kind == 2)
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            src[y * w + x] = uint8_t(ref[std::min(h - 1, y + 2) * w + std::min(w - 1, x + 3)] + (kind == 1 ? rng() % 3 : 0));
      PlaneView pv{src.data(), ref.data(), w, h};
      for (uint32_t by = 0; by < h / 8; ++by)
        for (uint32_t bx = 0; bx < w / 8; ++bx) {
          BlockRecord fast{}, slow{};
          MotionSearch(pv, bx, by, &fast);
          MotionSearchRef(pv, bx, by, &slow);
          ASSERT_EQ(fast.motion_x, slow.motion_x) << kind << " " << w << "x" << h << " block " << bx << "," << by;
          ASSERT_EQ(fast.motion_y, slow.motion_y) << kind << " " << w << "x" << h << " block " << bx << "," << by;
        }
    }
}

TEST(VellMakeDsp, RunPointsEqualTheReference) {
  std::mt19937 rng(6);
  for (int t = 0; t < 1500; ++t) {
    uint8_t s[64], s16[256];
    FillBlock(rng, t, s, 64);
    if (t % 5 == 4)  // smooth: small steps, long runs at low tolerances
      for (int i = 0; i < 64; ++i) s[i] = uint8_t(100 + (i / 8) * (t % 7) + (rng() % 3 == 0));
    FillBlock(rng, t + 1, s16, 256);
    const int pat = t % 16;
    for (const uint8_t* area : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(s16)})
      for (bool squared : {false, true}) {
        RunPoint fast[256], slow[256];
        int32_t k2 = 640 + int32_t(rng() % 1400), k7 = 384 + int32_t(rng() % 640);
        const uint32_t step = t % 3 == 2 ? 8u << (t % 4) : 0;  // the coarser searches of the faster speeds
        int n1 = RunPoints(s, pat, area, k2, k7, fast, step, squared);
        int n2 = RunPointsRef(s, pat, area, k2, k7, slow, step, squared);
        ASSERT_EQ(n1, n2) << t;
        for (int i = 0; i < n1; ++i) {
          ASSERT_EQ(fast[i].tolerance, slow[i].tolerance) << t << " point " << i;
          ASSERT_EQ(fast[i].rate, slow[i].rate) << t << " point " << i;
          ASSERT_EQ(fast[i].dist, slow[i].dist) << t << " squared " << squared << " point " << i;
        }
      }
  }
}

// Run lengths around the 16-sample stretch limit (1, 2, 15 to 18, 32, 33, 49, 64), a lone
// last sample after runs and after single samples, and random mixes of short and long runs.
TEST(VellMakeDsp, RunRateOfRunsEqualsTheStretchRate) {
  std::vector<std::vector<uint8_t>> cases = {
      {64}, {63, 1}, {1, 63}, {17, 47}, {47, 17}, {33, 31}, {49, 15}, {16, 16, 16, 16}, {15, 1, 48},
      {18, 1, 1, 44}, {2, 1, 1, 1, 59}, {32, 1, 31}, {48, 1, 15}, {62, 1, 1}, {61, 1, 1, 1}, {30, 2, 1, 1, 30}};
  cases.push_back(std::vector<uint8_t>(64, 1));
  std::vector<uint8_t> lone(47, 1);
  lone.push_back(17);
  cases.push_back(lone);
  lone.back() = 16, lone.push_back(1);
  cases.push_back(lone);
  std::mt19937 rng(4);
  for (int t = 0; t < 2000; ++t) {
    std::vector<uint8_t> len;
    for (int left = 64; left > 0;) {
      const int pick = int(rng() % 4) == 0 ? 1 + int(rng() % 40) : 1 + int(rng() % 3);
      len.push_back(uint8_t(std::min(pick, left)));
      left -= len.back();
    }
    cases.push_back(len);
  }
  for (const auto& len : cases) {
    uint8_t vals[64];
    int at = 0;
    for (size_t r = 0; r < len.size(); ++r)
      for (int k = 0; k < len[r]; ++k) vals[at++] = uint8_t(r % 2 ? 200 - r : r);  // neighbours differ
    ASSERT_EQ(at, 64);
    const int32_t k2 = 700, k7 = 450;
    ASSERT_EQ(RunRateOfRuns(len.data(), int(len.size()), k2, k7), RunRate(vals, k2, k7)) << len.size() << " runs";
  }
}

TEST(VellMakeDsp, SortAndPatternColoursEqualTheReference) {
  std::mt19937 rng(2);
  for (int t = 0; t < 3000; ++t) {
    uint8_t s[256], sorted[256], want[256];
    const int n = t & 1 ? 64 : 256;
    FillBlock(rng, t, s, size_t(n));
    if (t % 7 == 3)  // few distinct values: splits and colour pairs repeat
      for (int i = 0; i < n; ++i) s[i] = uint8_t(t % 250 + rng() % (1 + t % 5));
    SortSamples(s, n, sorted);
    std::copy(s, s + n, want);
    std::sort(want, want + n);
    ASSERT_EQ(std::memcmp(sorted, want, size_t(n)), 0) << t;
    ASSERT_EQ(FillValue(s, n), (want[n / 2 - 1] + want[n / 2]) / 2) << t;
    ASSERT_EQ(FillValueRef(s, n), (want[n / 2 - 1] + want[n / 2]) / 2) << t;
    if (n == 64) {
      uint8_t lo1, hi1, lo2, hi2;
      PatternColours(sorted, &lo1, &hi1);
      PatternColoursRef(sorted, &lo2, &hi2);
      ASSERT_EQ(lo1, lo2) << t;
      ASSERT_EQ(hi1, hi2) << t;
    }
  }
}

// The residue replay reports each changed value; applied in order they rebuild the
// residual exactly, at strictly growing bit counts within the written length.
TEST(VellMakeDsp, ResidueUsesRebuildTheResidual) {
  std::mt19937 rng(1);
  struct Replay {
    int8_t decoded[64];
    uint64_t last_bits;
    bool increasing;
  };
  for (int t = 0; t < 2000; ++t) {
    int8_t res[64];
    const int range = 1 + t % 128;
    for (int i = 0; i < 64; ++i) res[i] = int8_t(int(rng() % 7) < t % 8 ? int(rng() % (2 * range)) - range : 0);
    Replay r{};
    r.increasing = true;
    BitWriter counter;
    CodeResidue(res, counter, 0, [](void* c, uint64_t bits, int position, int8_t value) {
      Replay* r = static_cast<Replay*>(c);
      if (bits <= r->last_bits) r->increasing = false;
      r->last_bits = bits;
      r->decoded[position] = value;
      return true;
    }, &r);
    ASSERT_EQ(std::memcmp(r.decoded, res, 64), 0) << t;
    ASSERT_TRUE(r.increasing) << t;
    ASSERT_LE(r.last_bits, counter.bits()) << t;
  }
}

// The listed uses equal the replayed ones: all of them without limits, and with limits a
// prefix that holds every use within them. Residuals of every density and range, with the
// extremes -128 and 127 and lone values.
TEST(VellMakeDsp, ResidueUseListEqualsTheReplay) {
  std::mt19937 rng(5);
  for (int t = 0; t < 3000; ++t) {
    int8_t res[64] = {};
    const int range = 1 + t % 128;
    if (t % 10 == 9) {
      res[rng() % 64] = int8_t(t % 20 == 9 ? -128 : 127);
    } else {
      for (int i = 0; i < 64; ++i) res[i] = int8_t(int(rng() % 7) < t % 8 ? int(rng() % (2 * range)) - range : 0);
      if (t % 7 == 0) res[rng() % 64] = -128;
    }
    ResidueUse want[kMaxResidueUses + 1], got[kMaxResidueUses + 1];
    const int n = ResidueUsesRef(res, 0, 0, want);
    ASSERT_EQ(ResidueUses(res, 0, UINT32_MAX, got), n) << t;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(got[i].bits, want[i].bits) << t << " " << i;
      ASSERT_EQ(got[i].position, want[i].position) << t << " " << i;
      ASSERT_EQ(got[i].value, want[i].value) << t << " " << i;
    }
    const int max_uses = 1 + int(rng() % 160);
    const uint32_t max_bits = rng() % 600;
    const int m = ResidueUses(res, max_uses, max_bits, got);
    int within = 0;
    while (within < n && within < max_uses && want[within].bits <= max_bits) ++within;
    ASSERT_GE(m, within) << t;
    ASSERT_LE(m, n) << t;
    for (int i = 0; i < m; ++i) {
      ASSERT_EQ(got[i].bits, want[i].bits) << t << " " << i;
      ASSERT_EQ(got[i].position, want[i].position) << t << " " << i;
      ASSERT_EQ(got[i].value, want[i].value) << t << " " << i;
    }
  }
}

// The encoder reconstructs through the inverse transform's core alone, without the
// player's shortcut for a lone DC: every core gives the shortcut's value for every DC under
// every table.
TEST(VellMakeDsp, InverseTransformCoresAgreeOnALoneDC) {
  for (IdctCoreFn core : {InverseDCTCoreC, InverseDCTCoreSSE2(), InverseDCTCoreAVX2()}) {
    if (!core) continue;
    for (int q = 0; q < 16; ++q)
      for (const int32_t* table : {IntraQuantTable(q), InterQuantTable(q)})
        for (int dc = -32768; dc < 32768; dc += dc >= -2048 && dc < 2048 ? 1 : 61) {
          int16_t coef[64] = {int16_t(dc)};
          uint8_t want[64], got[64];
          InverseDCTBytes(core, coef, table, want);
          core(coef, table, got);
          ASSERT_EQ(std::memcmp(want, got, 64), 0) << q << " " << dc;
        }
  }
}

// A picture-like plane: noise smoothed twice, with a flat patch and a two-level patch.
std::vector<uint8_t> TexturePlane(std::mt19937& rng, uint32_t w, uint32_t h) {
  std::vector<int> v(w * h);
  for (int& x : v) x = int(rng() % 256);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int> out(v.size());
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            sum += v[std::clamp<int>(int(y) + dy, 0, int(h) - 1) * w + std::clamp<int>(int(x) + dx, 0, int(w) - 1)];
        out[y * w + x] = sum / 9;
      }
    v.swap(out);
  }
  std::vector<uint8_t> p(w * h);
  for (uint32_t i = 0; i < w * h; ++i) p[i] = uint8_t(std::clamp(v[i] * 3 - 256, 0, 255));
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) p[y * w + x] = 77, p[(h - 16 + y) * w + w - 16 + x] = (x ^ y) & 4 ? 30 : 220;
  return p;
}

// The analysis of whole planes (blocks and 16x16 areas, key and delta frames) at every
// vector level gives the records of the literal analysis that level 0 runs, at every speed
// level.
TEST(VellMakeDsp, AnalysisAtEveryLevelMatchesTheLiteralAnalysis) {
  std::mt19937 rng(10);
  const uint32_t w = 88, h = 64;
  std::vector<uint8_t> ref = TexturePlane(rng, w, h), src(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      src[y * w + x] = uint8_t(std::clamp(int(ref[std::min(h - 1, y + 1) * w + std::min(w - 1, x + 2)]) + int(rng() % 5) - 2, 0, 255));
  for (uint32_t y = 24; y < 40; ++y)  // a patch the reference does not have
    for (uint32_t x = 40; x < 64; ++x) src[y * w + x] = uint8_t(rng() % 256);
  for (uint32_t y = 48; y < 64; ++y)  // an unchanged patch
    for (uint32_t x = 0; x < 32; ++x) src[y * w + x] = ref[y * w + x];
  RateModel model;
  RateModelInit(&model, PLANE_Y);
  ColourEstimate(&model, src.data(), ref.data(), w, h);
  std::vector<int8_t> prior(2 * (w / 8) * (h / 8));
  for (size_t i = 0; i < prior.size(); ++i) prior[i] = int8_t(int(rng() % 9) - 4);
  PlaneView view{src.data(), ref.data(), w, h};
  const uint32_t blocks = (w / 8) * (h / 8), areas = (w / 16) * (h / 16);
  const int saved = VideoSimdLevel();
  const int top = SetVideoSimdLevel(99);
  auto same = [](const BlockRecord& a, const BlockRecord& b) {
    if (a.count != b.count || a.motion_x != b.motion_x || a.motion_y != b.motion_y) return false;
    for (int i = 0; i < a.count; ++i)
      if (a.types[i] != b.types[i] || a.params[i] != b.params[i] || a.rates[i] != b.rates[i] ||
          a.distortions[i] != b.distortions[i])
        return false;
    return true;
  };
  for (uint32_t speed = 0; speed <= VELLMAKE_MAX_SPEED; ++speed)
  for (bool squared : {false, true})
  for (bool key : {true, false}) {
    view.speed = speed, view.prior = speed ? prior.data() : nullptr, view.squared = squared;
    std::vector<BlockRecord> want(blocks + areas), got(blocks + areas);
    SetVideoSimdLevel(0);
    AnalysePlane(view, key, model, want.data());
    AnalyseHighPlane(view, key, model, want.data() + blocks);
    for (int level = 1; level <= top; ++level) {
      SetVideoSimdLevel(level);
      std::fill(got.begin(), got.end(), BlockRecord{});
      AnalysePlane(view, key, model, got.data());
      AnalyseHighPlane(view, key, model, got.data() + blocks);
      for (uint32_t i = 0; i < blocks + areas; ++i)
        ASSERT_TRUE(same(got[i], want[i])) << (key ? "key" : "delta") << " frame, speed " << speed << (squared ? " squared" : "")
                                           << ", level " << level << ", "
                                           << (i < blocks ? "block " : "area ") << (i < blocks ? i : i - blocks);
    }
  }
  SetVideoSimdLevel(saved);
}

}  // namespace
