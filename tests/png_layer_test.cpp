// The PNG layer (still images and movie frames): every target depth, targets larger and
// smaller than the picture, interlaced pictures through both row paths, and the refusals.
#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <vector>

#include "mediautil/images/png.h"

namespace {

using vell::PixelTarget;

// A test picture for Encode: rows holds h rows of equal length, which Encode divides out to find
// each row's stride.
struct Picture {
  int w, h;
  int type;                    // PNG_COLOR_TYPE_*
  std::vector<uint8_t> rows;   // top row first, 8-bit samples of the type
  std::vector<png_color> palette;
};

// libpng's write callback: png_set_write_fn stored the output vector as the io pointer, and each
// chunk of encoded bytes is appended to it.
void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

std::vector<uint8_t> Encode(const Picture& p, bool interlaced) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to here; the test then fails and gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not write the test picture";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_IHDR(png, info, png_uint_32(p.w), png_uint_32(p.h), 8, p.type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!p.palette.empty()) png_set_PLTE(png, info, p.palette.data(), int(p.palette.size()));
  png_write_info(png, info);
  // png_set_interlace_handling returns 7 passes for Adam7 and 1 otherwise. libpng expects every
  // row once per pass and takes from each only that pass's pixels.
  const int passes = png_set_interlace_handling(png);
  const size_t stride = p.rows.size() / size_t(p.h);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < p.h; ++y) png_write_row(png, const_cast<png_bytep>(p.rows.data() + stride * size_t(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A 13 x 9 colour picture: R = 16x + 1, G = 20y + 2, B = x + y.
Picture Colour() {
  // Worked pixel: (12, 8) has R 193, G 162 and B 20, so no sample passes 255 and none wraps.
  Picture p{13, 9, PNG_COLOR_TYPE_RGB, {}, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) p.rows.insert(p.rows.end(), {uint8_t(16 * x + 1), uint8_t(20 * y + 2), uint8_t(x + y)});
  return p;
}

// The B, G, R pixel (x, y) of Colour().
std::vector<uint8_t> Bgr(int x, int y) { return {uint8_t(x + y), uint8_t(20 * y + 2), uint8_t(16 * x + 1)}; }

// Every byte starts at 0x77, so a pixel the decoder failed to write stands out. Get passes w x
// bytes as the row stride.
struct Target {
  int w, h, bytes;
  std::vector<uint8_t> pixels;
  Target(int w_, int h_, int bytes_) : w(w_), h(h_), bytes(bytes_), pixels(size_t(w_) * h_ * bytes_, 0x77) {}
  PixelTarget Get() { return {pixels.data(), ptrdiff_t(w) * bytes, w, h, bytes}; }
  std::vector<uint8_t> At(int x, int y) const {
    const uint8_t* p = &pixels[(size_t(y) * w + x) * bytes];
    return std::vector<uint8_t>(p, p + bytes);
  }
};

TEST(PngLayer, ColourIntoTargetsOfEverySizeAndDepth) {
  const Picture picture = Colour();
  for (bool interlaced : {false, true}) {
    const std::vector<uint8_t> png = Encode(picture, interlaced);
    vell::PngInfo info;
    char error[200] = "";
    ASSERT_TRUE(vell::PngReadInfo(png.data(), png.size(), &info, error, sizeof error)) << error;
    EXPECT_EQ(info.width, 13);
    EXPECT_EQ(info.height, 9);
    EXPECT_EQ(info.bits, 24);
    EXPECT_FALSE(info.indexed);
    EXPECT_FALSE(info.alpha);
    // The picture's own size (decoded in place), a smaller target (the overlap) and a
    // larger one (the rest black), in 3 and 4 bytes a pixel.
    for (auto [w, h] : {std::pair{13, 9}, {6, 4}, {20, 11}}) {
      for (int bytes : {3, 4}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(bytes) +
                     (interlaced ? " interlaced" : ""));
        Target t(w, h, bytes);
        ASSERT_TRUE(vell::PngDecode(png.data(), png.size(), t.Get(), error, sizeof error)) << error;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // Outside the 13 x 9 picture the target must be black, not the 0x77 fill; four-byte
            // targets also expect 255 in the fourth byte.
            std::vector<uint8_t> want = x < 13 && y < 9 ? Bgr(x, y) : std::vector<uint8_t>{0, 0, 0};
            if (bytes == 4) want.push_back(255);
            ASSERT_EQ(t.At(x, y), want) << x << "," << y;
          }
      }
    }
    // A colour picture has no palette form.
    Target grey(13, 9, 1);
    // A one-byte target asks for palette indices, which an RGB picture cannot give, so decoding
    // fails with an error naming the palette.
    EXPECT_FALSE(vell::PngDecode(png.data(), png.size(), grey.Get(), error, sizeof error));
    EXPECT_NE(std::string(error).find("palette"), std::string::npos) << error;
  }
  // A picture far larger than its frame is taken for damage.
  Picture wide{64, 2, PNG_COLOR_TYPE_RGB, std::vector<uint8_t>(64 * 2 * 3, 9), {}};
  const std::vector<uint8_t> png = Encode(wide, false);
  // Decoding 64 columns into an 8-column target, eight times wider, must be refused, whereas the 6
  // x 4 target above took the 13 x 9 picture's overlap.
  Target small(8, 2, 3);
  char error[200] = "";
  EXPECT_FALSE(vell::PngDecode(png.data(), png.size(), small.Get(), error, sizeof error));
  EXPECT_NE(std::string(error).find("larger"), std::string::npos) << error;
}

TEST(PngLayer, PalettePicturesAsIndicesOrColour) {
  Picture p{5, 3, PNG_COLOR_TYPE_PALETTE, {}, {}};
  // Palette entry i is (30i, 200 - i, i) and pixel n uses index n mod 7, so entry 4 is (120, 196,
  // 4).
  for (int i = 0; i < 7; ++i) p.palette.push_back(png_color{uint8_t(30 * i), uint8_t(200 - i), uint8_t(i)});
  for (int i = 0; i < 15; ++i) p.rows.push_back(uint8_t(i % 7));
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    const std::vector<uint8_t> png = Encode(p, interlaced);
    char error[200] = "";
    Target indices(5, 3, 1);
    uint8_t palette[768] = {};
    int colors = 0;
    // With a palette buffer and colour count supplied, a one-byte target receives the raw indices,
    // and the palette comes back as three bytes an entry, red first.
    ASSERT_TRUE(vell::PngDecode(png.data(), png.size(), indices.Get(), error, sizeof error, palette, &colors)) << error;
    EXPECT_EQ(colors, 7);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(indices.pixels[size_t(i)], i % 7) << i;
    EXPECT_EQ(palette[3 * 4], 120);
    EXPECT_EQ(palette[3 * 4 + 1], 196);
    Target colour(5, 3, 4);
    ASSERT_TRUE(vell::PngDecode(png.data(), png.size(), colour.Get(), error, sizeof error)) << error;
    // Pixel (4, 0) has index 4, so the colour target shows that entry in blue, green, red order
    // with 255 after.
    EXPECT_EQ(colour.At(4, 0), (std::vector<uint8_t>{4, 196, 120, 255}));
  }
}

TEST(PngLayer, DamagedPicturesFailWithAText) {
  const std::vector<uint8_t> png = Encode(Colour(), false);
  char error[200];
  Target t(13, 9, 3);
  // The cuts fall at nothing, inside the 8-byte signature, inside the 25-byte header chunk that
  // follows it, and halfway through the data.
  for (size_t cut : {size_t(0), size_t(7), size_t(30), png.size() / 2}) {
    // Clearing the first byte before each cut shows that every failure writes its own message.
    error[0] = 0;
    EXPECT_FALSE(vell::PngDecode(png.data(), cut, t.Get(), error, sizeof error)) << cut;
    EXPECT_NE(error[0], 0) << cut;
  }
}

}  // namespace
