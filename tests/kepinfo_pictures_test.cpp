// kepinfo on pictures: still images, RLA, raw frames and FLIC files show their size,
// depth, frame count and rate, and --frame writes the decoded frame as a PNG.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kepflic.h"
#include "mediautil/images/image.h"
#include "tests/testutil.h"

namespace {

// This is the same runner as in the container tests, but here out is required.
int Kepinfo(const std::string& args, std::string* out) {
  return vtest::RunCommand(vtest::BuiltProgram("tools/kepinfo") + " " + args + " 2>&1", out);
}

// R, G, B of the top-down pixel (x, y) of a PNG.
std::vector<uint8_t> PngPixel(const std::string& path, int x, int y, int* w = nullptr) {
  std::string error;
  vell::ImageBuffer* im = vell::ImageFileLoad(vell::kImagePng, path.c_str(), &error);
  // A load failure yields an empty vector, so the comparisons fail instead of dereferencing null.
  if (!im) return {};
  if (w) *w = im->width;
  // Steps x pixels of bits / 8 bytes into the row counted from the top.
  const uint8_t* p = vell::ImageRowTop(im, y) + x * (im->bits / 8);
  // An 8-bit picture holds palette indices, so the three palette bytes at 3 * index are returned;
  // deeper pictures store B, G, R, which is reversed here.
  std::vector<uint8_t> rgb = im->bits == 8 ? std::vector<uint8_t>(im->palette + 3 * p[0], im->palette + 3 * p[0] + 3)
                                           : std::vector<uint8_t>{p[2], p[1], p[0]};
  vell::ImageFree(im);
  return rgb;
}

TEST(KepinfoPictures, FlicInfoAndFrames) {
  vtest::TempDir dir;
  const std::string path = dir.File("anim.flc");
  KEPOFLIC* w = KEPOFlicCreate(path.c_str(), 8, 4, -4000);
  ASSERT_NE(w, nullptr);
  // 768 bytes is a 256-entry palette of three bytes each; px is the 8 × 4 = 32 pixels, all colour
  // 1.
  std::vector<uint8_t> pal(768, 0), px(32, 1);
  pal[3] = 200, pal[7] = 100;  // colour 1 red, colour 2 green
  for (int f = 0; f < 3; ++f) {
    // px is never reset, so the changes build up: frame f shows pixels 0 to f green and the rest
    // red.
    px[size_t(f)] = 2;  // frame f turns pixel f of the first row green
    // Only the first frame carries the palette; later frames pass nullptr.
    KEPOFlicPutNext(w, px.data(), f == 0 ? pal.data() : nullptr);
  }
  KEPOFlicClose(w);
  std::string out;
  // --frame 2 is the second frame (f = 1): pixels 0 and 1 are green and pixel 2 is still red,
  // which the pixel checks below expect.
  ASSERT_EQ(Kepinfo(path + " --frame 2 " + dir.File("f2.png"), &out), 0) << out;
  EXPECT_NE(out.find("kind: Flic (FLC)"), std::string::npos) << out;
  EXPECT_NE(out.find("size: 8 x 4"), std::string::npos);
  EXPECT_NE(out.find("frames: 3"), std::string::npos);
  EXPECT_NE(out.find("rate: 25/1"), std::string::npos);
  EXPECT_EQ(PngPixel(dir.File("f2.png"), 1, 0), (std::vector<uint8_t>{0, 100, 0}));
  EXPECT_EQ(PngPixel(dir.File("f2.png"), 2, 0), (std::vector<uint8_t>{200, 0, 0}));
  // Only 3 frames were written, so frame 4 must fail with some nonzero status.
  EXPECT_NE(Kepinfo(path + " --frame 4 " + dir.File("f4.png"), &out), 0);
  EXPECT_NE(out.find("no frame 4"), std::string::npos);
}

TEST(KepinfoPictures, StillImageAndRawFrames) {
  vtest::TempDir dir;
  vell::ImageBuffer* im = vell::ImageAlloc(5, 3, 24);
  uint8_t* top = vell::ImageRowTop(im, 0);
  top[0] = 10, top[1] = 20, top[2] = 30;  // blue, green, red
  std::string error;
  ASSERT_TRUE(vell::ImageFileSave(vell::kImageBmp, dir.File("p.bmp").c_str(), *im, {}, &error)) << error;
  vell::ImageFree(im);
  std::string out;
  ASSERT_EQ(Kepinfo(dir.File("p.bmp") + " --frame 1 " + dir.File("p.png"), &out), 0) << out;
  EXPECT_NE(out.find("kind: BMP still image"), std::string::npos) << out;
  EXPECT_NE(out.find("size: 5 x 3"), std::string::npos);
  EXPECT_NE(out.find("depth: 24"), std::string::npos);
  EXPECT_NE(out.find("frames: 1"), std::string::npos);
  // The top-left pixel comes back as R, G, B = 30, 20, 10, the reverse of the bytes stored.
  EXPECT_EQ(PngPixel(dir.File("p.png"), 0, 0), (std::vector<uint8_t>{30, 20, 10}));

  std::vector<uint8_t> raw = {'R', 'A', 'W', 'B', 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0x60, 0xF0, 0xFF, 0xFF};  // rate -4000: 1000/4000
  std::vector<uint8_t> pal(768, 0);
  // Only colour 5 gets a value: 77 in its first byte.
  pal[3 * 5] = 77;
  raw.insert(raw.end(), {0, 0, 0, 0});
  raw.insert(raw.end(), pal.begin(), pal.end());
  // The second frame's pixels use index 5, so --frame 2 must show (77, 0, 0) at x = 2.
  for (uint8_t v : {1, 5}) {
    raw.insert(raw.end(), {1, 0, 0, 0});
    raw.insert(raw.end(), {v, v, v, 0});
  }
  vtest::WriteFile(dir.File("r.raw"), raw);
  ASSERT_EQ(Kepinfo(dir.File("r.raw") + " --frame 2 " + dir.File("r.png"), &out), 0) << out;
  EXPECT_NE(out.find("kind: raw frames"), std::string::npos) << out;
  EXPECT_NE(out.find("size: 3 x 1"), std::string::npos);
  EXPECT_NE(out.find("frames: 2"), std::string::npos);
  EXPECT_NE(out.find("rate: 1/4"), std::string::npos);
  EXPECT_EQ(PngPixel(dir.File("r.png"), 2, 0), (std::vector<uint8_t>{77, 0, 0}));
}

TEST(KepinfoPictures, RlaPanels) {
  vtest::TempDir dir;
  // 2 x 1 picture with a depth channel: 740-byte header, one row offset, the row.
  std::vector<uint8_t> f(740, 0);
  f[11] = 1;                                   // active right = 1
  f[21] = 3, f[23] = 1, f[26] = 0xFF, f[27] = 0xFE;  // 3 colour, 1 matte, revision -2
  f[659] = 8, f[663] = 8;
  // The tool reports the name written here as the auxiliary channel Z.
  std::memcpy(&f[272], "(Z)", 3);
  f.insert(f.end(), {0, 0, 0x02, 0xE8});       // the row starts at 744
  for (uint8_t v : {90, 60, 30, 255}) f.insert(f.end(), {0, 2, 1, v});  // each channel one run of 2
  for (uint8_t v : {0, 0, 0, 0}) f.insert(f.end(), {0, 2, 1, v});      // depth 0.0: white
  vtest::WriteFile(dir.File("a.rla"), f);
  std::string out;
  ASSERT_EQ(Kepinfo(dir.File("a.rla") + " --frame 1 " + dir.File("a.png"), &out), 0) << out;
  EXPECT_NE(out.find("kind: RLA still image"), std::string::npos) << out;
  EXPECT_NE(out.find("size: 6 x 1 (picture 2 x 1, 2 panels"), std::string::npos);
  EXPECT_NE(out.find("auxiliary channels: Z"), std::string::npos);
  // w receives the PNG width. It must be 6 rather than the picture's 2, because the panels widen
  // the output.
  int w = 0;
  EXPECT_EQ(PngPixel(dir.File("a.png"), 1, 0, &w), (std::vector<uint8_t>{90, 60, 30}));
  EXPECT_EQ(w, 6);
  // x = 2 lies past the 2-pixel picture, inside a panel, and must be white.
  EXPECT_EQ(PngPixel(dir.File("a.png"), 2, 0), (std::vector<uint8_t>{255, 255, 255}));
}

}  // namespace
