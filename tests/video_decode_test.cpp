// Block decoding and frame reconstruction, over streams built with the test writer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/idct.h"
#include "decoder/video.h"
#include "decoder/video_handle.h"
#include "foundation/container.h"
#include "tests/bitwriter.h"
#include "tests/idct_model.h"

namespace {

using namespace vell;
using vtest::PlaneWriter;

// Planes, map and bundle buffers of one picture size; two plane sets.
struct Pictures {
  PlaneGeometry g;
  std::vector<uint8_t> sets[2], alpha[2], map;
  std::vector<std::vector<uint8_t>> bundles;
  uint32_t width, height;

  Pictures(uint32_t w, uint32_t h) : width(w), height(h) {
    g = ComputeGeometry(w, h);
    for (int i = 0; i < 2; ++i) {
      sets[i].assign(LumaSize() + 2 * ChromaSize(), 0);
      alpha[i].assign(LumaSize(), 0);
    }
    map.assign(size_t(g.mb_cols) * g.mb_rows, 0);
    bundles.resize(kBundleCount);
    for (int i = 0; i < kBundleCount; ++i) bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
  }
  size_t LumaSize() const { return size_t(g.luma_pitch) * g.luma_rows; }
  size_t ChromaSize() const { return size_t(g.chroma_width) * g.chroma_height; }
  uint8_t* Plane(int set, int plane) {
    return sets[set].data() + (plane == 0 ? 0 : LumaSize() + (plane - 1) * ChromaSize());
  }
  uint32_t Pitch(int plane) const { return plane == 0 ? g.luma_pitch : g.chroma_width; }
  uint8_t At(int set, int plane, uint32_t x, uint32_t y) { return Plane(set, plane)[y * Pitch(plane) + x]; }

  // Decodes `packet` into set `dst` from set `ref`.
  uint32_t Decode(const std::vector<uint8_t>& packet, int dst, int ref, uint32_t open_flags,
                  uint32_t video_flags = 0, uint32_t tracks = 0) {
    VideoFrameContext ctx{};
    ctx.packet = packet.data();
    ctx.packet_size = packet.size();
    ctx.track_count = tracks;
    ctx.coded_width = width;
    ctx.coded_height = height;
    ctx.luma_pitch = g.luma_pitch;
    ctx.luma_rows = g.luma_rows;
    ctx.dest_planes = sets[dst].data();
    ctx.ref_planes = sets[ref].data();
    ctx.dest_alpha = alpha[dst].data();
    ctx.ref_alpha = alpha[ref].data();
    ctx.changed_map = map.data();
    ctx.map_stride = g.mb_cols;
    for (int i = 0; i < kBundleCount; ++i) ctx.bundle_buffers[i] = bundles[i].data();
    ctx.open_flags = open_flags;
    ctx.file_video_flags = video_flags;
    return DecodeFrameVideo(ctx);
  }
};

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) {
  out.insert(out.end(), part.begin(), part.end());
}
void AppendWord(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Version i packet: [alpha_size alpha] luma_size luma chroma chroma.
std::vector<uint8_t> PacketI(const std::vector<uint8_t>& luma, const std::vector<uint8_t>& c1,
                             const std::vector<uint8_t>& c2,
                             const std::vector<uint8_t>* alpha = nullptr) {
  std::vector<uint8_t> p;
  if (alpha) AppendWord(p, uint32_t(4 + alpha->size())), Append(p, *alpha);
  AppendWord(p, uint32_t(4 + luma.size()));
  Append(p, luma), Append(p, c1), Append(p, c2);
  return p;
}

// Versions f to h: no luma size; planes back to back.
std::vector<uint8_t> PacketOld(const std::vector<uint8_t>& luma, const std::vector<uint8_t>& c1,
                               const std::vector<uint8_t>& c2) {
  std::vector<uint8_t> p = luma;
  Append(p, c1), Append(p, c2);
  return p;
}

// A chroma plane of fill blocks (8x8 blocks of a 16x8 chroma plane).
std::vector<uint8_t> ChromaFill(uint32_t chroma_width, uint32_t chroma_height, int c) {
  PlaneWriter w(chroma_width, chroma_height / 8);
  for (uint32_t r = 0; r < chroma_height / 8; ++r) {
    w.Row(r);
    for (uint32_t x = 0; x < chroma_width / 8; ++x) w.Fill(c);
  }
  return w.Bytes();
}

std::vector<uint8_t> ChromaSkip(uint32_t chroma_width, uint32_t chroma_height) {
  PlaneWriter w(chroma_width, chroma_height / 8);
  for (uint32_t r = 0; r < chroma_height / 8; ++r) {
    w.Row(r);
    for (uint32_t x = 0; x < chroma_width / 8; ++x) w.Skip();
  }
  return w.Bytes();
}

void RandomFill(std::vector<uint8_t>& v, uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
}

TEST(VideoDecode, FillBlocksEveryPlaneVersionI) {
  Pictures p(32, 16);  // luma 32x16 (4x2 blocks), chroma 16x8 (2x1 blocks)
  PlaneWriter luma(32, 2);
  for (uint32_t r = 0; r < 2; ++r) {
    luma.Row(r);
    for (int x = 0; x < 4; ++x) luma.Fill(10 * (int(r) * 4 + x) + 5);
  }
  const auto packet = PacketI(luma.Bytes(), ChromaFill(16, 8, 77), ChromaFill(16, 8, 200));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      ASSERT_EQ(p.At(1, 0, x, y), 10 * ((y / 8) * 4 + x / 8) + 5) << x << "," << y;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      ASSERT_EQ(p.At(1, 1, x, y), 77);
      ASSERT_EQ(p.At(1, 2, x, y), 200);
    }
  EXPECT_EQ(p.map, std::vector<uint8_t>({1, 1}));
}

TEST(VideoDecode, SkipOnlyFrameCopiesReferenceAndMarksNothing) {
  Pictures p(32, 16);
  RandomFill(p.sets[0], 1);
  PlaneWriter luma(32, 2);
  for (uint32_t r = 0; r < 2; ++r) {
    luma.Row(r);
    for (int x = 0; x < 4; ++x) luma.Skip();
  }
  const auto packet = PacketI(luma.Bytes(), ChromaSkip(16, 8), ChromaSkip(16, 8));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  EXPECT_EQ(p.sets[1], p.sets[0]);
  EXPECT_EQ(p.map, std::vector<uint8_t>({0, 0}));
}

TEST(VideoDecode, MotionBlocksCopyShiftedReference) {
  Pictures p(48, 32);  // luma 48x32: 6x4 blocks
  RandomFill(p.sets[0], 2);
  // Offsets for blocks 2 and 3 of each row, all inside the 48x32 plane.
  const int mv[4][2][2] = {{{15, 5}, {0, 0}}, {{-3, -8}, {7, 2}}, {{-15, 8}, {0, -15}}, {{2, -1}, {-5, 0}}};
  PlaneWriter luma(48, 4);
  luma.options.fill_forms = false;
  for (uint32_t r = 0; r < 4; ++r) {
    luma.Row(r);
    for (int x = 0; x < 6; ++x) {
      if (x == 2 || x == 3)
        luma.Motion(mv[r][x - 2][0], mv[r][x - 2][1]);
      else
        luma.Skip();
    }
  }
  const auto packet = PacketI(luma.Bytes(), ChromaSkip(24, 16), ChromaSkip(24, 16));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t bx = 0; bx < 6; ++bx) {
      int mx = 0, my = 0;
      if (bx == 2 || bx == 3) mx = mv[r][bx - 2][0], my = mv[r][bx - 2][1];
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
          const uint32_t X = bx * 8 + x, Y = r * 8 + y;
          ASSERT_EQ(p.At(1, 0, X, Y), p.At(0, 0, uint32_t(int(X) + mx), uint32_t(int(Y) + my)))
              << bx << "," << r;
        }
    }
  // Macroblock columns 1 (blocks 2, 3) of both macroblock rows are marked, even for a
  // zero offset; the others are not.
  EXPECT_EQ(p.map, std::vector<uint8_t>({0, 1, 0, 0, 1, 0}));
}

TEST(VideoDecode, PatternAndRawBlocks) {
  Pictures p(16, 8);  // luma 16x8 -> pitch 16, rows 16; chroma 8x8
  const uint8_t rows[8] = {0x01, 0x80, 0xFF, 0x00, 0x55, 0xAA, 0x0F, 0xF0};
  uint8_t raw[64];
  for (int i = 0; i < 64; ++i) raw[i] = uint8_t(3 * i + 1);
  PlaneWriter luma(16, 1);
  luma.Row(0);
  luma.Pattern(20, 220, rows);
  luma.RawBlock(raw);
  const auto packet = PacketI(luma.Bytes(), ChromaFill(8, 8, 1), ChromaFill(8, 8, 2));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // Bit x of the row byte chooses c1; bit 0 is the leftmost pixel.
      EXPECT_EQ(p.At(1, 0, x, y), ((rows[y] >> x) & 1) ? 220 : 20) << x << "," << y;
      EXPECT_EQ(p.At(1, 0, 8 + x, y), raw[y * 8 + x]);
    }
}

TEST(VideoDecode, RunBlocksAlongPatterns) {
  Pictures p(24, 8);
  PlaneWriter luma(24, 1);
  luma.Row(0);
  // Pattern 7 runs the rows alternately left to right and right to left. Runs: 16 of 9
  // (same colour), 16 of 50..65 (one each), 16 of 3, 16 of 4: exactly 64, no extra colour.
  std::vector<int> ramp;
  for (int i = 0; i < 16; ++i) ramp.push_back(50 + i);
  luma.RunBlock(7, {{true, 16, {9}}, {false, 16, ramp}, {true, 16, {3}}, {true, 16, {4}}});
  // Pattern 5 fills the left half column-pair by row, then the right half: runs of 16
  // and 16 and 31 reach 63; the extra colour fills the last position (63).
  luma.RunBlock(5, {{true, 16, {100}}, {true, 16, {101}}, {true, 16, {102}}, {true, 15, {103}}}, 250);
  // Pattern 0 is the column serpentine: first column top to bottom; a run of 1 then one
  // run of 16 and the rest up to 63, then the extra colour.
  luma.RunBlock(0, {{false, 1, {7}}, {true, 16, {8}}, {true, 16, {9}}, {true, 16, {10}},
                    {true, 14, {11}}},
                12);
  const auto packet = PacketI(luma.Bytes(), ChromaFill(16, 8, 1), ChromaFill(16, 8, 2));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int i = y * 8 + ((y & 1) ? 7 - x : x);  // serpentine index
      const int want = i < 16 ? 9 : i < 32 ? 50 + (i - 16) : i < 48 ? 3 : 4;
      EXPECT_EQ(p.At(1, 0, x, y), want) << x << "," << y;
    }
  // Pattern 5: positions 0-3 of rows 0-7 first (32 values), then columns 4-7.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int i = x < 4 ? y * 4 + x : 32 + y * 4 + (x - 4);
      const int want = i == 63 ? 250 : 100 + i / 16;
      EXPECT_EQ(p.At(1, 0, 8 + x, y), want) << x << "," << y;
    }
  // Pattern 0: index along columns, even columns down, odd columns up.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int i = x * 8 + ((x & 1) ? 7 - y : y);
      const int want = i == 0 ? 7 : i == 63 ? 12 : 8 + (i - 1) / 16;
      EXPECT_EQ(p.At(1, 0, 16 + x, y), want) << x << "," << y;
    }
}

TEST(VideoDecode, IntraAndInterBlocksMatchTheModel) {
  std::mt19937 rng(5);
  Pictures p(32, 16);
  RandomFill(p.sets[0], 3);
  int16_t coefs[8][64];
  int dcs[8], qs[8];
  for (int b = 0; b < 8; ++b) {
    for (auto& c : coefs[b]) c = 0;
    for (int i = 0; i < 6; ++i) coefs[b][rng() % 64] = int16_t(int(rng() % 61) - 30);
    qs[b] = int(rng() % 16);
  }
  PlaneWriter luma(32, 2);
  luma.options.chunk_per_row = true;
  for (uint32_t r = 0; r < 2; ++r) {
    luma.Row(r);
    for (int x = 0; x < 4; ++x) {
      const int b = int(r) * 4 + x;
      if (r == 0) {
        dcs[b] = int(rng() % 2048);
        coefs[b][0] = int16_t(dcs[b]);
        luma.Intra(dcs[b], coefs[b], qs[b]);
      } else {
        dcs[b] = int(rng() % 2047) - 1023;
        coefs[b][0] = int16_t(dcs[b]);
        luma.Inter(x == 0 ? 0 : -2, -4, dcs[b], coefs[b], qs[b]);
      }
    }
  }
  const auto packet = PacketI(luma.Bytes(), ChromaSkip(16, 8), ChromaSkip(16, 8));
  for (int level : {0, 1, 2}) {
    SetVideoSimdLevel(level);
    std::fill(p.sets[1].begin(), p.sets[1].end(), 0);
    EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
    for (int b = 0; b < 8; ++b) {
      int32_t res[64];
      vtest::ModelIdct(coefs[b], b < 4 ? IntraQuantTable(qs[b]) : InterQuantTable(qs[b]), res);
      const uint32_t bx = uint32_t(b % 4) * 8, by = uint32_t(b / 4) * 8;
      const int mx = b == 4 ? 0 : -2, my = -4;
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
          uint8_t want = uint8_t(res[y * 8 + x]);
          if (b >= 4) want = uint8_t(want + p.At(0, 0, uint32_t(int(bx + x) + mx), uint32_t(int(by + y) + my)));
          ASSERT_EQ(p.At(1, 0, bx + x, by + y), want) << "block " << b;
        }
    }
  }
  SetVideoSimdLevel(99);
}

TEST(VideoDecode, ResidueBlockAddsToShiftedReference) {
  Pictures p(16, 16);
  RandomFill(p.sets[0], 4);
  PlaneWriter luma(16, 2);
  luma.Row(0);
  luma.Skip();
  luma.Skip();
  luma.Row(1);
  luma.Skip();
  // Residue at (8, 8) from (5, 6): count 1 (two uses): scan 0 gets -1, scan 1 gets +1.
  vtest::BitWriter& w = luma.Residue(-3, -2);
  w.Put(1, 7);
  w.Put(0, 3);
  w.Bit(0), w.Bit(0), w.Bit(0), w.Bit(1);  // (0,2) fires
  w.Bit(0), w.Bit(1);                      // scan 0 (raster 0): -1
  w.Bit(0), w.Bit(0);                      // scan 1 (raster 1): +1, second use: done
  const auto packet = PacketI(luma.Bytes(), ChromaSkip(8, 8), ChromaSkip(8, 8));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t want = p.At(0, 0, 5 + x, 6 + y);
      if (y == 0 && x == 0) want = uint8_t(want - 1);
      if (y == 0 && x == 1) want = uint8_t(want + 1);
      ASSERT_EQ(p.At(1, 0, 8 + x, 8 + y), want) << x << "," << y;
      ASSERT_EQ(p.At(1, 0, x, 8 + y), p.At(0, 0, x, 8 + y));
    }
  EXPECT_EQ(p.map, std::vector<uint8_t>({1}));
}

TEST(VideoDecode, ScaledBlocksEverySubType) {
  // Luma 64x32: block rows 0 and 1 hold scaled blocks at x = 0, 16, 32, 48 (four areas),
  // block row 1 repeats only the block type. Chroma skipped.
  Pictures p(64, 32);
  RandomFill(p.sets[0], 9);
  const uint8_t rows[8] = {0x0F, 0xF0, 0x3C, 0xC3, 0x01, 0x02, 0x04, 0x08};
  uint8_t raw[64];
  for (int i = 0; i < 64; ++i) raw[i] = uint8_t(255 - 2 * i);
  int16_t coefs[64] = {};
  coefs[0] = 600, coefs[1] = -20, coefs[8] = 11, coefs[9] = 3;
  PlaneWriter luma(64, 4);
  luma.options.repeats = true;
  luma.Row(0);
  luma.ScaledFill(42);
  luma.Pattern(10, 240, rows, true);
  luma.RawBlock(raw, true);
  luma.Intra(600, coefs, 3, true);
  luma.Row(1);
  for (int i = 0; i < 4; ++i) luma.ScaledLower();
  luma.Row(2);
  // Run sub-type: pattern 7, four same-colour runs of 16.
  luma.RunBlock(7, {{true, 16, {1}}, {true, 16, {2}}, {true, 16, {3}}, {true, 16, {4}}}, -1, true);
  luma.Skip(), luma.Skip();  // blocks at x = 16, 24
  luma.Skip(), luma.Skip(), luma.Skip(), luma.Skip();
  luma.Row(3);
  luma.ScaledLower();
  for (int i = 0; i < 6; ++i) luma.Skip();
  const auto packet = PacketI(luma.Bytes(), ChromaSkip(32, 16), ChromaSkip(32, 16));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  int32_t res[64];
  vtest::ModelIdct(coefs, IntraQuantTable(3), res);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const uint32_t i = x / 2, j = y / 2;
      ASSERT_EQ(p.At(1, 0, x, y), 42);
      ASSERT_EQ(p.At(1, 0, 16 + x, y), ((rows[j] >> i) & 1) ? 240 : 10);
      ASSERT_EQ(p.At(1, 0, 32 + x, y), raw[j * 8 + i]);
      ASSERT_EQ(p.At(1, 0, 48 + x, y), uint8_t(res[j * 8 + i]));
      // Pattern 7 row j runs left to right on even rows: all of row j has colour j/2 + 1.
      ASSERT_EQ(p.At(1, 0, x, 16 + y), j / 2 + 1);
    }
  for (uint32_t y = 16; y < 32; ++y)
    for (uint32_t x = 16; x < 64; ++x) ASSERT_EQ(p.At(1, 0, x, y), p.At(0, 0, x, y));
  // Macroblocks: row 0 all four; row 1 only the first.
  EXPECT_EQ(p.map, (std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 0, 0}));
}

TEST(VideoDecode, ScaledChromaMarksBothMacroblocks) {
  // Chroma 16x16 (two blocks per row): a scaled fill at block (0, 0) covers chroma
  // macroblocks (0,0), (1,0) on row 0 and (0,1), (1,1) through the odd row's block type.
  Pictures p(32, 32);
  PlaneWriter luma(32, 4);
  for (uint32_t r = 0; r < 4; ++r) {
    luma.Row(r);
    for (int x = 0; x < 4; ++x) luma.Skip();
  }
  PlaneWriter c1(16, 2);
  c1.Row(0);
  c1.ScaledFill(99);
  c1.Row(1);
  c1.ScaledLower();
  const auto packet = PacketI(luma.Bytes(), c1.Bytes(), ChromaSkip(16, 16));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(p.At(1, 1, x, y), 99);
  EXPECT_EQ(p.map, (std::vector<uint8_t>{1, 1, 1, 1}));
}

// Frame with a fill of each plane, for the version and plane-layout tests.
struct FillFrame {
  std::vector<uint8_t> luma, c1, c2, alpha;
  FillFrame(int y, int u, int v, int a) {
    PlaneWriter l(16, 1);
    l.Row(0), l.Fill(y), l.Fill(y);
    luma = l.Bytes();
    c1 = ChromaFill(8, 8, u);
    c2 = ChromaFill(8, 8, v);
    PlaneWriter al(16, 1);
    al.Row(0), al.Fill(a), al.Fill(a);
    alpha = al.Bytes();
  }
};

void ExpectFilled(Pictures& p, int set, int plane, int value) {
  const uint32_t w = plane == 0 ? 16 : 8, h = 8;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(p.At(set, plane, x, y), value) << plane;
}

TEST(VideoDecode, OldVersionsFindChromaAfterTheLumaPlane) {
  // Versions f, g, h: the first chroma plane starts at the word after the luma plane's
  // last bit; colour bytes are sign-magnitude: 0x05 -> 133, 0x85 -> 123, 0x7F -> 255.
  FillFrame f(0x05, 0x85, 0x7F, 0);
  for (uint32_t flags : {DECODE_OLD_BITSTREAM, DECODE_OLD_BITSTREAM | DECODE_SWAP_CHROMA}) {
    Pictures p(16, 8);
    EXPECT_EQ(p.Decode(PacketOld(f.luma, f.c1, f.c2), 1, 0, flags), 0u);
    ExpectFilled(p, 1, 0, 133);
    ExpectFilled(p, 1, 1, 123);  // stream order kept; the exchange is the converter's
    ExpectFilled(p, 1, 2, 255);
  }
}

TEST(VideoDecode, OldVersionPlaneEndIgnoresBitsOnlyPeekedAt) {
  // A 16x16 luma plane whose last consumed bits are a 1-bit code of a 7-bit code set (the
  // low nibble of row 1's last colour): decoding it peeks 7 bits, past the word that holds
  // the code's bit. The first chroma plane starts at the word boundary after the last bit
  // consumed, not after the word the peek loaded. The alignment is tuned through the
  // length of one tree's list.
  Pictures p(16, 16);
  bool tuned = false;
  for (int k = 1; k <= 8 && !tuned; ++k) {
    PlaneWriter luma(16, 2);
    luma.options.fill_forms = false;
    luma.options.chunk_per_row = true;
    luma.trees[BUNDLE_COLOURS] = {13, {9}};  // low nibble 9 is the 1-bit code
    luma.high_trees[0].set = 1;
    for (int v = 0; v < k; ++v) luma.high_trees[0].listed.push_back(15 - v);
    luma.Row(0), luma.Fill(0x21), luma.Fill(0x22);
    luma.Row(1), luma.Fill(0x33), luma.Fill(0x49);
    vtest::BitWriter w;
    luma.Write(w);
    const size_t last = (w.bits() - 1) % 32;  // bit index of the last consumed bit
    if (last < 26) continue;                  // a 7-bit peek from it stays in its word
    tuned = true;
    const auto packet = PacketOld(w.Bytes(), ChromaFill(8, 8, 0x11), ChromaFill(8, 8, 0x7E));
    EXPECT_EQ(p.Decode(packet, 1, 0, DECODE_OLD_BITSTREAM), 0u) << k;
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) {
        const int c[2][2] = {{0x21, 0x22}, {0x33, 0x49}};
        ASSERT_EQ(p.At(1, 0, x, y), 128 + c[y / 8][x / 8]) << x << "," << y;
      }
    ExpectFilled(p, 1, 1, 128 + 0x11);
    ExpectFilled(p, 1, 2, 128 + 0x7E);
  }
  EXPECT_TRUE(tuned);
}

TEST(VideoDecode, VersionIUsesLumaSizeToFindChroma) {
  // A luma_size larger than the coded luma plane: the chroma plane is found through it.
  FillFrame f(30, 60, 90, 0);
  std::vector<uint8_t> packet;
  AppendWord(packet, uint32_t(4 + f.luma.size() + 8));
  Append(packet, f.luma);
  AppendWord(packet, 0xFFFFFFFFu), AppendWord(packet, 0xFFFFFFFFu);  // padding never read
  Append(packet, f.c1), Append(packet, f.c2);
  Pictures p(16, 8);
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  ExpectFilled(p, 1, 0, 30);
  ExpectFilled(p, 1, 1, 60);
  ExpectFilled(p, 1, 2, 90);
}

TEST(VideoDecode, AlphaDecodedOrSkipped) {
  FillFrame f(11, 22, 33, 44);
  const auto packet = PacketI(f.luma, f.c1, f.c2, &f.alpha);
  {
    Pictures p(16, 8);
    EXPECT_EQ(p.Decode(packet, 1, 0, OPEN_ALPHA, VIDEO_ALPHA), 0u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(p.alpha[1][i * p.g.luma_pitch + 3], 44);
    ExpectFilled(p, 1, 0, 11);
    ExpectFilled(p, 1, 2, 33);
  }
  {
    Pictures p(16, 8);
    EXPECT_EQ(p.Decode(packet, 1, 0, 0, VIDEO_ALPHA), 0u);
    for (uint8_t a : p.alpha[1]) ASSERT_EQ(a, 0);
    ExpectFilled(p, 1, 0, 11);
    ExpectFilled(p, 1, 1, 22);
  }
  // Old versions with alpha: alpha_size, then luma and chroma back to back.
  {
    std::vector<uint8_t> old;
    AppendWord(old, uint32_t(4 + f.alpha.size()));
    Append(old, f.alpha);
    Append(old, PacketOld(f.luma, f.c1, f.c2));
    Pictures p(16, 8);
    EXPECT_EQ(p.Decode(old, 1, 0, OPEN_ALPHA | DECODE_OLD_BITSTREAM, VIDEO_ALPHA), 0u);
    EXPECT_EQ(p.alpha[1][5], uint8_t(128 + 44));
    ExpectFilled(p, 1, 2, 128 + 33);
  }
}

TEST(VideoDecode, GrayscaleFilesAndGrayscaleOpen) {
  FillFrame f(70, 1, 2, 0);
  {
    // A grayscale file has no chroma planes at all.
    std::vector<uint8_t> packet;
    AppendWord(packet, uint32_t(4 + f.luma.size()));
    Append(packet, f.luma);
    Pictures p(16, 8);
    std::fill(p.sets[1].begin(), p.sets[1].end(), 128);
    EXPECT_EQ(p.Decode(packet, 1, 0, OPEN_GRAYSCALE, VIDEO_GRAYSCALE), 0u);
    ExpectFilled(p, 1, 0, 70);
    ExpectFilled(p, 1, 1, 128);
  }
  {
    // Grayscale open on a colour file: the chroma planes keep their contents.
    Pictures p(16, 8);
    std::fill(p.sets[1].begin(), p.sets[1].end(), 5);
    EXPECT_EQ(p.Decode(PacketOld(f.luma, f.c1, f.c2), 1, 0, OPEN_GRAYSCALE | DECODE_OLD_BITSTREAM), 0u);
    ExpectFilled(p, 1, 0, 128 + 70);
    ExpectFilled(p, 1, 1, 5);
    ExpectFilled(p, 1, 2, 5);
  }
}

TEST(VideoDecode, AudioPacketsAreSkipped) {
  FillFrame f(8, 9, 10, 0);
  std::vector<uint8_t> packet;
  AppendWord(packet, 0);  // empty track
  AppendWord(packet, 12), AppendWord(packet, 100), AppendWord(packet, 1), AppendWord(packet, 2);
  Append(packet, PacketI(f.luma, f.c1, f.c2));
  Pictures p(16, 8);
  EXPECT_EQ(p.Decode(packet, 1, 0, 0, 0, 2), 0u);
  ExpectFilled(p, 1, 0, 8);
  ExpectFilled(p, 1, 2, 10);
}

TEST(VideoDecode, TreesRepeatsAndChunksPerRow) {
  // Non-identity trees on every bundle, plain (non-fill) forms, repeat symbols and one
  // chunk per row; a mixture of fill, motion and pattern blocks over 8 rows.
  Pictures p(128, 64);  // 16x8 luma blocks
  RandomFill(p.sets[0], 12);
  PlaneWriter luma(128, 8);
  luma.options.fill_forms = false;
  luma.options.chunk_per_row = true;
  const int sets[9] = {7, 3, 13, 9, 11, 15, 0, 0, 14};
  for (int b = 0; b < kBundleCount; ++b) {
    luma.trees[b].set = sets[b];
    luma.trees[b].listed = {(b * 5) % 16, (b * 5 + 7) % 16, 3};
  }
  for (int h = 0; h < 16; ++h) luma.high_trees[h] = {h % 16, {h, (h + 1) % 16}};
  std::mt19937 rng(21);
  struct Expect {
    int kind, a, b;
    uint8_t rows[8];
  };
  std::vector<Expect> blocks;
  for (uint32_t r = 0; r < 8; ++r) {
    luma.Row(r);
    for (int x = 0; x < 16; ++x) {
      Expect e{};
      e.kind = (x < 6 || r == 3) ? 0 : int(rng() % 3);  // long runs of fill for repeats
      if (e.kind == 0) {
        e.a = r == 3 ? 77 : int(r) * 16 + 1;
        luma.Fill(e.a);
      } else if (e.kind == 1) {
        e.a = int(rng() % 9) - 4, e.b = int(rng() % 9) - 4;
        if (r == 0 && e.b < 0) e.b = -e.b;
        if (r == 7 && e.b > 0) e.b = -e.b;
        if (x == 15 && e.a > 0) e.a = -e.a;
        luma.Motion(e.a, e.b);
      } else {
        e.a = int(rng() % 256), e.b = int(rng() % 256);
        for (auto& v : e.rows) v = uint8_t(rng());
        luma.Pattern(e.a, e.b, e.rows);
      }
      blocks.push_back(e);
    }
  }
  const auto packet = PacketI(luma.Bytes(), ChromaSkip(64, 32), ChromaSkip(64, 32));
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), 0u);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t bx = 0; bx < 16; ++bx) {
      const Expect& e = blocks[r * 16 + bx];
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
          const uint32_t X = bx * 8 + x, Y = r * 8 + y;
          int want;
          if (e.kind == 0) want = e.a;
          else if (e.kind == 1) want = p.At(0, 0, uint32_t(int(X) + e.a), uint32_t(int(Y) + e.b));
          else want = ((e.rows[y] >> x) & 1) ? e.b : e.a;
          ASSERT_EQ(p.At(1, 0, X, Y), want) << bx << "," << r;
        }
    }
}

TEST(VideoDecode, DamagedFramesStayBoundedAndTheNextFrameDecodes) {
  Pictures p(48, 32);
  RandomFill(p.sets[0], 13);
  FillFrame good(50, 60, 70, 0);
  // 1. Motion far outside the plane (offsets are -15..15 but the block sits at an edge).
  PlaneWriter bad(48, 4);
  bad.Row(0);
  bad.Motion(-15, -15);
  for (int i = 0; i < 5; ++i) bad.Skip();
  // 2. A scaled block in the last (odd) column, and an invalid sub-type.
  bad.Row(1);
  for (int i = 0; i < 5; ++i) bad.Skip();
  bad.ScaledFill(9);
  bad.Row(2);
  bad.Value(BUNDLE_BLOCK_TYPES, 1), bad.Value(BUNDLE_SUB_TYPES, 7);
  bad.Value(BUNDLE_BLOCK_TYPES, 11);  // not a block type
  // Row 2 and 3 then run out of block types (dry bundles).
  const auto bad_packet = PacketI(bad.Bytes(), ChromaSkip(24, 16), ChromaSkip(24, 16));
  EXPECT_EQ(p.Decode(bad_packet, 1, 0, 0), VIDEO_DECODE_DAMAGED);
  // Block (0,0) came from the reference's top-left corner, clamped.
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(p.At(1, 0, x, y), p.At(0, 0, x, y));
  // Truncations of a good packet at every length: all bounded.
  const auto packet = PacketI(good.luma, good.c1, good.c2);
  for (size_t n = 0; n < packet.size(); ++n) {
    std::vector<uint8_t> cut(packet.begin(), packet.begin() + long(n));
    const uint32_t r = p.Decode(cut, 1, 0, 0);
    // A cut inside the luma part leaves luma_size pointing past the end: always reported.
    if (n < 4 + good.luma.size()) {
      EXPECT_EQ(r, VIDEO_DECODE_DAMAGED) << n;
    } else {
      EXPECT_EQ(r & VIDEO_DECODE_BAD_ARGS, 0u) << n;
    }
  }
  // The next good frame decodes exactly.
  Pictures q(16, 8);
  EXPECT_EQ(q.Decode(PacketI(good.luma, good.c1, good.c2), 1, 0, 0), 0u);
  ExpectFilled(q, 1, 0, 50);
  ExpectFilled(q, 1, 2, 70);
}

TEST(VideoDecode, HandleDecodesIntoTheOtherSetAndFlips) {
  // Frame 1 fills every plane into set 1 (set 0 is the reference) and makes set 1
  // current; frame 2, all skips, copies set 1 into set 0 and flips back. A handle whose
  // geometry does not fit its buffers is refused and keeps its current set.
  Pictures p(16, 8);
  FillFrame f(90, 91, 92, 0);
  const auto fill = PacketI(f.luma, f.c1, f.c2);
  PlaneWriter skip(16, 1);
  skip.Row(0), skip.Skip(), skip.Skip();
  const auto skips = PacketI(skip.Bytes(), ChromaSkip(8, 8), ChromaSkip(8, 8));
  DecoderHandle h{};
  h.coded_width = 16, h.coded_height = 8;
  h.luma_pitch = p.g.luma_pitch, h.luma_rows = p.g.luma_rows;
  h.yuv_planes[0] = p.sets[0].data(), h.yuv_planes[1] = p.sets[1].data();
  h.changed_map = p.map.data();
  h.map_stride = p.g.mb_cols;
  for (int i = 0; i < kBundleCount; ++i) h.bundle_buffers[i] = p.bundles[i].data();
  h.frame_data = fill.data(), h.frame_size = uint32_t(fill.size());
  EXPECT_EQ(DecodeHandleVideo(&h), 0u);
  EXPECT_EQ(h.plane_set, 1u);
  ExpectFilled(p, 1, 0, 90);
  ExpectFilled(p, 1, 1, 91);
  ExpectFilled(p, 1, 2, 92);
  ExpectFilled(p, 0, 0, 0);
  h.frame_data = skips.data(), h.frame_size = uint32_t(skips.size());
  EXPECT_EQ(DecodeHandleVideo(&h), 0u);
  EXPECT_EQ(h.plane_set, 0u);
  EXPECT_EQ(p.sets[0], p.sets[1]);
  h.luma_pitch = 8;
  EXPECT_EQ(DecodeHandleVideo(&h), VIDEO_DECODE_BAD_ARGS);
  EXPECT_EQ(h.plane_set, 0u);
}

TEST(VideoDecode, InconsistentGeometryIsRefused) {
  Pictures p(16, 8);
  FillFrame f(1, 2, 3, 0);
  const auto packet = PacketI(f.luma, f.c1, f.c2);
  p.width = 40;  // wider than the 16-pixel buffers
  EXPECT_EQ(p.Decode(packet, 1, 0, 0), VIDEO_DECODE_BAD_ARGS);
}

}  // namespace
