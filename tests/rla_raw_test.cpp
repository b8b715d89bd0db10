// RLA pictures (colour, matte, auxiliary panels, damaged headers and rows) and raw frame
// files (palettes, frames, rates, damaged files), built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mediautil/animation/raw_frames.h"
#include "mediautil/images/rla.h"
#include "tests/testutil.h"

namespace {

// Writes v big-endian: high byte first, then low byte, so 0x0304 becomes 03 04. Be32 below splits
// its value into two such halves, high half first.
void Be16(std::vector<uint8_t>* b, size_t at, int v) { (*b)[at] = uint8_t(v >> 8), (*b)[at + 1] = uint8_t(v); }
void Be32(std::vector<uint8_t>* b, size_t at, uint32_t v) { Be16(b, at, int(v >> 16)), Be16(b, at + 2, int(v & 0xFFFF)); }

// One run-length record: a repeat run of the first byte when all bytes are equal, else
// literal runs.
void Record(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes) {
  // A repeat run is the count minus one followed by the byte, so {20,20,20} becomes {2, 20}. A
  // literal run is -n as a byte followed by up to 100 bytes, so 3 distinct bytes start with 0xFD.
  std::vector<uint8_t> r;
  if (std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes[0]; })) {
    r = {uint8_t(bytes.size() - 1), bytes[0]};
  } else {
    for (size_t i = 0; i < bytes.size(); i += 100) {
      const size_t n = std::min<size_t>(100, bytes.size() - i);
      r.push_back(uint8_t(-int(n)));
      r.insert(r.end(), bytes.begin() + long(i), bytes.begin() + long(i + n));
    }
  }
  // Each record is prefixed with its length as a big-endian 16-bit word.
  out->push_back(uint8_t(r.size() >> 8)), out->push_back(uint8_t(r.size()));
  out->insert(out->end(), r.begin(), r.end());
}

// Holds the fields of a hand-made RLA picture. Build turns it into a 740-byte header, a row offset
// table and the run-length records of each row.
struct Rla {
  int w = 3, h = 2;
  int bottom = 0, top = 1;  // active window rows
  int revision = -2, colour = 3, colour_bits = 8, matte_bits = 8, matte = 1;
  std::string desc;
  // Per row (file order): red, green, blue, matte, then auxiliary byte planes.
  std::vector<std::vector<std::vector<uint8_t>>> rows;

  // Sets the window from column 0 to w-1 and rows bottom to top, along with the channel counts,
  // revision, bit depths and description at fixed header offsets.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> f(740, 0);
    Be16(&f, 8, 0), Be16(&f, 10, w - 1), Be16(&f, 12, bottom), Be16(&f, 14, top);
    Be16(&f, 20, colour), Be16(&f, 22, matte), Be16(&f, 26, revision);
    Be16(&f, 658, colour_bits), Be16(&f, 662, matte_bits);
    std::memcpy(&f[272], desc.data(), std::min<size_t>(desc.size(), 127));
    // Appends one 4-byte table entry per row. Each entry gets the file size just before that row's
    // records are appended. With two rows the table spans 740..747, so row 0 starts at 748.
    f.resize(740 + 4 * rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      Be32(&f, 740 + 4 * i, uint32_t(f.size()));
      for (const auto& c : rows[i]) Record(&f, c);
    }
    return f;
  }
};

// Byte planes (most significant byte first) of per-pixel floats.
std::vector<uint8_t> FloatPlanes(const std::vector<std::vector<float>>& pixels) {
  // Each pixels[x] holds n floats for pixel x. Plane 4k+b holds byte b (most significant first) of
  // float k for every pixel, w bytes per plane. Two pixels with one float each give 4 planes of 2
  // bytes.
  const size_t w = pixels.size(), n = pixels[0].size();
  std::vector<uint8_t> planes(4 * n * w);
  for (size_t x = 0; x < w; ++x)
    for (size_t k = 0; k < n; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &pixels[x][k], 4);
      for (size_t b = 0; b < 4; ++b) planes[(4 * k + b) * w + x] = uint8_t(bits >> (24 - 8 * b));
    }
  return planes;
}

// Cuts the planes into rows of w bytes, one vector per plane, as Rla::rows expects.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& planes, size_t w) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < planes.size(); i += w) out.emplace_back(planes.begin() + long(i), planes.begin() + long(i + w));
  return out;
}

// Reads pixel x of row y, counted from the top, as a host-order 32-bit word.
uint32_t Pixel(const vell::ImageBuffer* im, int x, int y) {
  uint32_t v;
  std::memcpy(&v, vell::ImageRowTop(im, y) + 4 * x, 4);
  return v;
}

TEST(Rla, ColourMatteAndRowOrder) {
  for (bool bottom_up : {true, false}) {
    Rla r;
    if (!bottom_up) r.bottom = 1, r.top = 0;
    // File row 0 and row 1; with bottom < top file row 0 is the bottom row.
    r.rows = {{{10, 11, 12}, {20, 20, 20}, {30, 31, 32}, {255, 128, 0}},
              {{40, 41, 42}, {50, 51, 52}, {60, 60, 60}, {7, 7, 7}}};
    // In the expected words the matte is the top byte, then red, green and blue. For example, 255,
    // 10, 20, 30 give 0xFF0A141E.
    const auto f = r.Build();
    vell::RlaInfo info;
    std::string error;
    ASSERT_TRUE(vell::RlaReadHeader(f.data(), f.size(), &info, &error)) << error;
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.panels, 1);
    vell::ImageBuffer* im = vell::RlaLoad(f.data(), f.size(), &error);
    ASSERT_NE(im, nullptr) << error;
    ASSERT_EQ(im->bits, 32);
    // With bottom 0 and top 1, file row 0 is the bottom image row, which is row 1 from the top.
    const int first = bottom_up ? 1 : 0;  // where file row 0 lands, counted from the top
    EXPECT_EQ(Pixel(im, 0, first), 0xFF0A141Eu);  // matte, red, green, blue
    EXPECT_EQ(Pixel(im, 2, first), 0x000C1420u);
    EXPECT_EQ(Pixel(im, 1, 1 - first), 0x0729333Cu);
    vell::ImageFree(im);
  }
}

TEST(Rla, AuxiliaryPanels) {
  struct Case { const char* desc; int panels; };
  // The letters in the description decide which planes follow the colour and matte planes. The
  // loaded width is 2 pixels per panel. With E and O present, only the colour panel is shown.
  for (const Case c : {Case{"render (Z)", 3}, Case{"(U)", 2}, Case{"(ZU)", 4}, Case{"(N)", 4}, Case{"(EO)", 1}}) {
    Rla r;
    r.w = 2, r.h = 1, r.top = 0;
    r.desc = c.desc;
    std::vector<std::vector<uint8_t>> row = {{100, 100}, {110, 110}, {120, 120}, {255, 255}};
    const std::string d = c.desc;
    // Appends each w-byte plane as a further channel of the single row.
    auto add = [&](const std::vector<uint8_t>& planes) {
      for (auto& p : Split(planes, 2)) row.push_back(p);
    };
    if (d.find('Z') != std::string::npos) add(FloatPlanes({{0.0f}, {-500.0f}}));
    if (d.find('E') != std::string::npos) add({1, 2});
    if (d.find('O') != std::string::npos) add({1, 2, 3, 4});
    if (d.find('U') != std::string::npos) add(FloatPlanes({{1.0f, 9, 9, 9}, {0.25f, 9, 9, 9}}));  // 4 floats a pixel
    if (d.find('N') != std::string::npos) {
      // Components 0x3FF, 0x200 and 0x004 in bits 20-29, 10-19 and 0-9.
      const uint32_t n = 0x3FFu << 20 | 0x200u << 10 | 0x004u;
      std::vector<uint8_t> planes(8);
      // Both pixels get the same byte in each plane, so the 4 planes are 2 bytes each.
      for (int b = 0; b < 4; ++b) planes[size_t(2 * b)] = planes[size_t(2 * b + 1)] = uint8_t(n >> (24 - 8 * b));
      add(planes);
    }
    r.rows = {row};
    const auto f = r.Build();
    std::string error;
    vell::ImageBuffer* im = vell::RlaLoad(f.data(), f.size(), &error);
    ASSERT_NE(im, nullptr) << c.desc << ": " << error;
    EXPECT_EQ(im->width, 2 * c.panels) << c.desc;
    EXPECT_EQ(Pixel(im, 0, 0), 0xFF646E78u);
    if (d == "render (Z)" || d == "(ZU)") {
      EXPECT_EQ(Pixel(im, 2, 0) & 0xFFFFFF, 0xFFFFFFu);  // depth 0: white
      EXPECT_EQ(Pixel(im, 3, 0) & 0xFF, 128u);          // depth -500: half grey (127.5 -> 128)
    }
    if (d == "(U)" || d == "(ZU)") {
      const int at = d == "(U)" ? 2 : 4;
      EXPECT_EQ(Pixel(im, at, 0) & 0xFF, 255u);
      EXPECT_EQ(Pixel(im, at + 1, 0) & 0xFF, 64u);  // 0.25 * 255 = 63.75
    }
    if (d == "(ZU)") {
      EXPECT_EQ(Pixel(im, 6, 0), 0u);  // the fourth panel stays black
    }
    if (d == "(N)") {
      EXPECT_EQ(Pixel(im, 2, 0) & 0xFF, 0xFFu);
      EXPECT_EQ(Pixel(im, 4, 0) & 0xFF, 0x80u);
      EXPECT_EQ(Pixel(im, 6, 0) & 0xFF, 0x01u);
    }
    vell::ImageFree(im);
  }
}

TEST(Rla, DamagedFilesFail) {
  Rla good;
  good.rows = {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}};
  std::string error;
  // Any load that returns an image counts as a failure of the case named by why.
  auto fails = [&](std::vector<uint8_t> f, const char* why) {
    vell::ImageBuffer* im = vell::RlaLoad(f.data(), f.size(), &error);
    EXPECT_EQ(im, nullptr) << why;
    vell::ImageFree(im);
  };
  // Each case starts from good and changes one header field.
  Rla r = good;
  r.revision = 5;
  fails(r.Build(), "revision");
  r = good, r.colour = 4;
  fails(r.Build(), "colour channels");
  r = good, r.colour_bits = 16;
  fails(r.Build(), "channel bits");
  r = good, r.matte_bits = 1;
  fails(r.Build(), "matte bits");
  r = good, r.w = 5000;
  fails(r.Build(), "window too wide");
  auto f = good.Build();
  // Cutting the file at 742 leaves only half of the first row table entry, which starts at 740.
  fails(std::vector<uint8_t>(f.begin(), f.begin() + 742), "row table cut");
  auto bad = f;
  // The entry at 744 is the second row's offset, and 100 lies inside the 740-byte header.
  Be32(&bad, 744, 100);  // a row inside the header
  fails(bad, "row offset inside the header");
  bad = f;
  Be32(&bad, 744, uint32_t(f.size() + 10));
  fails(bad, "row offset past the end");
  bad = f;
  // Byte 748 is the high byte of row 0's first record length, so the length becomes at least
  // 0x7F00.
  bad[748] = 0x7F;  // the first record claims more bytes than the file holds
  fails(bad, "record too long");
  // Removing three bytes cuts into the last record of the last row.
  fails(std::vector<uint8_t>(f.begin(), f.end() - 3), "last row cut");
  vell::ImageBuffer* im = vell::RlaLoad(f.data(), f.size(), &error);
  EXPECT_NE(im, nullptr) << error;  // the undamaged file loads
  vell::ImageFree(im);
}

// ---- raw frames ----

std::vector<uint8_t> RawFile(uint32_t frames, int w, int h, int32_t rate, const std::vector<std::vector<uint8_t>>& records) {
  // The file is the magic "RAWB", then frames, width, height and rate as little-endian 32-bit
  // words, then the records back to back.
  std::vector<uint8_t> f = {'R', 'A', 'W', 'B'};
  for (uint32_t v : {frames, uint32_t(w), uint32_t(h), uint32_t(rate)})
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
  for (const auto& r : records) f.insert(f.end(), r.begin(), r.end());
  return f;
}

std::vector<uint8_t> Tagged(uint32_t tag, std::vector<uint8_t> body) {
  // Only the low byte of the tag is stored in the 4-byte little-endian tag word.
  std::vector<uint8_t> r = {uint8_t(tag), 0, 0, 0};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(RawFrames, PalettesFramesAndRewind) {
  vtest::TempDir dir;
  const std::string path = dir.File("a.raw");
  std::vector<uint8_t> pal1(768, 3), pal2(768, 9);
  // 5 x 2 frames: rows padded to 8 bytes.
  std::vector<uint8_t> f1(16), f2(16);
  for (int i = 0; i < 16; ++i) f1[size_t(i)] = uint8_t(i), f2[size_t(i)] = uint8_t(100 + i);
  // The records are palette, frame, frame, palette, frame, which makes three frames. The rate word
  // -40 is expected to give 25/1, that is 1000/40.
  vtest::WriteFile(path, RawFile(3, 5, 2, -40, {Tagged(0, pal1), Tagged(1, f1), Tagged(1, f2), Tagged(0, pal2), Tagged(1, f1)}));
  std::string error;
  vell::RawFrames* r = vell::RawFramesOpen(path.c_str(), &error);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_EQ(r->frames, 3u);
  EXPECT_EQ(r->pitch, 8);
  EXPECT_EQ(r->rate_num, 25u);
  EXPECT_EQ(r->rate_den, 1u);
  std::vector<uint8_t> buf(16);
  for (int pass = 0; pass < 2; ++pass) {
    // A return of 2 means a palette record was taken before this frame, and 1 means a plain frame.
    EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 2);  // the first palette (again, after the rewind)
    EXPECT_EQ(buf, f1);
    EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 1);
    EXPECT_EQ(buf, f2);
    EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 2);
    EXPECT_EQ(r->palette[0], 9);
    EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 0);  // the frame count is reached
    vell::RawFramesRewind(r);
  }
  vell::RawFramesClose(r);
}

TEST(RawFrames, RatesAndDamagedFiles) {
  vtest::TempDir dir;
  const std::string path = dir.File("b.raw");
  struct Rate { int32_t word; uint32_t num, den; };
  // A positive word gives 100000/word, reduced: 4000 gives 25/1 and 3337 gives 100000/3337. A
  // negative word gives 1000/|word|, and 0 gives 15/1.
  for (const Rate rate : {Rate{4000, 25, 1}, Rate{3337, 100000, 3337}, Rate{-33, 1000, 33}, Rate{0, 15, 1}}) {
    vtest::WriteFile(path, RawFile(1, 4, 4, rate.word, {}));
    vell::RawFrames* r = vell::RawFramesOpen(path.c_str(), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rate_num, rate.num) << rate.word;
    EXPECT_EQ(r->rate_den, rate.den) << rate.word;
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 0);  // no records
    vell::RawFramesClose(r);
  }
  std::string error;
  // These files fail at open and set error: a header cut after the magic, a zero width, a width of
  // 40000 and a 30000 x 30000 frame.
  for (auto f : {std::vector<uint8_t>{'R', 'A', 'W'}, RawFile(1, 0, 4, 1, {}), RawFile(1, 40000, 4, 1, {}),
                 RawFile(1, 30000, 30000, 1, {})}) {
    vtest::WriteFile(path, f);
    EXPECT_EQ(vell::RawFramesOpen(path.c_str(), &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  // A frame cut short and an unknown tag end the frames.
  vtest::WriteFile(path, RawFile(2, 4, 1, 1, {Tagged(1, {1, 2, 3, 4}), Tagged(7, {}), Tagged(1, {1, 2, 3, 4})}));
  vell::RawFrames* r = vell::RawFramesOpen(path.c_str(), &error);
  ASSERT_NE(r, nullptr);
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 1);
  EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 0);
  vell::RawFramesClose(r);
  // A frame body of 2 bytes is shorter than the 4-byte frame, so no frame is delivered.
  vtest::WriteFile(path, RawFile(2, 4, 1, 1, {Tagged(1, {1, 2})}));
  r = vell::RawFramesOpen(path.c_str(), &error);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vell::RawFramesNext(r, buf.data()), 0);
  vell::RawFramesClose(r);
}

}  // namespace
