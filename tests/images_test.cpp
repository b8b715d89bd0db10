// Still images: pictures that ImageMagick wrote in every format, depth and compression
// load pixel for pixel (JPEG within a stated error), our saved files read back in
// ImageMagick, hand-built files cover what ImageMagick does not write, and damaged files
// fail cleanly. The ImageMagick cases are skipped when it is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mediautil/images/image.h"
#include "tests/testutil.h"

namespace {

using vell::ImageBuffer;

constexpr int kW = 45, kH = 31;  // odd sizes exercise row padding and packed pixels

// The static local runs the `identify` probe once per process; it counts as present only when the
// command exits 0, which happens when grep finds "ImageMagick" in the version text.
bool HaveMagick() {
  static const bool have = vtest::RunCommand("identify -version 2>/dev/null | grep -q ImageMagick") == 0;
  return have;
}

// Source pictures: `colours` distinct colours (2, 16, 200), 0 for full colour, -1 for 256
// greys, -16 for 16 greys.
std::vector<uint8_t> Source(int colours) {
  // The seed depends only on `colours`, so every call for the same kind returns the same pixels;
  // the tests rely on this when they call Source again to get the reference for a file made
  // earlier.
  std::mt19937 rng(uint32_t(colours + 100));
  // A random 256-entry table of R, G, B triples; only the first `colours` entries are ever picked.
  std::vector<uint8_t> table(3 * 256);
  for (auto& c : table) c = uint8_t(rng());
  // Two-colour pictures are black and white, so bilevel and 1-bit outputs can hold them exactly.
  if (colours == 2) table = {0, 0, 0, 255, 255, 255};
  std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
      if (colours > 0) {
        // Mixes x, y and their product so neighbouring pixels differ; for example x 3, y 4, 16
        // colours gives (1 + 7 + 12) % 16 = 4.
        const int i = (x / 2 + y / 3 * 7 + x * y) % colours;
        std::memcpy(p, &table[3 * size_t(i)], 3);
      } else if (colours == 0) {
        // Red runs 0..255 across, green 0..255 down and blue wraps through uint8_t; at x 44, y 30
        // blue is (74 * 3) = 222.
        p[0] = uint8_t(x * 255 / (kW - 1)), p[1] = uint8_t(y * 255 / (kH - 1)), p[2] = uint8_t((x + y) * 3);
      } else {
        const int levels = colours == -1 ? 256 : -colours;
        // Diagonal grey ramp over `levels` steps; with 16 greys, x 5, y 3 gives (11 % 16) * 255 /
        // 15 = 187, so every level lands on a multiple of 17.
        const int v = ((x + 2 * y) % levels) * 255 / (levels - 1);
        p[0] = p[1] = p[2] = uint8_t(v);
      }
    }
  return rgb;
}

void WritePpm(const std::string& path, const std::vector<uint8_t>& rgb) {
  // Binary PPM header with maximum sample 255; the RGB bytes follow with no row padding.
  const std::string head = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), rgb.begin(), rgb.end());
  vtest::WriteFile(path, bytes);
}

// R, G, B (and A) of top-down pixel (x, y) of a loaded buffer.
void Rgba(const ImageBuffer* im, int x, int y, uint8_t out[4]) {
  // ImageRowTop hides whether the buffer stores rows bottom-up, so y 0 is always the top row here.
  const uint8_t* row = vell::ImageRowTop(im, y);
  if (im->bits == 8) {
    // 8-bit buffers hold palette indices, and the palette stores R, G, B in that order; alpha is
    // reported as opaque.
    std::memcpy(out, im->palette + 3 * row[x], 3);
    out[3] = 255;
  } else {
    const uint8_t* p = row + x * (im->bits / 8);
    // 24- and 32-bit pixels are stored B, G, R (then A), so they are swapped into R, G, B order;
    // only 32-bit buffers carry a real alpha.
    out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = im->bits == 32 ? p[3] : 255;
  }
}

struct Diff {
  int max = 0;
  double mean = 0;
};

// Returns the largest and the mean absolute difference over the R, G and B channels of every
// pixel; alpha is not compared.
Diff Compare(const ImageBuffer* im, const std::vector<uint8_t>& rgb) {
  Diff d;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t c[4];
      Rgba(im, x, y, c);
      for (int k = 0; k < 3; ++k) {
        const int e = std::abs(int(c[k]) - int(rgb[(size_t(y) * kW + x) * 3 + k]));
        d.max = std::max(d.max, e);
        d.mean += e;
      }
    }
  // The mean is taken over 45 * 31 * 3 = 4185 channel values.
  d.mean /= double(kW) * kH * 3;
  return d;
}

struct LoadCase {
  const char* name;
  const char* target;   // ImageMagick output, %s = the path
  const char* options;
  int kind;
  int colours;          // source picture (see Source)
  // A value of 0 or less skips the check, as the pcx16 case does with -1.
  int header_bits;      // what the header reports
  int compression;      // what the header reports
  int bits;             // depth of the loaded buffer
  int max_error;        // largest channel difference allowed
  double mean_error;    // mean channel difference allowed
  // Compared against the alpha of pixel (3, 4); 128 is what the 50% evaluate produces.
  int alpha;            // expected alpha (0 = not checked)
};

// ImageMagick 6 keeps a TGA's rows in stored order and treats the origin corner as
// orientation metadata, so its plain TGA output is upside down for a reader that follows
// the format; the TGA cases flip first (a correct bottom-left file) or ask for a top-left
// origin, and our TGA files are checked in it after -auto-orient.
const LoadCase kLoadCases[] = {
    {"bmp24", "BMP3:%s.bmp", "", vell::kImageBmp, 0, 24, 0, 24, 0, 0, 0},
    {"bmp8", "BMP3:%s.bmp", "-type Palette -compress None", vell::kImageBmp, 200, 8, 0, 8, 0, 0, 0},
    {"bmp8rle", "BMP3:%s.bmp", "-type Palette -compress RLE", vell::kImageBmp, 200, 8, 1, 8, 0, 0, 0},
    {"bmp4", "BMP3:%s.bmp", "-type Palette", vell::kImageBmp, 16, 4, 0, 8, 0, 0, 0},
    {"bmp1", "BMP3:%s.bmp", "-type Palette", vell::kImageBmp, 2, 1, 0, 8, 0, 0, 0},
    {"bmp555", "%s.bmp", "-define bmp:subtype=RGB555", vell::kImageBmp, 0, 16, 3, 24, 10, 8, 0},
    {"bmp565", "%s.bmp", "-define bmp:subtype=RGB565", vell::kImageBmp, 0, 16, 3, 24, 10, 8, 0},
    {"bmp32", "%s.bmp", "-alpha set -channel A -evaluate set 50% +channel", vell::kImageBmp, 0, 32, 3, 32, 0, 0, 128},
    {"tga24", "%s.tga", "-flip", vell::kImageTga, 0, 24, 0, 24, 0, 0, 0},
    {"tga24rle", "%s.tga", "-flip -compress RLE", vell::kImageTga, 0, 24, 1, 24, 0, 0, 0},
    {"tga8", "%s.tga", "-flip -type Palette", vell::kImageTga, 200, 8, 0, 8, 0, 0, 0},
    {"tga8rle", "%s.tga", "-flip -type Palette -compress RLE", vell::kImageTga, 200, 8, 1, 8, 0, 0, 0},
    {"tgagrey", "%s.tga", "-flip -type Grayscale", vell::kImageTga, -1, 8, 0, 8, 0, 0, 0},
    {"tga32", "%s.tga", "-flip -alpha set -channel A -evaluate set 50% +channel", vell::kImageTga, 0, 32, 0, 32, 0, 0, 128},
    {"tgatopleft", "%s.tga", "-orient TopLeft -compress RLE", vell::kImageTga, 0, 24, 1, 24, 0, 0, 0},
    {"pcx8", "%s.pcx", "-type Palette", vell::kImagePcx, 200, 8, 0, 8, 0, 0, 0},
    {"pcx24", "%s.pcx", "-type TrueColor", vell::kImagePcx, 0, 24, 0, 24, 0, 0, 0},
    {"pcx16", "%s.pcx", "-type Palette", vell::kImagePcx, 16, -1, 0, 8, 0, 0, 0},
    {"png24", "PNG24:%s.png", "", vell::kImagePng, 0, 24, 0, 24, 0, 0, 0},
    {"png8", "PNG8:%s.png", "", vell::kImagePng, 200, 8, 0, 8, 0, 0, 0},
    {"pnggrey", "%s.png", "-type Grayscale -depth 8", vell::kImagePng, -1, 8, 0, 8, 0, 0, 0},
    {"pnggrey4", "%s.png", "-type Grayscale -depth 4", vell::kImagePng, -16, 4, 0, 8, 0, 0, 0},
    {"png1", "%s.png", "-type Bilevel", vell::kImagePng, 2, 1, 0, 8, 0, 0, 0},
    {"png32", "PNG32:%s.png", "-alpha set -channel A -evaluate set 50% +channel", vell::kImagePng, 0, 32, 0, 32, 0, 0, 128},
    {"png48", "PNG48:%s.png", "", vell::kImagePng, 0, 48, 0, 24, 0, 0, 0},
    {"pngadam7", "PNG24:%s.png", "-interlace PNG", vell::kImagePng, 0, 24, 0, 24, 0, 0, 0},
    {"jpeg", "%s.jpg", "-quality 95", vell::kImageJpeg, 0, 24, 0, 24, 40, 3.0, 0},
    {"jpegprog", "%s.jpg", "-quality 95 -interlace JPEG", vell::kImageJpeg, 0, 24, 0, 24, 40, 3.0, 0},
    {"jpeggrey", "%s.jpg", "-quality 95 -type Grayscale", vell::kImageJpeg, -1, 8, 0, 8, 40, 3.0, 0},
    {"jpegcmyk", "%s.jpg", "-quality 95 -colorspace CMYK", vell::kImageJpeg, 0, 32, 0, 24, 60, 5.0, 0},
    {"tif24", "%s.tif", "-compress None", vell::kImageTif, 0, 24, 1, 24, 0, 0, 0},
    {"tifpackbits", "%s.tif", "-compress RLE", vell::kImageTif, 0, 24, 32773, 24, 0, 0, 0},
    {"tifzip", "%s.tif", "-compress Zip", vell::kImageTif, 0, 24, 8, 24, 0, 0, 0},
    {"tif8", "%s.tif", "-type Palette -compress None", vell::kImageTif, 200, 8, 1, 8, 0, 0, 0},
    {"tifgrey", "%s.tif", "-type Grayscale -compress Zip", vell::kImageTif, -1, 8, 8, 8, 0, 0, 0},
    {"tif48", "%s.tif", "-depth 16 -compress None", vell::kImageTif, 0, 48, 1, 24, 0, 0, 0},
    {"tifjpeg", "%s.tif", "-compress JPEG -quality 95", vell::kImageTif, 0, 24, 7, 24, 40, 3.0, 0},
    {"gif", "%s.gif", "", vell::kImageGif, 200, 8, 0, 8, 0, 0, 0},
    {"gifinterlaced", "%s.gif", "-interlace GIF", vell::kImageGif, 200, 8, 0, 8, 0, 0, 0},
};

std::string Target(const LoadCase& c, const std::string& base) {
  char buf[512];
  // `c.target` holds a single %s, which is replaced by the base path without an extension.
  std::snprintf(buf, sizeof buf, c.target, base.c_str());
  return buf;
}

std::string StripPrefix(const std::string& target) {
  const size_t colon = target.find(':');
  // Removes a format prefix such as "PNG24:" or "BMP3:" to get the real file name; a colon further
  // in than position 6 is treated as part of the path. For example "PNG24:/t/png24.png" has its
  // colon at 5 and loses the prefix.
  return colon == std::string::npos || colon > 6 ? target : target.substr(colon + 1);
}

// Makes every case's file with one ImageMagick run per source picture.
void MakeCaseFiles(const vtest::TempDir& dir) {
  // One ImageMagick run per source kind writes every case that uses that picture, which keeps the
  // number of process launches at six.
  for (int colours : {0, 2, 16, 200, -1, -16}) {
    const std::string src = dir.File("src" + std::to_string(colours) + ".ppm");
    WritePpm(src, Source(colours));
    // -respect-parentheses keeps each group's options local; in each group +clone copies the
    // source, -write saves it, and +delete drops the copy so the next group starts from the
    // untouched source; `null:` discards the original at the end.
    std::string cmd = "convert -respect-parentheses " + src;
    for (const LoadCase& c : kLoadCases)
      if (c.colours == colours) cmd += " \\( +clone " + std::string(c.options) + " -write " + Target(c, dir.File(c.name)) + " +delete \\)";
    ASSERT_EQ(vtest::RunCommand(cmd + " null: 2>&1"), 0) << cmd;
  }
}

TEST(StillImages, LoadWhatImageMagickWrote) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  vtest::TempDir dir;
  MakeCaseFiles(dir);
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> rgb = Source(c.colours);
    // The loader is given the real file name, without the prefix that told ImageMagick which
    // variant to write.
    const std::string path = StripPrefix(Target(c, dir.File(c.name)));
    const vell::ImageCodec* codec = vell::ImageCodecForPath(path.c_str());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->kind, c.kind);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(vell::ImageReadFile(path.c_str(), &bytes, &error)) << error;
    EXPECT_EQ(vell::ImageCodecForData(bytes.data(), bytes.size()), codec);
    vell::ImageHeader h;
    ASSERT_TRUE(vell::ImageFileHeader(c.kind, path.c_str(), &h, &error)) << error;
    EXPECT_EQ(h.width, kW);
    EXPECT_EQ(h.height, kH);
    if (c.header_bits > 0) {
      EXPECT_EQ(h.bits, c.header_bits);
    }
    // The header's compression field is compared only for BMP, TGA, PCX and TIF; the other formats
    // do not report one in these cases.
    if (c.kind != vell::kImagePng && c.kind != vell::kImageJpeg && c.kind != vell::kImageGif) {
      EXPECT_EQ(h.compression, c.compression);
    }
    ImageBuffer* im = vell::ImageFileLoad(c.kind, path.c_str(), &error);
    ASSERT_NE(im, nullptr) << error;
    EXPECT_EQ(im->bits, c.bits);
    // Loaded rows are padded to 4 bytes; a 24-bit row of 45 pixels is 135 bytes and needs a stride
    // of 136.
    EXPECT_EQ(im->stride % 4, 0);
    const Diff d = Compare(im, rgb);
    EXPECT_LE(d.max, c.max_error);
    EXPECT_LE(d.mean, c.mean_error);
    if (c.alpha) {
      uint8_t px[4];
      Rgba(im, 3, 4, px);
      EXPECT_NEAR(px[3], c.alpha, 1);
    }
    vell::ImageFree(im);
    // The same file cut at several points fails, or loads what is there, without harm (the
    // sanitizer build checks the harm).
    for (size_t cut : {size_t(8), size_t(20), size_t(60), bytes.size() / 2, bytes.size() - 1}) {
      // Skips cuts that are not shorter than the file, so small files are never "cut" to their
      // full length.
      if (cut >= bytes.size()) continue;
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
      vell::ImageFree(codec->load(part.data(), part.size(), &error));
    }
  }
}

TEST(StillImages, FirstFrameOfAnAnimatedGif) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  vtest::TempDir dir;
  // Two frames with different pictures; a maximum difference of 0 against `a` proves the loader
  // returns the first frame.
  const auto a = Source(200), b = Source(16);
  WritePpm(dir.File("a.ppm"), a);
  WritePpm(dir.File("b.ppm"), b);
  ASSERT_EQ(vtest::RunCommand("convert -delay 10 " + dir.File("a.ppm") + " " + dir.File("b.ppm") + " -loop 0 " +
                              dir.File("anim.gif")), 0);
  std::string error;
  ImageBuffer* im = vell::ImageFileLoad(vell::kImageGif, dir.File("anim.gif").c_str(), &error);
  ASSERT_NE(im, nullptr) << error;
  EXPECT_EQ(Compare(im, a).max, 0);
  vell::ImageFree(im);
}

TEST(StillImages, LzwTifIsRefused) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  vtest::TempDir dir;
  WritePpm(dir.File("s.ppm"), Source(0));
  ASSERT_EQ(vtest::RunCommand("convert " + dir.File("s.ppm") + " -compress LZW " + dir.File("l.tif")), 0);
  vell::ImageHeader h;
  std::string error;
  ASSERT_TRUE(vell::ImageFileHeader(vell::kImageTif, dir.File("l.tif").c_str(), &h, &error));
  // The header can still be read, and it reports compression 5, yet loading must fail with an
  // error that names LZW.
  EXPECT_EQ(h.compression, 5);
  EXPECT_EQ(vell::ImageFileLoad(vell::kImageTif, dir.File("l.tif").c_str(), &error), nullptr);
  EXPECT_NE(error.find("LZW"), std::string::npos);
}

// An 8-bit or 24-bit buffer holding a source picture.
ImageBuffer* Buffer(const std::vector<uint8_t>& rgb, int bits) {
  ImageBuffer* im = vell::ImageAlloc(kW, kH, bits);
  std::vector<uint32_t> colours;
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = vell::ImageRowTop(im, y);
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
      if (bits == 24) {
        row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
        continue;
      }
      const uint32_t c = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      // Linear search in the palette built so far; the sources used for 8-bit buffers have at most
      // 256 colours, so `i` fits in a byte.
      size_t i = std::find(colours.begin(), colours.end(), c) - colours.begin();
      if (i == colours.size()) {
        colours.push_back(c);
        std::memcpy(im->palette + 3 * i, p, 3);
      }
      row[x] = uint8_t(i);
    }
  }
  // For 24-bit buffers no colours are collected, so `colors` ends up 0.
  im->colors = int(colours.size());
  return im;
}

TEST(StillImages, SavedFilesReadBackInImageMagickAndOurs) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  // `magick_type` is matched against ImageMagick's %r class text, so the test checks that palette
  // files stay palette files.
  struct SaveCase { int kind; int bits; bool compress; int quality; const char* ext; const char* magick_type; };
  const SaveCase cases[] = {
      {vell::kImageBmp, 8, false, 0, "bmp", "PseudoClass"},  {vell::kImageBmp, 24, false, 0, "bmp", "DirectClass"},
      {vell::kImageTga, 8, false, 0, "tga", "PseudoClass"},  {vell::kImageTga, 8, true, 0, "tga", "PseudoClass"},
      {vell::kImageTga, 24, false, 0, "tga", "DirectClass"}, {vell::kImageTga, 24, true, 0, "tga", "DirectClass"},
      {vell::kImagePcx, 8, false, 0, "pcx", "PseudoClass"},  {vell::kImagePcx, 24, false, 0, "pcx", "DirectClass"},
      {vell::kImagePng, 8, false, 0, "png", "PseudoClass"},  {vell::kImagePng, 24, false, 0, "png", "DirectClass"},
      {vell::kImageTif, 8, false, 0, "tif", "PseudoClass"},  {vell::kImageTif, 24, true, 0, "tif", "DirectClass"},
      {vell::kImageTif, 24, false, 0, "tif", "DirectClass"}, {vell::kImageGif, 8, false, 0, "gif", "PseudoClass"},
      {vell::kImageJpeg, 24, false, 90, "jpg", "DirectClass"}, {vell::kImageJpeg, 8, false, 100, "jpg", "DirectClass"},
  };
  vtest::TempDir dir;
  for (const SaveCase& c : cases) {
    // Names such as out24c.tga keep the compressed and uncompressed files of one kind apart.
    const std::string path = dir.File("out" + std::to_string(c.bits) + (c.compress ? "c." : ".") + c.ext);
    SCOPED_TRACE(path);
    // 8-bit buffers hold 200 colours (JPEG: 256 greys), 24-bit ones a smooth picture.
    const bool lossy = c.kind == vell::kImageJpeg;
    // 24-bit buffers use the smooth picture, 8-bit JPEG uses 256 greys and other 8-bit buffers use
    // 200 colours.
    const std::vector<uint8_t> rgb = Source(c.bits == 24 ? 0 : lossy ? -1 : 200);
    WritePpm(dir.File("src.ppm"), rgb);
    ImageBuffer* im = Buffer(rgb, c.bits);
    ASSERT_NE(im, nullptr);
    vell::ImageSaveOptions o;
    o.compress = c.compress;
    o.quality = c.quality;
    std::string error;
    ASSERT_TRUE(vell::ImageFileSave(c.kind, path.c_str(), *im, o, &error)) << error;
    vell::ImageFree(im);
    std::string out;
    const std::string upright = dir.File("upright.ppm");
    // Prints width, height and class, then writes an upright PPM; -auto-orient applies the TGA
    // origin, as the note above the load cases explains.
    ASSERT_EQ(vtest::RunCommand("convert " + path + " -print '%w %h %r\\n' -auto-orient " + upright + " 2>&1", &out), 0)
        << out;
    // rfind with position 0 checks that the output starts with "45 31 ".
    EXPECT_EQ(out.rfind(std::to_string(kW) + " " + std::to_string(kH) + " ", 0), 0u) << out;
    if (!lossy) {
      EXPECT_NE(out.find(c.magick_type), std::string::npos) << out;
    }
    // AE prints the number of differing pixels, which must be "0"; for JPEG, PSNR in decibels must
    // reach 35.
    vtest::RunCommand("compare -metric " + std::string(lossy ? "PSNR " : "AE ") + upright + " " + dir.File("src.ppm") +
                          " null: 2>&1",
                      &out);
    if (lossy) {
      EXPECT_GE(std::atof(out.c_str()), 35.0) << out;
    } else {
      EXPECT_EQ(out, "0") << out;
    }
    ImageBuffer* back = vell::ImageFileLoad(c.kind, path.c_str(), &error);
    ASSERT_NE(back, nullptr) << error;
    const Diff d = Compare(back, rgb);
    // Our own loader must match lossless files exactly and stay within 24 per channel and 2.0 on
    // average for JPEG.
    EXPECT_LE(d.max, lossy ? 24 : 0);
    EXPECT_LE(d.mean, lossy ? 2.0 : 0.0);
    vell::ImageFree(back);
  }
  const auto rgb = Source(0);
  // GIF takes 8-bit pictures only.
  ImageBuffer* im = Buffer(rgb, 24);
  std::string error;
  // The 24-bit buffer must be refused by the GIF saver, with default save options.
  EXPECT_FALSE(vell::ImageFileSave(vell::kImageGif, dir.File("x.gif").c_str(), *im, {}, &error));
  vell::ImageFree(im);
}

// ---- hand-built files for what ImageMagick does not write ----

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  // Truncates each int to a byte, so character literals and hex values can be mixed in one list.
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

// Appends the low `n` bytes of `v` in little-endian order, as BMP, TGA and PCX headers store them.
void Le(std::vector<uint8_t>* b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// Writes each palette index modulo 10 as a digit, top row first, each row ended by '|'; indices
// are readable only below 10.
std::string Rows(const ImageBuffer* im) {
  std::string s;
  for (int y = 0; y < im->height; ++y) {
    for (int x = 0; x < im->width; ++x) s += char('0' + vell::ImageRowTop(im, y)[x] % 10);
    s += '|';
  }
  return s;
}

TEST(StillImages, BmpRle4WithDeltaAndAbsoluteRuns) {
  // 6 x 3, 4-bit, RLE4 (compression 2); rows bottom-up.
  std::vector<uint8_t> f = Bytes({'B', 'M'});
  // File header: size and reserved fields 0, then a pixel offset of 118, which is the 14-byte file
  // header, the 40-byte info header and 16 palette entries of 4 bytes.
  Le(&f, 0, 4), Le(&f, 0, 4), Le(&f, 14 + 40 + 64, 4);
  // Info header: width 6, height 3 (positive, so rows are bottom-up), 1 plane, 4 bits, compression
  // 2 and an image size of 0.
  Le(&f, 40, 4), Le(&f, 6, 4), Le(&f, 3, 4), Le(&f, 1, 2), Le(&f, 4, 2), Le(&f, 2, 4), Le(&f, 0, 4);
  Le(&f, 0, 4), Le(&f, 0, 4), Le(&f, 16, 4), Le(&f, 0, 4);
  // Entry i stores i * 0x11 in its blue, green and red bytes plus a zero byte, so entry 5 is 0x55
  // in every channel.
  for (int i = 0; i < 16; ++i) Le(&f, uint32_t(i * 0x111111), 4);
  const auto rle = Bytes({6, 0x12,           // bottom row: 1 2 1 2 1 2
                          0, 0,              // end of line
                          0, 2, 2, 1,        // delta: 2 right, 1 up (to the top row)
                          0, 3, 0x34, 0x50,  // absolute: 3 4 5 (padded to a word)
                          0, 1});            // end of bitmap
  f.insert(f.end(), rle.begin(), rle.end());
  std::string error;
  ImageBuffer* im = vell::kBmpCodec.load(f.data(), f.size(), &error);
  ASSERT_NE(im, nullptr) << error;
  // Pixels skipped by the delta, and the whole middle row, stay index 0; the top row gets 3 4 5
  // from column 2 onward.
  EXPECT_EQ(Rows(im), "003450|000000|121212|");
  EXPECT_EQ(im->palette[3 * 5], 0x55);
  vell::ImageFree(im);
}

TEST(StillImages, Tga16BitTopLeftRunLength) {
  // 3 x 2 true-colour 16-bit, RLE (type 10), origin top-left (descriptor bit 5).
  std::vector<uint8_t> f = Bytes({0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 16, 0x20});
  // Packet header 0x82 has its high bit set, so it is a run of (2 + 1) = 3 copies of the following
  // pixel; 0x7C00 sets only the top 5-bit field.
  Le(&f, 0x82, 1), Le(&f, 0x7C00, 2);          // 3 x red
  // Header 0x01 has its high bit clear, so two raw pixels follow.
  Le(&f, 0x01, 1), Le(&f, 0x03E0, 2), Le(&f, 0x001F, 2);  // green, blue
  Le(&f, 0x80, 1), Le(&f, 0x7FFF, 2);          // white
  std::string error;
  ImageBuffer* im = vell::kTgaCodec.load(f.data(), f.size(), &error);
  ASSERT_NE(im, nullptr) << error;
  // 16-bit input is widened to a 24-bit buffer, so a full 5-bit field must come out as 255.
  ASSERT_EQ(im->bits, 24);
  auto px = [&](int x, int y) {
    const uint8_t* p = vell::ImageRowTop(im, y) + 3 * x;
    // Builds 0xRRGGBB from the B, G, R bytes.
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(px(0, 0), 0xFF0000u);
  EXPECT_EQ(px(2, 0), 0xFF0000u);
  EXPECT_EQ(px(0, 1), 0x00FF00u);
  EXPECT_EQ(px(1, 1), 0x0000FFu);
  EXPECT_EQ(px(2, 1), 0xFFFFFFu);
  vell::ImageFree(im);
  // Removing 2 bytes leaves the last run packet without its pixel value, so loading must fail.
  f.resize(f.size() - 2);  // the last run cut short
  EXPECT_EQ(vell::kTgaCodec.load(f.data(), f.size(), &error), nullptr);
}

TEST(StillImages, PcxFourBitPlanes) {
  // 8 x 1, 1 bit x 4 planes (16 colours from the header palette), uncompressed lines.
  std::vector<uint8_t> f(128, 0);
  // Header fields: 0x0A marker, version 5, encoding 1, 1 bit per plane, x maximum 7 (8 pixels
  // wide), y maximum 0, 4 planes and 2 bytes per plane line.
  f[0] = 0x0A, f[1] = 5, f[2] = 1, f[3] = 1, f[8] = 7, f[10] = 0, f[65] = 4, f[66] = 2;  // 2 bytes per plane line
  // The 16-entry header palette starts at byte 16; entry i has red i * 16, so entry 9 is 0x90, as
  // checked below.
  for (int i = 0; i < 16; ++i) f[size_t(16 + 3 * i)] = uint8_t(i * 16);
  // Pixel x has colour index x + 8 * (x & 1): planes are bit 0..3 of the index.
  const auto planes = Bytes({0x55, 0, 0x33, 0, 0x0F, 0, 0xAA, 0});
  for (uint8_t b : planes) {
    // A byte of 0xC0 or above would be read as a run count, so it needs a 0xC1 prefix, a run of
    // one; none of these bytes needs it.
    if (b >= 0xC0) f.push_back(0xC1);
    f.push_back(b);
  }
  std::string error;
  ImageBuffer* im = vell::kPcxCodec.load(f.data(), f.size(), &error);
  ASSERT_NE(im, nullptr) << error;
  const uint8_t* row = vell::ImageRowTop(im, 0);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(row[x], x + ((x & 1) ? 0 : 8)) << x;
  EXPECT_EQ(im->palette[3 * 9], 0x90);
  vell::ImageFree(im);
}

TEST(StillImages, DamagedAndHostileFilesFail) {
  std::string error;
  // Huge sizes are refused before any allocation.
  std::vector<uint8_t> bmp = Bytes({'B', 'M'});
  Le(&bmp, 0, 4), Le(&bmp, 0, 4), Le(&bmp, 54, 4);
  // A 100000 x 100000 picture at 24 bits would need about 30 GB, so the error must say "too
  // large".
  Le(&bmp, 40, 4), Le(&bmp, 100000, 4), Le(&bmp, 100000, 4), Le(&bmp, 1, 2), Le(&bmp, 24, 2);
  // Zero padding to 64 bytes so the rest of the 40-byte info header can be read.
  bmp.resize(64, 0);
  EXPECT_EQ(vell::kBmpCodec.load(bmp.data(), bmp.size(), &error), nullptr);
  EXPECT_NE(error.find("too large"), std::string::npos);
  // Type 2 header for 65535 x 65535 pixels at 24 bits with no pixel data.
  std::vector<uint8_t> tga = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 24, 0});
  EXPECT_EQ(vell::kTgaCodec.load(tga.data(), tga.size(), &error), nullptr);
  tga[12] = tga[13] = tga[14] = 0x10, tga[15] = 0, tga[2] = 10;  // RLE: 4112 x 16 from 0 bytes
  EXPECT_EQ(vell::kTgaCodec.load(tga.data(), tga.size(), &error), nullptr);
  // Every codec must refuse empty input, and must refuse a 2-byte buffer as a header.
  for (const vell::ImageCodec* c : {&vell::kBmpCodec, &vell::kPcxCodec, &vell::kPngCodec, &vell::kTgaCodec,
                                    &vell::kTifCodec, &vell::kGifCodec, &vell::kJpegCodec}) {
    EXPECT_EQ(c->load(nullptr, 0, &error), nullptr) << c->name;
    vell::ImageHeader h;
    EXPECT_FALSE(c->header(reinterpret_cast<const uint8_t*>("xx"), 2, &h, &error)) << c->name;
  }
}

}  // namespace
