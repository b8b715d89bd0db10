// Coefficient and residue syntaxes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/coefficients.h"
#include "tests/bitwriter.h"

namespace {

using namespace vell;
using vtest::BitWriter;

struct Bits {
  BitWriter w;
  std::vector<uint8_t> bytes;
  BitReader Reader() {
    bytes = w.Bytes();
    return BitReader(bytes.data(), bytes.size());
  }
};

TEST(VideoCoefficients, ZeroPassesGiveDcOnly) {
  Bits b;
  b.w.Put(0, 4);
  b.w.Put(0x9, 4);  // the quantizer that follows
  BitReader br = b.Reader();
  int16_t c[64];
  std::fill(c, c + 64, int16_t(77));
  EXPECT_TRUE(ReadCoefficients(br, -300, c));
  EXPECT_EQ(c[0], -300);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(c[i], 0);
  EXPECT_EQ(br.Read(4), 9u);
}

TEST(VideoCoefficients, InsertedEntriesWaitForTheNextPass) {
  Bits b;
  b.w.Put(2, 4);  // two passes: bits = 1, then 0
  // Pass 1: (4,0) fires; four coefficients 4..7: 4 read now (bit 0, 1 low bit 0, sign 0
  // = +2), 5, 6, 7 deferred to entries in front. The entry, now (8,1), is examined again:
  // 0. Then (24,0), (44,0), (1,3), (2,3), (3,3): 0.
  b.w.Bit(1), b.w.Bit(0), b.w.Bit(0), b.w.Bit(0), b.w.Bit(1), b.w.Bit(1), b.w.Bit(1);
  for (int i = 0; i < 6; ++i) b.w.Bit(0);
  // Pass 0: list is (7,3) (6,3) (5,3) (8,1) (24,0) (44,0) (1,3) (2,3) (3,3).
  b.w.Bit(1), b.w.Bit(1);  // 7: -1
  b.w.Bit(0);              // 6
  b.w.Bit(1), b.w.Bit(0);  // 5: +1
  for (int i = 0; i < 6; ++i) b.w.Bit(0);
  b.w.Put(0x6, 3);
  BitReader br = b.Reader();
  int16_t c[64];
  EXPECT_TRUE(ReadCoefficients(br, 5, c));
  // Scan 4 -> raster 2, scan 5 -> raster 3, scan 7 -> raster 11.
  std::vector<int16_t> expect(64, 0);
  expect[0] = 5, expect[2] = 2, expect[3] = 1, expect[11] = -1;
  EXPECT_EQ(std::vector<int16_t>(c, c + 64), expect);
  EXPECT_EQ(br.Read(3), 6u);
}

TEST(VideoCoefficients, AppendedEntriesAreReachedInTheSamePass) {
  // One pass (bits = 0). (4,0) fires: coefficients 4..7 (+1, deferred, -1, deferred); the
  // entry, now (8,1), fires again and appends (12,2) (16,2) (20,2); as (8,2) it fires a
  // third time: coefficients 8..11 (+1, deferred, deferred, -1). (24,0) (44,0) stay;
  // (1,3) gives +1; (2,3) (3,3) stay. The appended entries come in this same pass: (12,2)
  // stays, (16,2) reads 16..19 (+1, deferred, deferred, -1), (20,2) stays. The deferred
  // entries, inserted in front, would only be examined by a later pass.
  Bits b;
  b.w.Put(1, 4);
  b.w.Bit(1);                                                 // (4,0)
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(1), b.w.Bit(0), b.w.Bit(1), b.w.Bit(1);  // 4..7
  b.w.Bit(1);                                                 // (8,1)
  b.w.Bit(1);                                                 // (8,2)
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(1), b.w.Bit(1), b.w.Bit(0), b.w.Bit(1);  // 8..11
  b.w.Bit(0), b.w.Bit(0);                                     // (24,0) (44,0)
  b.w.Bit(1), b.w.Bit(0);                                     // (1,3): +1
  b.w.Bit(0), b.w.Bit(0);                                     // (2,3) (3,3)
  b.w.Bit(0);                                                 // (12,2)
  b.w.Bit(1);                                                 // (16,2)
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(1), b.w.Bit(1), b.w.Bit(0), b.w.Bit(1);  // 16..19
  b.w.Bit(0);                                                 // (20,2)
  b.w.Put(0x2D, 6);                                           // what follows
  BitReader br = b.Reader();
  int16_t c[64];
  EXPECT_TRUE(ReadCoefficients(br, 0, c));
  // Scan -> raster: 1 -> 1, 4 -> 2, 6 -> 10, 8 -> 4, 11 -> 13, 16 -> 20, 19 -> 29.
  std::vector<int16_t> expect(64, 0);
  expect[1] = 1, expect[2] = 1, expect[10] = -1, expect[4] = 1, expect[13] = -1;
  expect[20] = 1, expect[29] = -1;
  EXPECT_EQ(std::vector<int16_t>(c, c + 64), expect);
  EXPECT_EQ(br.Read(6), 0x2Du);
}

TEST(VideoCoefficients, MagnitudeBitsAndSignInUpperPasses) {
  // Three passes (bits 2, 1, 0). Pass 2: (1,3) fires: 4 | 0b11 = 7, negative. Pass 1:
  // (2,3) fires: 2 | 0b0 = 2. Pass 0: (3,3) fires: +1.
  Bits b;
  b.w.Put(3, 4);
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(0);  // (4,0) (24,0) (44,0)
  b.w.Bit(1), b.w.Put(3, 2), b.w.Bit(1);  // (1,3): -7
  b.w.Bit(0), b.w.Bit(0);              // (2,3) (3,3)
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(0);
  b.w.Bit(1), b.w.Put(0, 1), b.w.Bit(0);  // (2,3): +2
  b.w.Bit(0);                          // (3,3)
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(0);
  b.w.Bit(1), b.w.Bit(0);              // (3,3): +1
  b.w.Put(0x3, 2);
  BitReader br = b.Reader();
  int16_t c[64];
  EXPECT_TRUE(ReadCoefficients(br, 9, c));
  std::vector<int16_t> expect(64, 0);
  expect[0] = 9, expect[1] = -7, expect[8] = 2, expect[9] = 1;
  EXPECT_EQ(std::vector<int16_t>(c, c + 64), expect);
  EXPECT_EQ(br.Read(2), 3u);
}

TEST(VideoCoefficients, RoundTripsRandomBlocks) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 2000; ++iter) {
    int16_t in[64] = {};
    const int count = int(rng() % 64);
    const int range = 1 << (rng() % 15);  // magnitudes up to 2^14
    for (int i = 0; i < count; ++i) {
      const int pos = int(rng() % 64);
      in[pos] = int16_t(int(rng() % (2 * range + 1)) - range);
    }
    Bits b;
    vtest::WriteCoefficients(b.w, in);
    const size_t written = b.w.bits();
    BitReader br = b.Reader();
    int16_t out[64];
    ASSERT_TRUE(ReadCoefficients(br, in[0], out));
    ASSERT_EQ(br.ConsumedBits(), written) << iter;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], in[i]) << iter << " " << i;
  }
}

TEST(VideoResidue, CountZeroSetsExactlyOneValue) {
  Bits b;
  b.w.Put(0, 3);                                // c = 0: one pass, mask 1
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(0);           // (4,0) (24,0) (44,0)
  b.w.Bit(1);                                   // (0,2) fires
  b.w.Bit(0), b.w.Bit(1);                       // scan 0 now, negative: the one use
  b.w.Put(0x2A, 6);                             // not part of the residue
  BitReader br = b.Reader();
  uint8_t r[64];
  EXPECT_TRUE(ReadResidue(br, 0, r));
  EXPECT_EQ(r[0], 0xFF);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(r[i], 0);
  EXPECT_EQ(br.Read(6), 0x2Au);
}

TEST(VideoResidue, PlusOneTwentyEightWrapsAndRefinesDownwards) {
  Bits b;
  b.w.Put(7, 3);  // mask 128 first
  b.w.Bit(0), b.w.Bit(0), b.w.Bit(0), b.w.Bit(1);
  b.w.Bit(0), b.w.Bit(0);              // scan 0: +128, stored as -128 (use 1)
  b.w.Bit(1), b.w.Bit(1), b.w.Bit(1);  // scans 1, 2, 3 deferred
  // Mask 64: refine scan 0 (bit 7 set: subtract 64 -> 0x40, use 2); then the work list
  // from its first entry (3,3): fires, negative -64 (use 3) and the syntax ends.
  b.w.Bit(1);
  b.w.Bit(1), b.w.Bit(1);
  b.w.Put(0x1, 2);
  BitReader br = b.Reader();
  uint8_t r[64];
  EXPECT_TRUE(ReadResidue(br, 2, r));
  EXPECT_EQ(r[0], 0x40);
  EXPECT_EQ(r[3], 0xC0);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(br.Read(2), 1u);
}

TEST(VideoResidue, AddsAtScanPositionsModulo256) {
  uint8_t r[64] = {};
  r[0] = 0xFF;  // raster 0: -1
  r[2] = 5;     // raster 8
  r[7] = 0x80;  // raster 11: -128
  uint8_t block[8 * 10];
  for (int i = 0; i < 80; ++i) block[i] = uint8_t(200 + i);
  uint8_t expect[80];
  std::copy(block, block + 80, expect);
  expect[0] = 199;
  expect[10] = uint8_t(210 + 5);
  expect[13] = uint8_t(213 - 128);
  AddResidue(r, block, 10);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 80), std::vector<uint8_t>(expect, expect + 80));
}

TEST(VideoResidue, UnreachedCountEndsAfterTheLastPass) {
  Bits b;
  b.w.Put(1, 3);                     // masks 2 and 1
  for (int i = 0; i < 4; ++i) b.w.Bit(0);  // pass 2: nothing
  for (int i = 0; i < 4; ++i) b.w.Bit(0);  // pass 1: nothing
  b.w.Put(0x5, 3);
  BitReader br = b.Reader();
  uint8_t r[64];
  ReadResidue(br, 127, r);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(r[i], 0);
  EXPECT_EQ(br.Read(3), 5u);
}

TEST(VideoResidue, RoundTripsRandomResiduals) {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 2000; ++iter) {
    int res[64] = {};
    const int count = 1 + int(rng() % 20);
    const int range = 1 << (rng() % 8);  // magnitudes up to 128
    for (int i = 0; i < count; ++i) {
      int v = int(rng() % (2 * range + 1)) - range;
      if (v > 127) v = 127;
      res[rng() % 64] = v;
    }
    if (iter == 0) res[5] = -128;
    Bits b;
    const int uses = vtest::WriteResidue(b.w, res);
    if (uses == 0 || uses > 128) continue;  // nothing to send, or more than a count can say
    const size_t written = b.w.bits();
    BitReader br = b.Reader();
    uint8_t out[64];
    ASSERT_TRUE(ReadResidue(br, uint32_t(uses - 1), out));
    // The last use ends the syntax: everything up to it was read.
    ASSERT_LE(br.ConsumedBits(), written);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], uint8_t(res[k])) << iter << " " << k;
  }
}

}  // namespace
