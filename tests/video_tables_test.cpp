// Code sets, scan orders, quantizer tables and bundle sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "decoder/tables.h"

namespace {

using namespace vell;

// For each code set, a table of 2^max slots is filled: a code of length len owns every slot whose
// low len bits equal that code, which is 2^(max - len) slots, with k supplying the free high bits.
// A slot claimed twice means one code is a prefix of another, and a Kraft sum of exactly 1 means
// no slot is left without an owner.
TEST(VideoTables, CodeSetsArePrefixFreeAndComplete) {
  for (int s = 0; s < kCodeSetCount; ++s) {
    const int max = kCodeSetMaxLength[s];
    std::vector<int> owner(1 << max, -1);
    double kraft = 0;
    for (int p = 0; p < 16; ++p) {
      const int len = kCodeSetLengths[s][p];
      ASSERT_LE(len, max);
      // Each term is a power of two no smaller than 2^-max, so the double sum is exact and
      // EXPECT_DOUBLE_EQ does not depend on rounding; for example, sixteen codes of length 4 give
      // 16 × 1/16 = 1.
      kraft += 1.0 / (1 << len);
      for (int k = 0; k < (1 << (max - len)); ++k) {
        const int idx = kCodeSetCodes[s][p] | (k << len);
        EXPECT_EQ(owner[idx], -1) << "set " << s << " position " << p;
        owner[idx] = p;
      }
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0) << "set " << s;
    const uint8_t* lookup = CodeSetLookup(s);
    for (int i = 0; i < (1 << max); ++i) {
      // A lookup entry packs the position in its low four bits and the code length in its high
      // four bits, so position 3 with length 5 reads 0x53.
      EXPECT_EQ(lookup[i] & 15, owner[i]);
      EXPECT_EQ(lookup[i] >> 4, kCodeSetLengths[s][owner[i]]);
    }
  }
}

TEST(VideoTables, ScansArePermutationsWithPairs) {
  std::vector<int> seen(64, 0);
  // Each of the 64 positions must appear exactly once for the scan to be a permutation.
  for (int k = 0; k < 64; ++k) seen[kCoefficientScan[k]]++;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 64);
  // The scan moves in pairs: an even position followed by the next one. Because the first is even,
  // the pair never crosses the end of an 8-wide row.
  for (int k = 0; k < 64; k += 2) {
    EXPECT_EQ(kCoefficientScan[k] % 2, 0);
    EXPECT_EQ(kCoefficientScan[k + 1], kCoefficientScan[k] + 1);
  }
  // Sorting each of the 16 run patterns must give 0 to 63, so each pattern is a permutation of the
  // block.
  for (int p = 0; p < 16; ++p) {
    std::vector<int> s(kRunPatterns[p], kRunPatterns[p] + 64);
    std::sort(s.begin(), s.end());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(s[i], i) << "pattern " << p;
  }
}

TEST(VideoTables, QuantizerTellingValues) {
  // These are raster positions 0 to 7, which is row 0. Position 1 follows the formula checked
  // below: 16/16 × √2 cos(π/16) × 65536 = 90901.07, which rounds to 90901.
  const int32_t intra0[8] = {65536, 90901, 85627, 91511, 65536, 61146, 48768, 24862};
  const int32_t inter0[8] = {65536, 96582, 90979, 86695, 73728, 57928, 42118, 21472};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(IntraQuantTable(0)[c], intra0[c]) << c;
    EXPECT_EQ(InterQuantTable(0)[c], inter0[c]) << c;
  }
  // With B = 16 and s(0) = 1, the DC of quantizer 15 is m = 44 times 65536, which gives 2883584.
  EXPECT_EQ(IntraQuantTable(15)[0], 2883584);
  EXPECT_EQ(InterQuantTable(15)[0], 2883584);
}

TEST(VideoTables, QuantizerCorrectionsAndScaling) {
  // Inter quantizer 0 position 18 (row 2, column 2) carries the +1: B = 21, s(2)^2 =
  // 1 + cos(pi/4); 21/16 * 1.70710678 * 65536 = 146838.50 -> 146838, + 1.
  EXPECT_EQ(InterQuantTable(0)[18], 146839);
  // Intra quantizer 0 position 18 has no correction: 26/16 * 1.70710678 * 65536 = 181800.04.
  EXPECT_EQ(IntraQuantTable(0)[18], 181800);
  // Intra quantizer 5 position 33 (row 4, column 1, B = 29): 3.5 * 29/16 * s(4) s(1) * 65536
  // = 576653.49 -> 576653, + 1.
  EXPECT_EQ(IntraQuantTable(5)[33], 576654);
  // DC of quantizer q is m[q] * 65536 rounded: 4/3 -> 87381, 7/2 -> 229376.
  EXPECT_EQ(IntraQuantTable(1)[0], 87381);
  EXPECT_EQ(InterQuantTable(5)[0], 229376);
}

// Each expected size is the sum in its trailing comment rounded down to a multiple of 8; for
// example, 595 becomes 592 and 5635 becomes 5632.
TEST(VideoTables, BundleSizesAndCountWidths) {
  // 640-pixel luma pitch.
  EXPECT_EQ(BundleBufferSize(BUNDLE_BLOCK_TYPES, 640), 592u);   // 80 + 515 = 595
  EXPECT_EQ(BundleBufferSize(BUNDLE_SUB_TYPES, 640), 552u);     // 40 + 515 = 555
  EXPECT_EQ(BundleBufferSize(BUNDLE_COLOURS, 640), 5632u);      // 5120 + 515
  EXPECT_EQ(BundleBufferSize(BUNDLE_PATTERNS, 640), 1152u);     // 640 + 515 = 1155
  EXPECT_EQ(BundleBufferSize(BUNDLE_RUNS, 640), 4352u);         // 3840 + 515 = 4355
  EXPECT_EQ(BundleBufferSize(BUNDLE_INTRA_DC, 640), 1184u);     // 160 + 1027 = 1187
  // The block-type count is 511 plus w / 8. At w = 4103 that is 511 + 512 = 1023, which still fits
  // in 10 bits.
  for (uint32_t w : {8u, 640u, 4103u}) EXPECT_EQ(BundleCountWidth(BUNDLE_BLOCK_TYPES, w), 10);
  EXPECT_EQ(BundleCountWidth(BUNDLE_BLOCK_TYPES, 8 * 513), 11);  // 511 + 513 = 1024
  EXPECT_EQ(BundleCountWidth(BUNDLE_COLOURS, 640), 13);
  // The colour count grows by 64 for each 8 pixels of width, so 640 gives 511 + 80 × 64 = 5631,
  // which needs 13 bits.
  EXPECT_EQ(BundleCountWidth(BUNDLE_COLOURS, 4032), 15);  // 511 + 504 * 64 = 32767
  // Here 511 + 505 × 64 = 32831 would need 16 bits, but the width stays at 15.
  EXPECT_EQ(BundleCountWidth(BUNDLE_COLOURS, 4040), 15);  // would need 16
  EXPECT_EQ(BundleCountWidth(BUNDLE_SUB_TYPES, 8), 9);   // no whole 16-pixel block: 511
  EXPECT_EQ(BundleCountWidth(BUNDLE_SUB_TYPES, 16), 10);
}


// Every multiplier is m[q] * B / 16 * s(r) * s(c) * 65536 rounded to nearest, plus one at
// exactly the positions listed here (raster order), for both sets and all 16 quantizers.
TEST(VideoTables, QuantizerTablesFollowTheFormulaWithTheListedCorrections) {
  // For each quantizer, the raster positions whose intra multiplier is one above the rounded
  // formula.
  const std::vector<std::vector<int>> intra_plus = {
      {}, {}, {}, {}, {}, {33}, {48, 53}, {10, 21, 42}, {}, {8, 24, 35}, {25, 48},
      {2, 6, 20, 24, 28, 33, 35}, {37, 40, 51, 59}, {2, 11, 12, 20, 29, 31, 48, 60},
      {1, 10, 11, 17, 18, 19, 21, 25, 26, 29, 42}, {21, 42, 44, 46, 48}};
  const std::vector<std::vector<int>> inter_plus = {
      {18}, {27}, {}, {33}, {34}, {}, {}, {18}, {33}, {34, 61}, {3, 37, 40},
      {13, 16, 18, 20, 25, 43}, {14, 19, 26, 30, 33}, {43, 48, 49}, {10, 19, 22, 26, 33, 54},
      {12, 17, 22, 25, 27, 41, 55}};
  // One scale per quantizer, which multiplies every B entry of that quantizer's table.
  const long double m[16] = {1, 4.0L / 3, 5.0L / 3, 2, 8.0L / 3, 3.5L, 4, 5, 6, 8, 12, 17, 22, 28, 34, 44};
  const int intra_b[64] = {16, 16, 16, 19, 16, 19, 22, 22, 22, 22, 26, 24, 26, 22, 22, 27,
                           27, 27, 26, 26, 26, 29, 29, 29, 27, 27, 27, 26, 34, 34, 34, 29,
                           29, 29, 27, 27, 37, 34, 34, 32, 32, 29, 29, 38, 37, 35, 35, 34,
                           35, 40, 40, 40, 38, 38, 48, 48, 46, 46, 58, 56, 56, 69, 69, 83};
  const int inter_b[64] = {16, 17, 17, 18, 18, 18, 19, 19, 19, 19, 20, 20, 20, 20, 20, 21,
                           21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 23, 23, 23, 23,
                           23, 23, 23, 23, 24, 24, 24, 25, 24, 24, 24, 25, 26, 26, 26, 26,
                           25, 27, 27, 27, 27, 27, 28, 28, 28, 28, 30, 30, 30, 31, 31, 33};
  long double sc[8];
  sc[0] = 1;
  // sc[k] = √2 cos(kπ/16), while sc[0] stays 1, so a position's factor is sc of its row times sc
  // of its column.
  for (int k = 1; k < 8; ++k) sc[k] = std::sqrt(2.0L) * std::cos(k * 3.14159265358979323846264L / 16);
  for (int set = 0; set < 2; ++set) {
    const int* b = set ? inter_b : intra_b;
    const auto& plus = set ? inter_plus : intra_plus;
    for (int q = 0; q < 16; ++q) {
      const int32_t* t = set ? InterQuantTable(q) : IntraQuantTable(q);
      for (int p = 0; p < 64; ++p) {
        // p >> 3 is the row and p & 7 is the column; the arithmetic runs in long double so the
        // rounding of each product matches the tables.
        const long double v = m[q] * b[p] / 16 * sc[p >> 3] * sc[p & 7] * 65536;
        // llround rounds the formula to the nearest integer, and the listed correction then adds
        // exactly one.
        const int64_t want = std::llround(v) +
                             (std::count(plus[q].begin(), plus[q].end(), p) ? 1 : 0);
        ASSERT_EQ(t[p], want) << (set ? "inter" : "intra") << " q " << q << " position " << p;
      }
    }
  }
}

// Entries read straight off the code, scan and run pattern tables, at places where a
// transcription slip would keep the tables' structural properties intact.
TEST(VideoTables, SpotValuesOfCodesScanAndPatterns) {
  // Each entry is a code set, a position, the expected code bits and the expected length.
  struct Code {
    int set, pos, code, len;
  } codes[] = {{1, 8, 0x0F, 5},  {1, 9, 0x13, 5},  {2, 2, 0x01, 4},  {2, 3, 0x09, 4},
               {3, 2, 0x06, 3},  {4, 1, 0x04, 3},  {5, 3, 0x0A, 4},  {5, 11, 0x0B, 4},
               {6, 2, 0x0A, 4},  {6, 5, 0x01, 4},  {7, 7, 0x3B, 6},  {8, 5, 0x2B, 6},
               {9, 3, 0x0D, 4},  {10, 4, 0x0D, 4}, {11, 2, 0x09, 4}, {12, 2, 0x01, 2},
               {13, 4, 0x07, 6}, {14, 7, 0x77, 7}, {14, 5, 0x17, 6}, {15, 6, 0x27, 6},
               {15, 11, 0x6F, 7}};
  for (const Code& c : codes) {
    EXPECT_EQ(kCodeSetCodes[c.set][c.pos], c.code) << c.set << " " << c.pos;
    EXPECT_EQ(kCodeSetLengths[c.set][c.pos], c.len) << c.set << " " << c.pos;
  }
  // The scan visits 2x2 squares: first rows 0 to 1, columns 0 to 1 (positions 0, 1, 8 and 9), then
  // columns 2 to 3, and so on.
  const int scan[64] = {0,  1,  8,  9,  2,  3,  10, 11, 4,  5,  12, 13, 6,  7,  14, 15,
                        20, 21, 28, 29, 22, 23, 30, 31, 16, 17, 24, 25, 32, 33, 40, 41,
                        34, 35, 42, 43, 48, 49, 56, 57, 50, 51, 58, 59, 18, 19, 26, 27,
                        36, 37, 44, 45, 38, 39, 46, 47, 52, 53, 60, 61, 54, 55, 62, 63};
  for (int k = 0; k < 64; ++k) EXPECT_EQ(kCoefficientScan[k], scan[k]) << k;
  // Pattern, index, position.
  const int runs[][3] = {{1, 0, 59},  {1, 35, 7},   {2, 31, 33},  {3, 0, 3},   {4, 32, 39},
                         {6, 0, 6},   {6, 48, 49},  {6, 63, 62},  {8, 26, 48}, {9, 32, 38},
                         {11, 15, 10}, {12, 8, 19}, {13, 13, 10}, {13, 63, 50}, {14, 16, 7},
                         {14, 32, 63}, {15, 16, 58}};
  // Each entry reads as pattern, index in the pattern, and expected raster position.
  for (const auto& r : runs) EXPECT_EQ(kRunPatterns[r[0]][r[1]], r[2]) << r[0] << " " << r[1];
}

}  // namespace
