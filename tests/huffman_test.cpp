// The Huffman coder (kephuff.h) and its decoder (mediautil/huffman/huff_decode.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kepfile.h"
#include "kephuff.h"
#include "mediautil/huffman/huff_decode.h"
#include "tests/sound_fixtures.h"
#include "tests/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Codes one block of values with a fresh coder and returns the stream's bytes, the
// HuffStartEncode result and (optionally) each value's code length.
struct Coded {
  Bytes bytes;
  int32_t start = 0;
  uint64_t bits = 0;  // total bits written (tree and codes)
  std::vector<int> lengths;
};

Coded Code(bool eight_bit, const std::vector<uint32_t>& values) {
  vtest::TempDir dir;
  const std::string path = dir.File("huff.bin");
  KEPFILE* f = KEPFileCreate(4096, path.c_str());
  HUFF* h = HuffOpen(eight_bit);
  EXPECT_NE(h, nullptr);
  Coded c;
  if (!f || !h) return c;
  HuffSetOutput(h, f);
  HuffInitStats(h);
  for (uint32_t v : values) HuffAddStat(h, v);
  c.start = HuffStartEncode(h);
  if (c.start >= 0) {
    for (uint32_t v : values) HuffEncode(h, v);
  }
  c.bits = KEPFileGetPos(f) * 8 + uint64_t(KEPFileBitPos(f));
  for (uint32_t s = 0; s < h->symbols; ++s) c.lengths.push_back(h->lengths[s]);
  HuffClose(h);
  KEPFileClose(f);
  c.bytes = vtest::ReadFile(path);
  return c;
}

std::vector<uint32_t> DecodeAll(bool eight_bit, const Bytes& bytes, size_t count, bool* ok) {
  vell::HuffDecoder* d = vell::HuffDecoderOpen(eight_bit);
  vell::BitReader br(bytes.data(), bytes.size());
  std::vector<uint32_t> out;
  *ok = d && vell::HuffReadTree(d, br);
  for (size_t i = 0; *ok && i < count; ++i) {
    uint32_t v;
    *ok = vell::HuffDecode(d, br, &v);
    out.push_back(v);
  }
  if (br.Overrun()) *ok = false;
  vell::HuffDecoderClose(d);
  return out;
}

uint32_t Bits(const Bytes& b, uint32_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint32_t((b[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
  return v;
}

// Codes the values and checks that the decoder gives them back; returns the coded block.
Coded ExpectRoundTrip(bool eight_bit, const std::vector<uint32_t>& values) {
  Coded c = Code(eight_bit, values);
  EXPECT_GE(c.start, 0);
  bool ok;
  EXPECT_EQ(DecodeAll(eight_bit, c.bytes, values.size(), &ok), values);
  EXPECT_TRUE(ok);
  return c;
}

TEST(Huffman, WithoutStatisticsTheTreeIsOneZeroBit) {
  for (bool eight : {true, false}) {
    Coded c = Code(eight, {});
    EXPECT_EQ(c.start, 12);
    EXPECT_EQ(c.bits, 1u);
    EXPECT_EQ(c.bytes, Bytes{0x00});
  }
}

TEST(Huffman, OneDistinctValueCostsNoBitsPerValue) {
  Coded c = Code(true, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5});
  EXPECT_EQ(c.start, 20);
  ASSERT_EQ(c.bits, 11u);  // 1, 0, the value, 0; the five codes are empty
  EXPECT_EQ(Bits(c.bytes, 0, 1), 1u);
  EXPECT_EQ(Bits(c.bytes, 1, 1), 0u);
  EXPECT_EQ(Bits(c.bytes, 2, 8), 0xA5u);
  EXPECT_EQ(Bits(c.bytes, 10, 1), 0u);
  bool ok;
  EXPECT_EQ(DecodeAll(true, c.bytes, 5, &ok), (std::vector<uint32_t>(5, 0xA5)));
  EXPECT_TRUE(ok);
}

TEST(Huffman, CountsFiveThreeOneOneGiveLengthsOneTwoThreeThree) {
  std::vector<uint32_t> values;
  for (uint32_t v : {0, 0, 0, 0, 0, 1, 1, 1, 2, 3}) values.push_back(v);
  const Coded c = ExpectRoundTrip(true, values);
  EXPECT_EQ(c.start, 16 + 8 * 3);
  EXPECT_EQ(c.lengths[0], 1);
  EXPECT_EQ(c.lengths[1], 2);
  EXPECT_EQ(c.lengths[2], 3);
  EXPECT_EQ(c.lengths[3], 3);
  // Tree: 1 (present), 1 (root), 0 leaf 0, 1 node, 0 leaf 1, 1 node, 0 leaf 2, 0 leaf 3, 0 end
  // = 2 + 9 + 1 + 9 + 1 + 9 + 9 + 1 = 41 bits; then the codes: 5x1 + 3x2 + 2x3 = 17 bits.
  EXPECT_EQ(c.bits, 41u + 17u);
  EXPECT_EQ(Bits(c.bytes, 41, 1), 0u);  // the first value, 0, has the one-bit code 0
}

TEST(Huffman, WideCoderCountsRecentHitsApart) {
  HUFF* h = HuffOpen(0);
  ASSERT_NE(h, nullptr);
  HuffInitStats(h);
  for (uint32_t v : {7, 9, 7}) HuffAddStat(h, v);
  EXPECT_EQ(h->counts_codes[7], 1);
  EXPECT_EQ(h->counts_codes[9], 1);
  EXPECT_EQ(h->escape[0], 0u);
  EXPECT_EQ(h->escape[1], 1u);
  EXPECT_EQ(h->escape[2], 0u);
  EXPECT_EQ(h->recent[0], 7u);
  EXPECT_EQ(h->recent[1], 9u);
  EXPECT_EQ(h->recent[2], 7u);
  HuffClose(h);
}

// Value sequences for round trips through the coder and the decoder.
std::vector<uint32_t> Sequence(int kind, bool eight, uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v;
  const uint32_t mask = eight ? 0xFF : 0xFFFF;
  for (uint32_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:  // uniform
        v.push_back(rng() & mask);
        break;
      case 1: {  // geometric-like, as audio deltas are
        std::geometric_distribution<int> g(0.2);
        int x = g(rng);
        v.push_back(uint32_t(rng() & 1 ? x : -x) & mask);
        break;
      }
      case 2:  // few distinct values
        v.push_back((rng() % 3) * 77 & mask);
        break;
      default: {  // runs drawn from a small recent set: escapes pay off on 16-bit coders
        static const uint32_t kSet[] = {1000, 30000, 65000, 12345, 4242};
        v.push_back(kSet[rng() % (i % 64 < 32 ? 2 : 5)] & mask);
        break;
      }
    }
  }
  return v;
}

TEST(Huffman, RoundTripsThroughTheDecoder) {
  for (bool eight : {true, false}) {
    for (int kind = 0; kind < 4; ++kind) {
      for (uint32_t n : {1u, 2u, 300u, 20000u}) {
        SCOPED_TRACE(testing::Message() << "eight " << eight << " kind " << kind << " n " << n);
        ExpectRoundTrip(eight, Sequence(kind, eight, n, n * 7 + uint32_t(kind)));
      }
    }
  }
}

TEST(Huffman, EscapesShortenRepeatsOfRecentValues) {
  // Two values alternating: each is recent[1] when it comes again. With 32 or more hits the
  // escape of slot 1 gets a code; it must be used and decode back to the value.
  std::vector<uint32_t> values;
  for (int i = 0; i < 400; ++i) values.push_back(i % 2 ? 40000u : 123u);
  for (int i = 0; i < 50; ++i) values.push_back(uint32_t(i * 997 % 60000 + 200));
  const Coded c = ExpectRoundTrip(false, values);
  // Escape slot 1's symbol is the second unused value: 1 (0 is unused too, slot 0).
  ASSERT_EQ(c.lengths.size(), 65536u);
  EXPECT_NE(c.lengths[1], 0);
  EXPECT_NE(c.lengths[1], HUFF_NO_CODE);
  EXPECT_LT(c.lengths[1], c.lengths[123]);
}

TEST(Huffman, EveryWideValueInUseLeavesNoEscape) {
  std::vector<uint32_t> values;
  for (uint32_t v = 0; v < 65536; ++v) values.push_back((v * 40503u) & 0xFFFF);
  values.push_back(values[5]);  // a recent-slot hit that must be sent as itself
  ExpectRoundTrip(false, values);
}

TEST(Huffman, CodesLongerThanThirtyBitsAreRefused) {
  // Fibonacci-like counts make the deepest possible tree: 32 symbols give a 31-bit code.
  std::vector<uint32_t> values;
  const std::vector<uint32_t> counts = vtest::DeepTreeCounts();
  for (uint32_t s = 0; s < counts.size(); ++s) values.insert(values.end(), counts[s], s);
  HUFF* h = HuffOpen(1);
  vtest::TempDir dir;
  KEPFILE* f = KEPFileCreate(4096, dir.File("deep.bin").c_str());
  HuffSetOutput(h, f);
  HuffInitStats(h);
  for (uint32_t v : values) HuffAddStat(h, v);
  EXPECT_EQ(HuffStartEncode(h), -1);
  EXPECT_EQ(h->too_deep, 1);
  // One symbol fewer fits in 30 bits.
  HuffInitStats(h);
  for (uint32_t v : values)
    if (v < 31) HuffAddStat(h, v);
  EXPECT_GT(HuffStartEncode(h), 0);
  EXPECT_EQ(h->too_deep, 0);
  EXPECT_EQ(h->lengths[0], 30);
  HuffClose(h);
  KEPFileClose(f);
}

TEST(Huffman, DamagedTreesAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      // present, root, then 31 nested left nodes: deeper than any code may be
      {"too deep", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // present, leaf 0x00, final bit 1
      {"bad final bit", Bytes{0x01, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vell::HuffDecoder* d = vell::HuffDecoderOpen(true);
    vell::BitReader br(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(vell::HuffReadTree(d, br));
    vell::HuffDecoderClose(d);
  }
  // An empty tree decodes nothing.
  vell::HuffDecoder* d = vell::HuffDecoderOpen(false);
  const Bytes zero{0};
  vell::BitReader br(zero.data(), zero.size());
  ASSERT_TRUE(vell::HuffReadTree(d, br));
  uint32_t v;
  EXPECT_FALSE(vell::HuffDecode(d, br, &v));
  vell::HuffDecoderClose(d);
}

}  // namespace
