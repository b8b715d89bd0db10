// The encoder's decisions are fixed: the same 32-bit frames with the same settings give the
// same file, byte for byte, whichever vector routines run. The expected digests were taken
// from the encoder as it stood before its hot paths were rewritten (straightforward loops,
// bits counted by writing them), so any change to what the encoder decides shows here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/idct.h"
#include "tests/testutil.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

// FNV-1a, 64 bits.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

uint32_t Hash32(uint32_t x) {
  x ^= x >> 16, x *= 0x7FEB352Du, x ^= x >> 15, x *= 0x846CA68Bu, x ^= x >> 16;
  return x;
}

// A photograph-like texture in integers only: value noise at three scales (bilinear
// between lattice points), so that neighbouring samples are correlated as in real pictures.
int Texture(int32_t x, int32_t y, uint32_t seed) {
  int v = 0;
  const int cells[3] = {32, 8, 2}, weights[3] = {5, 2, 1};
  for (int o = 0; o < 3; ++o) {
    int c = cells[o];
    int32_t gx = x >= 0 ? x / c : (x - c + 1) / c, gy = y >= 0 ? y / c : (y - c + 1) / c;
    int fx = x - gx * c, fy = y - gy * c;
    auto at = [&](int32_t i, int32_t j) { return int(Hash32(uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u ^ seed * 83492791u ^ uint32_t(o)) & 255); };
    int top = at(gx, gy) * (c - fx) + at(gx + 1, gy) * fx;
    int bottom = at(gx, gy + 1) * (c - fx) + at(gx + 1, gy + 1) * fx;
    v += weights[o] * ((top * (c - fy) + bottom * fy) / (c * c));
  }
  return v / 8;
}

enum class Content { kSample, kPan };

struct IdentityCase {
  const char* name;
  Content content;
  uint32_t width, height, frames, flags, target, key_interval, lookahead;
  uint32_t grain;     // amplitude of per-frame noise
  bool every_level;   // also through the portable routines and the literal analysis (slower)
  uint64_t digest;
};

// Frame f: the generated sample clip, or a window panning over the texture (a few pixels a
// frame, a cut to another texture half-way) with alpha from a second texture.
void MakeFrame(const IdentityCase& c, uint32_t f, std::vector<uint32_t>& px) {
  if (c.content == Content::kSample) {
    vsample::MakeFrame(c.width, c.height, f, px.data());
  } else {
    uint32_t shot = f >= c.frames / 2 ? 1 : 0;
    int32_t ox = int32_t(f * 3) - int32_t(shot * 40), oy = int32_t(f * 2) / 3;
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) {
        int32_t tx = int32_t(x) + ox, ty = int32_t(y) + oy;
        int r = Texture(tx, ty, 1 + shot), g = Texture(tx + 5, ty, 3 + shot), b = Texture(tx, ty + 7, 5 + shot);
        int a = Texture(int32_t(x), int32_t(y), 9) > 128 ? 255 : Texture(int32_t(x), int32_t(y), 11);
        px[size_t(y) * c.width + x] = uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24;
      }
  }
  if (c.grain) {
    uint32_t state = 0x2545F491u * (f + 3);
    for (uint32_t& p : px) {
      uint32_t out = p & 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        state = state * 1664525u + 1013904223u;
        int v = int((p >> shift) & 255) + int((state >> 24) % (2 * c.grain + 1)) - int(c.grain);
        out |= uint32_t(v < 0 ? 0 : v > 255 ? 255 : v) << shift;
      }
      p = out;
    }
  }
}

std::vector<uint8_t> EncodeCase(const IdentityCase& c, const std::string& path) {
  VELLMAKE* h = VellMake(path.c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, c.key_interval, c.flags,
                         30, 1, 0, nullptr, c.lookahead, nullptr);
  if (!h) return {};
  std::vector<uint32_t> px(size_t(c.width) * c.height);
  for (uint32_t f = 0; f < c.frames; ++f) {
    MakeFrame(c, f, px);
    VellMakePutVideo(h, c.target, c.target * 4, f == 0, px.data());
  }
  VellMakeClose(h, 0);
  return vtest::ReadFile(path);
}

// Low rates exercise the allocator's cheap points and scaled areas; high rates the residue,
// inter, raw and run points; odd sizes the padding; grain keeps every block changing. The
// larger clips run only at the processor's own vector level, to keep the sanitizer run short
// (the analysis test of vellmake_dsp_test compares the levels block by block).
const IdentityCase kCases[] = {
    {"sample_colour", Content::kSample, 64, 48, 12, 0, 600, 5, 4, 0, true, 0xcd438d5215490aa0ull},
    {"pan_colour_low", Content::kPan, 176, 144, 10, 0, 900, 0, 3, 1, false, 0xcf94a549ce43fa36ull},
    {"pan_colour_high", Content::kPan, 96, 64, 8, 0, 30000, 0, 2, 2, true, 0x1b0aa288bb627875ull},
    {"pan_alpha_odd", Content::kPan, 75, 53, 8, 1000, 2500, 4, 4, 1, false, 0x46fc5c66c71d8c7aull},
    {"pan_gray_unlimited", Content::kPan, 64, 40, 6, 100, 2000000, 0, 2, 3, true, 0x3f35e32e289ae272ull},
};

TEST(VellMakeIdentity, FilesMatchTheRecordedDigestsAtEveryVectorLevel) {
  vtest::TempDir dir;
  const int saved = VideoSimdLevel();
  const int top = SetVideoSimdLevel(99);
  for (const IdentityCase& c : kCases) {
    for (int level = c.every_level ? 0 : top; level <= top; ++level) {
      SetVideoSimdLevel(level);
      std::vector<uint8_t> f = EncodeCase(c, dir.File(std::string(c.name) + ".vel"));
      ASSERT_FALSE(f.empty()) << c.name;
      char got[32];
      std::snprintf(got, sizeof(got), "0x%016llxull", static_cast<unsigned long long>(Digest(f)));
      EXPECT_EQ(Digest(f), c.digest) << c.name << " at vector level " << level << ": " << f.size() << " bytes, digest "
                                     << got;
    }
  }
  SetVideoSimdLevel(saved);
}

}  // namespace
