// Bit reader, code trees and bundle chunks.
#include <gtest/gtest.h>

#include <vector>

#include "decoder/bitstream.h"
#include "tests/bitwriter.h"

namespace {

using namespace vell;
using vtest::BitWriter;

TEST(VideoBitReader, LeastSignificantBitFirstAcrossWords) {
  // Words 0x89ABCDEF, 0x01234567 (little-endian bytes).
  const uint8_t data[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  BitReader br(data, 8);
  EXPECT_EQ(br.Read(4), 0xFu);
  EXPECT_EQ(br.Read(8), 0xDEu);
  EXPECT_EQ(br.Read(24), 0x789ABCu);  // spans the two words: low 20 bits 0x89ABC, then 0x7
  EXPECT_EQ(br.Read(28), 0x0123456u);
  EXPECT_FALSE(br.Overrun());
  EXPECT_EQ(br.Read(5), 0u);  // past the end: zeros
  EXPECT_TRUE(br.Overrun());
}

TEST(VideoBitReader, EndOffsetFollowsConsumedBitsNotPeeks) {
  const uint8_t data[12] = {};
  BitReader br(data, 12);
  EXPECT_EQ(br.EndOffset(), 0u);
  br.Read(1);
  EXPECT_EQ(br.EndOffset(), 4u);
  br.Read(31);
  EXPECT_EQ(br.EndOffset(), 4u);  // exactly one word consumed
  br.Peek(7);                     // loads the next word without consuming it
  EXPECT_EQ(br.EndOffset(), 4u);
  br.Skip(1);
  EXPECT_EQ(br.EndOffset(), 8u);
}

TEST(VideoBitReader, ShortTailReadsAvailableBytes) {
  const uint8_t data[6] = {1, 2, 3, 4, 0x5A, 0xA5};
  BitReader br(data, 6);
  EXPECT_EQ(br.Read(32), 0x04030201u);
  EXPECT_EQ(br.Read(16), 0xA55Au);
  EXPECT_FALSE(br.Overrun());
  EXPECT_EQ(br.Read(16), 0u);
  EXPECT_TRUE(br.Overrun());
}

std::vector<int> Symbols(const CodeTree& t) { return std::vector<int>(t.symbols, t.symbols + 16); }

TEST(VideoTree, SetZeroReadsFourBitsAndIsIdentity) {
  BitWriter w;
  w.Put(0, 4);
  w.Put(0x5, 3);  // a marker after the tree
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(br.ConsumedBits(), 4u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t.symbols[i], i);
  EXPECT_EQ(br.Read(3), 5u);
}

TEST(VideoTree, ListModeListsThenAscending) {
  BitWriter w;
  w.Put(7, 4);  // set 7
  w.Bit(1);
  w.Put(2, 3);  // three values
  w.Put(9, 4), w.Put(0, 4), w.Put(15, 4);
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(t.set, 7);
  EXPECT_EQ(t.max_length, 6);
  EXPECT_EQ(Symbols(t), (std::vector<int>{9, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14}));
  EXPECT_EQ(br.ConsumedBits(), 4u + 1 + 3 + 12);
}

TEST(VideoTree, ListModeEightValues) {
  BitWriter w;
  w.Put(1, 4);
  w.Bit(1);
  w.Put(7, 3);
  const int listed[8] = {15, 14, 13, 12, 11, 10, 9, 8};
  for (int v : listed) w.Put(uint32_t(v), 4);
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(Symbols(t), (std::vector<int>{15, 14, 13, 12, 11, 10, 9, 8, 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(VideoTree, MergeModeDepthZeroSwapsPairs) {
  // Eight merges of single elements, one bit each: 1 takes the second element first.
  BitWriter w;
  w.Put(3, 4);
  w.Bit(0);
  w.Put(0, 2);
  const int bits[8] = {1, 0, 1, 1, 0, 0, 0, 1};
  for (int b : bits) w.Bit(uint32_t(b));
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(Symbols(t), (std::vector<int>{1, 0, 2, 3, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 15, 14}));
  EXPECT_EQ(br.ConsumedBits(), 4u + 1 + 2 + 8);
}

TEST(VideoTree, MergeModeDepthOne) {
  BitWriter w;
  w.Put(2, 4);
  w.Bit(0);
  w.Put(1, 2);
  // Pass 1 (runs of 1): swap only the first pair: [1,0] [2,3] [4,5] ...
  w.Bit(1);
  for (int i = 0; i < 7; ++i) w.Bit(0);
  // Pass 2 (runs of 2): merge [1,0] with [2,3]: bits 1,0,1 take 2, 1, 3, then 0 follows
  // without a bit. The other three merges take the first run whole: bits 0,0.
  w.Bit(1), w.Bit(0), w.Bit(1);
  for (int i = 0; i < 3; ++i) w.Bit(0), w.Bit(0);
  w.Put(0xA, 4);  // marker
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(Symbols(t), (std::vector<int>{2, 1, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(br.Read(4), 0xAu);
}

TEST(VideoTree, MergeModeDepthThreeReversesWithAllOnes) {
  // Every merge taking from the second run first reverses the list level by level; with
  // all-one bits the final list is 15..0. Bits: 8 + 4*2 + 2*4 + 1*8 = 32.
  BitWriter w;
  w.Put(4, 4);
  w.Bit(0);
  w.Put(3, 2);
  for (int i = 0; i < 32; ++i) w.Bit(1);
  w.Put(0x3, 2);
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(Symbols(t), (std::vector<int>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(br.Read(2), 3u);
}

TEST(VideoTree, SymbolDecodingUsesPermutation) {
  // Set 1: position 0 is the 1-bit code 0, position 1 is 0001 (first bit = bit 0: 1,0,0,0).
  BitWriter w;
  w.Put(1, 4);
  w.Bit(1);
  w.Put(1, 3);
  w.Put(6, 4), w.Put(3, 4);  // symbols: 6, 3, then 0 1 2 4 5 7 ...
  w.Bit(0);                  // position 0 -> 6
  w.Put(0x1, 4);             // position 1 -> 3
  w.Put(0x03, 5);            // position 2 -> 0
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  CodeTree t;
  ReadTree(br, &t);
  EXPECT_EQ(DecodeSymbol(br, t), 6u);
  EXPECT_EQ(DecodeSymbol(br, t), 3u);
  EXPECT_EQ(DecodeSymbol(br, t), 0u);
  EXPECT_EQ(br.ConsumedBits(), 4u + 1 + 3 + 8 + 1 + 4 + 5);
}

// Bundles of a 64-pixel-wide plane with identity trees: 23 trees of 4 zero bits, then chunks.
struct BundleFixture {
  std::vector<std::vector<uint8_t>> buffers;
  uint8_t* ptrs[kBundleCount];
  uint32_t caps[kBundleCount];
  PlaneBundles pb;
  std::vector<uint8_t> bytes;
  BitReader br{nullptr, 0};

  explicit BundleFixture(const BitWriter& chunks, bool old_colours = false) {
    BundleCapacities(64, caps);
    buffers.resize(kBundleCount);
    for (int i = 0; i < kBundleCount; ++i) {
      buffers[i].resize(BundleBufferSize(i, 64));
      ptrs[i] = buffers[i].data();
    }
    BitWriter w;
    w.Put(0, 23 * 4 % 32);
    for (int i = 0; i < 23 * 4 / 32; ++i) w.Put(0, 32);
    w.Append(chunks);
    bytes = w.Bytes();
    br = BitReader(bytes.data(), bytes.size());
    InitPlaneBundles(&pb, br, ptrs, caps, 64, old_colours);
  }
};

// Count field widths for a 64-pixel plane: 10 bits except colours (511 + 512: 10),
// patterns (511 + 64: 10), runs (511 + 384: 10); sub-block types 511 + 4: 10.
TEST(VideoBundles, EveryBundleFormOneRow) {
  BitWriter w;
  // block types: 6 values, plain: 12 (four zeros), 5, 13 (eight fives), 14 (twelve fives)
  w.Put(25, 10), w.Bit(0), w.Put(12, 4), w.Put(5, 4), w.Put(13, 4), w.Put(14, 4);
  // sub-block types: fill form, 3 copies of 9
  w.Put(3, 10), w.Bit(1), w.Put(9, 4);
  // colours: plain, 0x12 0xF3 ; high nibble trees are identity, so high then low nibble
  w.Put(2, 10), w.Bit(0), w.Put(1, 4), w.Put(2, 4), w.Put(0xF, 4), w.Put(3, 4);
  // patterns: 0xA5: low 5 then high A
  w.Put(1, 10), w.Put(5, 4), w.Put(0xA, 4);
  // x offsets: plain: -3, 0, 15
  w.Put(3, 10), w.Bit(0), w.Put(3, 4), w.Bit(1), w.Put(0, 4), w.Put(15, 4), w.Bit(0);
  // y offsets: fill form: 4 copies of -7
  w.Put(4, 10), w.Bit(1), w.Put(7, 4), w.Bit(1);
  // intra DC: 10 values: 2000, group of 8 width 3: +1 -2 0 +7 -7 0 0 +1 ; group of 1 width 0
  const int deltas[8] = {1, -2, 0, 7, -7, 0, 0, 1};
  w.Put(10, 10), w.Put(2000, 11), w.Put(3, 4);
  for (int d : deltas) {
    w.Put(uint32_t(std::abs(d)), 3);
    if (d) w.Bit(d < 0);
  }
  w.Put(0, 4);
  // inter DC: 2 values: -1023, then width 11: +2047 -> 1024
  w.Put(2, 10), w.Put(1023, 10), w.Bit(1), w.Put(11, 4), w.Put(2047, 11), w.Bit(0);
  // runs: count 0 finishes the bundle
  w.Put(0, 10);
  BundleFixture f(w);
  RefillBundles(&f.pb, f.br);

  const int types[] = {0, 0, 0, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  for (int t : types) EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), t);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.pb.TakeByte(BUNDLE_SUB_TYPES), 9);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 0x12);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 0xF3);
  EXPECT_EQ(f.pb.previous_high, 0xFu);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_PATTERNS), 0xA5);
  EXPECT_EQ(f.pb.TakeOffset(BUNDLE_X_OFFSETS), -3);
  EXPECT_EQ(f.pb.TakeOffset(BUNDLE_X_OFFSETS), 0);
  EXPECT_EQ(f.pb.TakeOffset(BUNDLE_X_OFFSETS), 15);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.pb.TakeOffset(BUNDLE_Y_OFFSETS), -7);
  const int dc[] = {2000, 2001, 1999, 1999, 2006, 1999, 1999, 1999, 2000, 2000};
  for (int v : dc) EXPECT_EQ(f.pb.TakeDC(BUNDLE_INTRA_DC), v);
  EXPECT_EQ(f.pb.TakeDC(BUNDLE_INTER_DC), -1023);
  EXPECT_EQ(f.pb.TakeDC(BUNDLE_INTER_DC), 1024);
  EXPECT_TRUE(f.pb.bundles[BUNDLE_RUNS].finished);
  EXPECT_FALSE(f.pb.damaged);
  EXPECT_FALSE(f.br.Overrun());

  // Taking past the end of a chunk gives 0 and marks the plane damaged.
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 0);  // dry
  EXPECT_TRUE(f.pb.damaged);
}

TEST(VideoBundles, RefillOnlyWhenEmptyAndColourContextCarriesOver) {
  BitWriter w;
  // Row 0: block types 2 values (fill form 6), colours fill form with one value 0x47
  // stored twice, everything else finished.
  w.Put(2, 10), w.Bit(1), w.Put(6, 4);
  w.Put(0, 10);                                 // sub types finished
  w.Put(2, 10), w.Bit(1), w.Put(4, 4), w.Put(7, 4);  // colours: 0x47 x2
  for (int b = BUNDLE_PATTERNS; b < kBundleCount; ++b) w.Put(0, 10);
  // Row 1: only block types (partly used) keep theirs; colours refill: one value whose
  // high nibble is read with the tree of previous high nibble 4.
  w.Put(1, 10), w.Bit(0), w.Put(0xC, 4), w.Put(0x1, 4);
  w.Put(0x5, 3);  // marker
  BundleFixture f(w);
  RefillBundles(&f.pb, f.br);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 6);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 0x47);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 0x47);
  EXPECT_EQ(f.pb.previous_high, 4u);
  RefillBundles(&f.pb, f.br);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 6);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 0xC1);
  EXPECT_EQ(f.br.Read(3), 5u);
  EXPECT_FALSE(f.pb.damaged);
}

TEST(VideoBundles, HighNibbleTreeFollowsThePreviousHighNibble) {
  // All trees plain 4-bit except the high-nibble tree for previous high nibble 4: set 1
  // listing 9 first, so the 1-bit code 0 means 9 there. Row 0: a colour chunk in the fill
  // form, 0x47 (its one value still moves the context to 4). Row 1: two colours; the
  // first high nibble is read with tree 4 (one bit: 9), the second with tree 9 (4 bits).
  BitWriter w;
  w.Put(0, 4), w.Put(0, 4);                 // block types, sub-block types
  for (int h = 0; h < 16; ++h) {
    if (h == 4) {
      w.Put(1, 4), w.Bit(1), w.Put(0, 3), w.Put(9, 4);
    } else {
      w.Put(0, 4);
    }
  }
  for (int t = 0; t < 5; ++t) w.Put(0, 4);  // colours, patterns, x, y, runs
  // Row 0.
  w.Put(0, 10), w.Put(0, 10);               // block types, sub-block types: finished
  w.Put(3, 10), w.Bit(1), w.Put(4, 4), w.Put(7, 4);
  for (int b = BUNDLE_PATTERNS; b < kBundleCount; ++b) w.Put(0, 10);
  // Row 1.
  w.Put(2, 10), w.Bit(0);
  w.Bit(0), w.Put(1, 4);                    // tree 4: 9; low 1
  w.Put(0xC, 4), w.Put(2, 4);               // tree 9: C; low 2
  w.Put(0x6, 3);                            // marker
  const auto bytes = w.Bytes();
  BitReader br(bytes.data(), bytes.size());
  std::vector<std::vector<uint8_t>> buffers(kBundleCount);
  uint8_t* ptrs[kBundleCount];
  uint32_t caps[kBundleCount];
  BundleCapacities(64, caps);
  for (int i = 0; i < kBundleCount; ++i) {
    buffers[i].resize(BundleBufferSize(i, 64));
    ptrs[i] = buffers[i].data();
  }
  PlaneBundles pb;
  InitPlaneBundles(&pb, br, ptrs, caps, 64, false);
  RefillBundles(&pb, br);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pb.TakeByte(BUNDLE_COLOURS), 0x47);
  RefillBundles(&pb, br);
  EXPECT_EQ(pb.TakeByte(BUNDLE_COLOURS), 0x91);
  EXPECT_EQ(pb.TakeByte(BUNDLE_COLOURS), 0xC2);
  EXPECT_EQ(br.Read(3), 6u);
  EXPECT_FALSE(pb.damaged);
}

TEST(VideoBundles, OldColoursAreSignMagnitudeAroundMidGrey) {
  BitWriter w;
  w.Put(0, 10), w.Put(0, 10);
  w.Put(4, 10), w.Bit(0);
  for (int c : {0x05, 0x85, 0x7F, 0x80}) w.Put(uint32_t(c >> 4), 4), w.Put(uint32_t(c & 15), 4);
  for (int b = BUNDLE_PATTERNS; b < kBundleCount; ++b) w.Put(0, 10);
  BundleFixture f(w, true);
  RefillBundles(&f.pb, f.br);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 133);  // 128 + 5
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 123);  // 128 - 5
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 255);  // 128 + 127
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_COLOURS), 128);  // 128 - 0
}

TEST(VideoBundles, BadChunksAreBounded) {
  BitWriter w;
  // Block types: 3 values but a repeat-32 symbol: clipped to the chunk.
  w.Put(3, 10), w.Bit(0), w.Put(5, 4), w.Put(15, 4);
  // Sub-block types: count 1023 with a capacity of 516 values: clipped.
  w.Put(1023, 10), w.Bit(1), w.Put(3, 4);
  for (int b = BUNDLE_COLOURS; b < kBundleCount; ++b) w.Put(0, 10);
  BundleFixture f(w);
  RefillBundles(&f.pb, f.br);
  EXPECT_TRUE(f.pb.damaged);
  EXPECT_EQ(f.pb.bundles[BUNDLE_BLOCK_TYPES].end, 3u);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 5);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 5);
  EXPECT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 5);
  EXPECT_EQ(f.pb.bundles[BUNDLE_SUB_TYPES].end, f.caps[BUNDLE_SUB_TYPES]);
  EXPECT_EQ(f.pb.TakeBytes(BUNDLE_COLOURS, 1), nullptr);
}

TEST(VideoBundles, RepeatThirtyTwoAndChunkStartingWithRepeat) {
  BitWriter w;
  // Block types: 33 values: 5, then symbol 15 (32 more fives).
  w.Put(33, 10), w.Bit(0), w.Put(5, 4), w.Put(15, 4);
  // Sub-block types: a chunk that starts with symbol 13: eight zeros (the last value
  // starts at 0 in every chunk).
  w.Put(8, 10), w.Bit(0), w.Put(13, 4);
  for (int b = BUNDLE_COLOURS; b < kBundleCount; ++b) w.Put(0, 10);
  BundleFixture f(w);
  RefillBundles(&f.pb, f.br);
  for (int i = 0; i < 33; ++i) ASSERT_EQ(f.pb.TakeByte(BUNDLE_BLOCK_TYPES), 5) << i;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(f.pb.TakeByte(BUNDLE_SUB_TYPES), 0) << i;
  EXPECT_FALSE(f.pb.damaged);
}

}  // namespace
