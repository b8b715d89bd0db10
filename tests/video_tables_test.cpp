// Code sets, scan orders, quantizer tables and bundle sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "decoder/tables.h"

namespace {

using namespace vell;

TEST(VideoTables, CodeSetsArePrefixFreeAndComplete) {
  for (int s = 0; s < kCodeSetCount; ++s) {
    const int max = kCodeSetMaxLength[s];
    std::vector<int> owner(1 << max, -1);
    double kraft = 0;
    for (int p = 0; p < 16; ++p) {
      const int len = kCodeSetLengths[s][p];
      ASSERT_LE(len, max);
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
      EXPECT_EQ(lookup[i] & 15, owner[i]);
      EXPECT_EQ(lookup[i] >> 4, kCodeSetLengths[s][owner[i]]);
    }
  }
}

TEST(VideoTables, ScansArePermutationsWithPairs) {
  std::vector<int> seen(64, 0);
  for (int k = 0; k < 64; ++k) seen[kCoefficientScan[k]]++;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 64);
  for (int k = 0; k < 64; k += 2) {
    EXPECT_EQ(kCoefficientScan[k] % 2, 0);
    EXPECT_EQ(kCoefficientScan[k + 1], kCoefficientScan[k] + 1);
  }
  for (int p = 0; p < 16; ++p) {
    std::vector<int> s(kRunPatterns[p], kRunPatterns[p] + 64);
    std::sort(s.begin(), s.end());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(s[i], i) << "pattern " << p;
  }
}

TEST(VideoTables, QuantizerTellingValues) {
  const int32_t intra0[8] = {65536, 90901, 85627, 91511, 65536, 61146, 48768, 24862};
  const int32_t inter0[8] = {65536, 96582, 90979, 86695, 73728, 57928, 42118, 21472};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(IntraQuantTable(0)[c], intra0[c]) << c;
    EXPECT_EQ(InterQuantTable(0)[c], inter0[c]) << c;
  }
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

TEST(VideoTables, BundleSizesAndCountWidths) {
  // 640-pixel luma pitch.
  EXPECT_EQ(BundleBufferSize(BUNDLE_BLOCK_TYPES, 640), 592u);   // 80 + 515 = 595
  EXPECT_EQ(BundleBufferSize(BUNDLE_SUB_TYPES, 640), 552u);     // 40 + 515 = 555
  EXPECT_EQ(BundleBufferSize(BUNDLE_COLOURS, 640), 5632u);      // 5120 + 515
  EXPECT_EQ(BundleBufferSize(BUNDLE_PATTERNS, 640), 1152u);     // 640 + 515 = 1155
  EXPECT_EQ(BundleBufferSize(BUNDLE_RUNS, 640), 4352u);         // 3840 + 515 = 4355
  EXPECT_EQ(BundleBufferSize(BUNDLE_INTRA_DC, 640), 1184u);     // 160 + 1027 = 1187
  for (uint32_t w : {8u, 640u, 4103u}) EXPECT_EQ(BundleCountWidth(BUNDLE_BLOCK_TYPES, w), 10);
  EXPECT_EQ(BundleCountWidth(BUNDLE_BLOCK_TYPES, 8 * 513), 11);  // 511 + 513 = 1024
  EXPECT_EQ(BundleCountWidth(BUNDLE_COLOURS, 640), 13);
  EXPECT_EQ(BundleCountWidth(BUNDLE_COLOURS, 4032), 15);  // 511 + 504 * 64 = 32767
  EXPECT_EQ(BundleCountWidth(BUNDLE_COLOURS, 4040), 15);  // would need 16
  EXPECT_EQ(BundleCountWidth(BUNDLE_SUB_TYPES, 8), 9);   // no whole 16-pixel block: 511
  EXPECT_EQ(BundleCountWidth(BUNDLE_SUB_TYPES, 16), 10);
}

}  // namespace
