// velldump video: decoded pictures as YUV4MPEG2 and raw alpha, the same on every run and
// with the vector code off.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/container.h"
#include "tests/bitwriter.h"
#include "tests/testutil.h"
#include "tests/vell_builder.h"

namespace {

using namespace vell;
using vtest::PlaneWriter;

// A 40x24 picture: luma decoded 40x24 (5x3 blocks), chroma 24x16 buffers (3x2 blocks),
// cropped to 20x12 in the output.
constexpr uint32_t kW = 40, kH = 24;

// Builds a plane that is width/8 blocks wide and `rows` block rows high, with every block filled
// with value(block column, block row). For example, FillPlane(40, 3, LumaValue) gives the 5x3 luma
// blocks of a 40x24 picture.
std::vector<uint8_t> FillPlane(uint32_t width, uint32_t rows, int (*value)(uint32_t, uint32_t)) {
  PlaneWriter w(width, rows);
  for (uint32_t r = 0; r < rows; ++r) {
    w.Row(r);
    // Integer division drops a partial block, so widths here are multiples of 8.
    for (uint32_t c = 0; c < width / 8; ++c) w.Fill(value(c, r));
  }
  return w.Bytes();
}

// Skips every block except block (0,0), which gets a fill of 1 when first_fill is set. The tests
// expect skipped blocks to keep the previous frame's samples.
std::vector<uint8_t> SkipPlane(uint32_t width, uint32_t rows, bool first_fill) {
  PlaneWriter w(width, rows);
  for (uint32_t r = 0; r < rows; ++r) {
    w.Row(r);
    for (uint32_t c = 0; c < width / 8; ++c) {
      if (first_fill && r == 0 && c == 0)
        w.Fill(1);
      else
        w.Skip();
    }
  }
  return w.Bytes();
}

// The generator is seeded, so the same seed gives the same bytes on every run. Blocks alternate in
// a checkerboard: odd (r + c) gives Intra with a DC of 0..2047, and even gives Inter at offset (0,
// 0) with a DC of -200..200. Each call ends with a random value of 0..15.
std::vector<uint8_t> MixedPlane(uint32_t width, uint32_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  PlaneWriter w(width, rows);
  for (uint32_t r = 0; r < rows; ++r) {
    w.Row(r);
    for (uint32_t c = 0; c < width / 8; ++c) {
      int16_t coefs[64] = {};
      // Positions can repeat, so a block gets at most six random coefficients, each in -40..40.
      // Position 0 is overwritten by the DC below.
      for (int i = 0; i < 6; ++i) coefs[rng() % 64] = int16_t(int(rng() % 81) - 40);
      if ((r + c) & 1) {
        coefs[0] = int16_t(rng() % 2048);
        w.Intra(coefs[0], coefs, int(rng() % 16));
      } else {
        coefs[0] = int16_t(int(rng() % 401) - 200);
        w.Inter(0, 0, coefs[0], coefs, int(rng() % 16));
      }
    }
  }
  return w.Bytes();
}

// Gives each luma block its own value, from 5 to 145. For example, block (4, 2) gives 10 * 14 + 5
// = 145.
int LumaValue(uint32_t c, uint32_t r) { return int(10 * (r * 5 + c) + 5); }
int Cr(uint32_t, uint32_t) { return 60; }
int Cb(uint32_t, uint32_t) { return 200; }
// Depends only on the block column, giving 250 down to 246.
int AlphaValue(uint32_t c, uint32_t) { return int(250 - c); }

// Three frames of version i (or f with `old`): fills, one changed block, then transform
// blocks. In stream order the chroma planes are Cr, Cb (i) or Cb, Cr (f).
vtest::VellFileSpec Spec(bool old, bool alpha, bool gray) {
  vtest::VellFileSpec spec;
  spec.signature = old ? kSignatureF : kSignatureI;
  spec.width = kW;
  spec.height = kH;
  // Appears as F30000:1001 in the expected y4m header.
  spec.rate_numerator = 30000;
  spec.rate_denominator = 1001;
  spec.video_flags = (alpha ? VIDEO_ALPHA : 0) | (gray ? VIDEO_GRAYSCALE : 0);
  for (int f = 0; f < 3; ++f) {
    std::vector<uint8_t> p, luma, c1, c2, a;
    if (f == 0) {
      luma = FillPlane(40, 3, LumaValue);
      // Version f streams Cb first, so the Cb and Cr callbacks are swapped to keep each channel's
      // value the same in both versions.
      c1 = FillPlane(24, 2, old ? Cb : Cr);
      c2 = FillPlane(24, 2, old ? Cr : Cb);
      a = FillPlane(40, 3, AlphaValue);
    } else if (f == 1) {
      luma = SkipPlane(40, 3, true);
      c1 = SkipPlane(24, 2, false);
      c2 = SkipPlane(24, 2, false);
      a = SkipPlane(40, 3, false);
    } else {
      luma = MixedPlane(40, 3, 1);
      c1 = MixedPlane(24, 2, 2);
      c2 = MixedPlane(24, 2, 3);
      a = MixedPlane(40, 3, 4);
    }
    // Within a packet, the alpha plane comes first, then luma, then the two chroma planes.
    if (alpha) vtest::AppendPlane(p, a, true);
    vtest::AppendPlane(p, luma, !old);
    // Grayscale packets carry no chroma planes.
    if (!gray) vtest::AppendPlane(p, c1, false), vtest::AppendPlane(p, c2, false);
    // The flag is true only for frame 0, whose fills the skips of frame 1 keep.
    spec.frames.push_back({p, f == 0});
  }
  return spec;
}

// `env` is placed before the program path, for example "VELL_NO_SIMD=1 ". Stderr is discarded. The
// tests read 0 as success, 1 as a file error and 2 as a usage error.
int Velldump(const std::string& args, const std::string& env = "") {
  return vtest::RunCommand(env + vtest::BuiltProgram("tools/velldump") + " " + args + " 2>/dev/null");
}

// The picture is 40x24 with 4:2:0 chroma, so each chroma plane in the output is 20x12, cropped
// from the 24x16 buffers.
const std::string kHeader = "YUV4MPEG2 W40 H24 F30000:1001 Ip A1:1 C420jpeg\n";
// Each frame is 6 bytes of "FRAME\n", 960 luma bytes and two 240-byte chroma planes, for 1446
// bytes in all.
constexpr size_t kFrameBytes = 6 + 40 * 24 + 2 * 20 * 12;

// Sample of component (0 Y, 1 U, 2 V) of frame f in the y4m bytes.
uint8_t Sample(const std::vector<uint8_t>& y4m, int f, int comp, uint32_t x, uint32_t y) {
  // Skips the header, the earlier frames and the frame's tag. For example, V at (19, 11) is at 6 +
  // 960 + 240 + 11 * 20 + 19 = 1445, the last byte of its frame.
  size_t at = kHeader.size() + size_t(f) * kFrameBytes + 6;
  if (comp == 0) return y4m[at + y * 40 + x];
  at += 40 * 24 + (comp == 2 ? 20 * 12 : 0);
  return y4m[at + y * 20 + x];
}

TEST(VelldumpVideo, WritesCroppedPicturesAndAlpha) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("a.vel"), Spec(false, true, false));
  ASSERT_EQ(Velldump("video " + dir.File("a.vel") + " " + dir.File("a.y4m") + " --alpha " + dir.File("a.raw")), 0);
  const auto y4m = vtest::ReadFile(dir.File("a.y4m"));
  ASSERT_EQ(y4m.size(), kHeader.size() + 3 * kFrameBytes);
  EXPECT_EQ(std::string(y4m.begin(), y4m.begin() + long(kHeader.size())), kHeader);
  for (int f = 0; f < 3; ++f)
    EXPECT_EQ(std::string(y4m.begin() + long(kHeader.size() + f * kFrameBytes),
                          y4m.begin() + long(kHeader.size() + f * kFrameBytes + 6)),
              "FRAME\n");
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      ASSERT_EQ(Sample(y4m, 0, 0, x, y), LumaValue(x / 8, y / 8));
      // Frame 1 keeps all of frame 0 except the one refilled block.
      ASSERT_EQ(Sample(y4m, 1, 0, x, y), x < 8 && y < 8 ? 1 : LumaValue(x / 8, y / 8));
    }
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      ASSERT_EQ(Sample(y4m, 0, 1, x, y), 200);  // U is Cb, the second plane of version i
      ASSERT_EQ(Sample(y4m, 0, 2, x, y), 60);
      // All of frame 1's chroma is skipped, so frame 0's values carry over.
      ASSERT_EQ(Sample(y4m, 1, 1, x, y), 200);
    }
  const auto raw = vtest::ReadFile(dir.File("a.raw"));
  // The alpha output is not cropped: 40x24 per frame, for three frames. Only frame 0 is checked.
  ASSERT_EQ(raw.size(), 3u * 40 * 24);
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(raw[y * 40 + x], AlphaValue(x / 8, 0));
}

TEST(VelldumpVideo, OldVersionsSwapChromaAndMapColours) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("f.vel"), Spec(true, false, false));
  ASSERT_EQ(Velldump("video " + dir.File("f.vel") + " " + dir.File("f.y4m")), 0);
  const auto y4m = vtest::ReadFile(dir.File("f.y4m"));
  ASSERT_EQ(y4m.size(), kHeader.size() + 3 * kFrameBytes);
  // Coded bytes are sign-magnitude offsets from 128: 200 = 0xC8 -> 128 - 72 = 56;
  // 60 -> 188; luma 5 -> 133. Version f streams Cb first.
  EXPECT_EQ(Sample(y4m, 0, 0, 0, 0), 133);
  // (19, 11) is the last sample of the cropped U plane.
  EXPECT_EQ(Sample(y4m, 0, 1, 19, 11), 56);
  EXPECT_EQ(Sample(y4m, 0, 2, 0, 0), 188);
}

TEST(VelldumpVideo, GrayscaleGetsMidGreyChroma) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("g.vel"), Spec(false, false, true));
  ASSERT_EQ(Velldump("video " + dir.File("g.vel") + " " + dir.File("g.y4m")), 0);
  const auto y4m = vtest::ReadFile(dir.File("g.y4m"));
  ASSERT_EQ(y4m.size(), kHeader.size() + 3 * kFrameBytes);
  for (int f = 0; f < 3; ++f) {
    // Grayscale streams carry no chroma, yet every frame gets 128 in both chroma planes.
    EXPECT_EQ(Sample(y4m, f, 1, 3, 4), 128);
    EXPECT_EQ(Sample(y4m, f, 2, 19, 11), 128);
  }
  // The bottom-right sample falls in block (4, 2).
  EXPECT_EQ(Sample(y4m, 0, 0, 39, 23), LumaValue(4, 2));
}

TEST(VelldumpVideo, SameBytesEveryRunAndWithoutVectorCode) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("m.vel"), Spec(false, true, false));
  const std::string in = dir.File("m.vel");
  ASSERT_EQ(Velldump("video " + in + " " + dir.File("1.y4m") + " --alpha " + dir.File("1.raw")), 0);
  ASSERT_EQ(Velldump("video " + in + " " + dir.File("2.y4m") + " --alpha " + dir.File("2.raw")), 0);
  // Runs 3 and 4 turn the vector code off, one by the option and one by the environment. All four
  // outputs must equal run 1 byte for byte.
  ASSERT_EQ(Velldump("video " + in + " " + dir.File("3.y4m") + " --alpha " + dir.File("3.raw") + " --portable"), 0);
  ASSERT_EQ(Velldump("video " + in + " " + dir.File("4.y4m") + " --alpha " + dir.File("4.raw"), "VELL_NO_SIMD=1 "), 0);
  const auto ref = vtest::ReadFile(dir.File("1.y4m"));
  const auto ref_alpha = vtest::ReadFile(dir.File("1.raw"));
  ASSERT_EQ(ref.size(), kHeader.size() + 3 * kFrameBytes);
  for (const char* n : {"2", "3", "4"}) {
    EXPECT_EQ(vtest::ReadFile(dir.File(std::string(n) + ".y4m")), ref) << n;
    EXPECT_EQ(vtest::ReadFile(dir.File(std::string(n) + ".raw")), ref_alpha) << n;
  }
}

TEST(VelldumpVideo, BadArgumentsAndFiles) {
  vtest::TempDir dir;
  // Usage errors return 2, and unreadable or unsuitable input returns 1.
  EXPECT_EQ(Velldump("video"), 2);
  EXPECT_EQ(Velldump("video " + dir.File("missing.vel") + " " + dir.File("x.y4m")), 1);
  vtest::WriteVell(dir.File("n.vel"), Spec(false, false, false));
  // --alpha on a file without alpha.
  EXPECT_EQ(Velldump("video " + dir.File("n.vel") + " " + dir.File("x.y4m") + " --alpha " + dir.File("x.raw")), 1);
  EXPECT_EQ(Velldump("video " + dir.File("n.vel") + " " + dir.File("x.y4m") + " --bogus"), 2);
}

TEST(VelldumpVideo, DamagedPacketsStillGiveEveryFrame) {
  vtest::TempDir dir;
  vtest::VellFileSpec spec = Spec(false, true, false);
  // Frame 2 is then halved, yet the tool must still succeed and write every frame at full size.
  spec.frames[1].packet = vtest::PatternPacket(1, 64);  // not a video part at all
  spec.frames[2].packet.resize(spec.frames[2].packet.size() / 2);
  vtest::WriteVell(dir.File("d.vel"), spec);
  ASSERT_EQ(Velldump("video " + dir.File("d.vel") + " " + dir.File("d.y4m") + " --alpha " + dir.File("d.raw")), 0);
  EXPECT_EQ(vtest::ReadFile(dir.File("d.y4m")).size(), kHeader.size() + 3 * kFrameBytes);
  EXPECT_EQ(vtest::ReadFile(dir.File("d.raw")).size(), 3u * 40 * 24);
}

}  // namespace
