// velldump convert and png: decoded frames through the pixel conversion, checked against
// the colour formulas and against converting the decoder's own planes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "convert/yuv_convert.h"
#include "foundation/container.h"
#include "tests/bitwriter.h"
#include "tests/convert_model.h"
#include "tests/testutil.h"
#include "tests/vell_builder.h"

namespace {

using namespace vell;

// 40x24 luma is 5x3 blocks of 8; the 20x12 chroma planes are written as 3x2 blocks, padding them
// to 24x16.
constexpr uint32_t kW = 40, kH = 24;

// Builds one plane of 8-wide blocks in rows of blocks; value gets the block column and row. With
// skip, every block except (0, 0) is Skip'd, so only the first block is written again.
std::vector<uint8_t> Plane(uint32_t width, uint32_t rows, int (*value)(uint32_t, uint32_t), bool skip = false) {
  vtest::PlaneWriter w(width, rows);
  for (uint32_t r = 0; r < rows; ++r) {
    w.Row(r);
    for (uint32_t c = 0; c < width / 8; ++c) {
      if (skip && (r || c))
        w.Skip();
      else
        w.Fill(value(c, r));
    }
  }
  return w.Bytes();
}

int Luma(uint32_t c, uint32_t r) { return int(20 + 50 * c + 7 * r); }  // 20 .. 234
int LumaHigh(uint32_t c, uint32_t r) { return int(240 + c + r); }
// Cr changes by block column (60, 100, 140), Cb by block row (200, 150), alpha by column (250 down
// to 10 in steps of 60).
int CrValue(uint32_t c, uint32_t) { return int(60 + 40 * c); }
int CbValue(uint32_t, uint32_t r) { return int(200 - 50 * r); }
int AlphaValue(uint32_t c, uint32_t) { return int(250 - 60 * c); }

// Two frames of version i: flat blocks, then the first block changed to high luma.
vtest::VellFileSpec Spec(bool alpha) {
  vtest::VellFileSpec spec;
  spec.width = kW;
  spec.height = kH;
  spec.video_flags = alpha ? VIDEO_ALPHA : 0;
  for (int f = 0; f < 2; ++f) {
    std::vector<uint8_t> p;
    // The alpha plane precedes luma, then Cr, then Cb.
    if (alpha) vtest::AppendPlane(p, Plane(40, 3, AlphaValue, f == 1), true);
    vtest::AppendPlane(p, Plane(40, 3, f == 0 ? Luma : LumaHigh, f == 1), true);
    vtest::AppendPlane(p, Plane(24, 2, CrValue, f == 1), false);
    vtest::AppendPlane(p, Plane(24, 2, CbValue, f == 1), false);
    spec.frames.push_back({p, f == 0});
  }
  return spec;
}

// Returns velldump's exit status with stderr discarded.
int Velldump(const std::string& args) {
  return vtest::RunCommand(vtest::BuiltProgram("tools/velldump") + " " + args + " 2>/dev/null");
}

// Luma, Cr and Cb of pixel (x, y) of frame f (chroma blocks are 8x8 of the 20x12 planes).
void Sample(int f, uint32_t x, uint32_t y, int* yv, int* u, int* v, int* a) {
  // Only the first 8x8 block changes in frame 1, to LumaHigh(0, 0) = 240; chroma blocks span 16x16
  // pixels. E.g. pixel (20, 10) gives luma 20 + 100 + 7 = 127, Cr 100, Cb 200 and alpha 130.
  const bool first_block = x < 8 && y < 8;
  *yv = (f == 1 && first_block) ? LumaHigh(0, 0) : Luma(x / 8, y / 8);
  *v = CrValue(x / 16, y / 16);
  *u = CbValue(x / 16, y / 16);
  *a = AlphaValue(x / 8, 0);
}

// Formats 3, 5 and 10 with --portable, checked pixel by pixel against the cmodel formulas for both
// frames; the last flag is set only for code 5.
TEST(VelldumpConvert, PixelsFollowTheColourFormulas) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("a.vel"), Spec(true));
  for (int code : {3, 5, 10}) {
    const std::string out = dir.File("a.raw");
    ASSERT_EQ(Velldump("convert " + dir.File("a.vel") + " " + out + " --format " + std::to_string(code) +
                       " --portable"), 0);
    const auto raw = vtest::ReadFile(out);
    const int bpp = cmodel::BytesPerPixel(code);
    // Output is the two frames back to back with bpp bytes per pixel and no row padding.
    ASSERT_EQ(raw.size(), 2u * kW * kH * bpp);
    for (int f = 0; f < 2; ++f)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          int yv, u, v, a;
          Sample(f, x, y, &yv, &u, &v, &a);
          const uint32_t want = cmodel::Pixel(code, yv, u, v, a, false, false, code == 5);
          uint32_t got = 0;
          // Each pixel is assembled little-endian from its bytes.
          for (int i = 0; i < bpp; ++i) got |= uint32_t(raw[(size_t(f) * kW * kH + y * kW + x) * bpp + i]) << (8 * i);
          ASSERT_EQ(got, want) << "code " << code << " frame " << f << " at " << x << "," << y;
        }
  }
}

// Every option and a YUV format, against the library converting the decoded planes
// (taken from velldump video).
TEST(VelldumpConvert, OptionsMatchTheLibrary) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("b.vel"), Spec(false));
  ASSERT_EQ(Velldump("video " + dir.File("b.vel") + " " + dir.File("b.y4m")), 0);
  const auto y4m = vtest::ReadFile(dir.File("b.y4m"));
  // Header length is the file size less two frames of "FRAME\n" plus 1440 bytes of 4:2:0 data each
  // (2892 bytes).
  const size_t header = y4m.size() - 2 * (6 + kW * kH * 3 / 2);
  for (int code : {1, 13, 15})
    for (int option = 0; option < 8; ++option) {
      const std::string out = dir.File("b.raw");
      ASSERT_EQ(Velldump("convert " + dir.File("b.vel") + " " + out + " --format " + std::to_string(code) +
                         " --option " + std::to_string(option)), 0);
      const auto raw = vtest::ReadFile(out);
      int dw, dh;
      YuvDisplaySize(option, kW, kH, &dw, &dh);
      // Code 15 yields a 4:2:0 frame of dw x dh x 3/2 bytes, other codes bytes per pixel.
      const size_t frame_bytes = code == 15 ? size_t(dw) * dh * 3 / 2 : size_t(dw) * dh * YuvBytesPerPixel(code);
      ASSERT_EQ(raw.size(), 2 * frame_bytes) << code << " " << option;
      for (int f = 0; f < 2; ++f) {
        // y4m frame: Y, U (Cb), V (Cr); the library wants Y, Cr, Cb.
        const uint8_t* yuv = y4m.data() + header + size_t(f) * (6 + kW * kH * 3 / 2) + 6;
        // Y, then V (the plane at 5/4) as Cr, then U as Cb.
        std::vector<uint8_t> planes(yuv, yuv + kW * kH);
        planes.insert(planes.end(), yuv + kW * kH * 5 / 4, yuv + kW * kH * 3 / 2);
        planes.insert(planes.end(), yuv + kW * kH, yuv + kW * kH * 5 / 4);
        std::vector<uint8_t> want(frame_bytes, 0);
        // The row stride is the luma width for code 15 and bytes per row otherwise.
        YuvTarget t{want.data(), code == 15 ? dw : dw * YuvBytesPerPixel(code), dw, dh, 0, 0};
        YuvSource s{planes.data(), int(kW), int(kH), nullptr};
        YuvConvert(t, s, 0, 0, kW, kH, uint32_t(code) | uint32_t(option) << 28);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), raw.begin() + long(f * frame_bytes)))
            << "code " << code << " option " << option << " frame " << f;
      }
    }
  // Grey: the three colour bytes are equal.
  ASSERT_EQ(Velldump("convert " + dir.File("b.vel") + " " + dir.File("g.raw") + " --format 3 --grey"), 0);
  // Format 3 output has 4 bytes per pixel.
  const auto grey = vtest::ReadFile(dir.File("g.raw"));
  ASSERT_EQ(grey.size(), 2u * kW * kH * 4);
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
}

// A PNG of frame 2: the rows are the RGB conversion of that frame.
TEST(VelldumpConvert, PngHoldsTheConvertedFrame) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("p.vel"), Spec(false));
  // Frames are numbered from 1, so 2 is the second and last frame.
  ASSERT_EQ(Velldump("png " + dir.File("p.vel") + " 2 " + dir.File("p.png")), 0);
  ASSERT_EQ(Velldump("convert " + dir.File("p.vel") + " " + dir.File("p.raw") + " --format 2"), 0);
  const auto png = vtest::ReadFile(dir.File("p.png"));
  const auto raw = vtest::ReadFile(dir.File("p.raw"));
  // The 8-byte signature plus a whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC bytes) takes 33
  // bytes.
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(0, std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) { return uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  // IHDR data starts at 16: the signature plus the chunk's length and type words.
  EXPECT_EQ(be32(16), kW);
  EXPECT_EQ(be32(20), kH);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 2);  // RGB
  std::vector<uint8_t> idat;
  // Each chunk is length, type, data and CRC, hence 12 + len; all IDAT data is joined into one
  // zlib stream.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(at);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &png[at + 8], &png[at + 8] + len);
    at += 12 + len;
  }
  // Each row is one filter byte followed by kW RGB triples.
  std::vector<uint8_t> rows(kH * (1 + kW * 3));
  uLongf n = rows.size();
  ASSERT_EQ(uncompress(rows.data(), &n, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(n, rows.size());
  for (uint32_t y = 0; y < kH; ++y) {
    ASSERT_EQ(rows[y * (1 + kW * 3)], 0);  // no filter
    // Rows must equal the second frame of the format 2 output, which starts kW * kH pixels in.
    ASSERT_EQ(0, std::memcmp(&rows[y * (1 + kW * 3) + 1], &raw[(kW * kH + y * kW) * 3], kW * 3)) << y;
  }
}

// Argument errors give 2 (format outside 1..15, option outside 0..7, missing output, bad frame
// number, --format on png); a missing file or a frame past the end gives 1.
TEST(VelldumpConvert, BadArguments) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("c.vel"), Spec(false));
  const std::string in = dir.File("c.vel"), out = dir.File("c.raw");
  EXPECT_EQ(Velldump("convert " + in + " " + out), 2);                     // no format
  EXPECT_EQ(Velldump("convert " + in + " " + out + " --format 0"), 2);
  EXPECT_EQ(Velldump("convert " + in + " " + out + " --format 16"), 2);
  EXPECT_EQ(Velldump("convert " + in + " " + out + " --format 3 --option 8"), 2);
  EXPECT_EQ(Velldump("convert " + in + " " + out + " --format x"), 2);
  EXPECT_EQ(Velldump("convert " + in + " --format 3"), 2);
  EXPECT_EQ(Velldump("convert " + dir.File("missing.vel") + " " + out + " --format 3"), 1);
  EXPECT_EQ(Velldump("png " + in + " 0 " + dir.File("x.png")), 2);
  EXPECT_EQ(Velldump("png " + in + " 3 " + dir.File("x.png")), 1);  // only 2 frames
  EXPECT_EQ(Velldump("png " + in + " 1 " + dir.File("x.png") + " --format 3"), 2);
}

}  // namespace
