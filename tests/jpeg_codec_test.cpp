// The JPEG layer (movie frames and still images): round trips, Motion-JPEG frames without
// Huffman tables, interlaced frames of two fields, damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mediautil/images/jpeg.h"
#include "tests/container_util.h"

namespace {

using namespace vell;

// A w x h picture of smooth gradients, B, G, R (and 255) per pixel.
std::vector<uint8_t> Gradient(int w, int h, int bytes, int shift = 0) {
  std::vector<uint8_t> p(size_t(w) * h * bytes);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = &p[(size_t(y) * w + x) * bytes];
      d[0] = uint8_t(x * 4 + shift), d[1] = uint8_t(y * 4), d[2] = uint8_t(128 + (x - y) * 2);
      if (bytes == 4) d[3] = 255;
    }
  return p;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& picture, int w, int h, int bytes, int quality = 90) {
  KepArray<uint8_t> out;
  char error[200] = "";
  EXPECT_TRUE(JpegEncode(picture.data(), ptrdiff_t(w) * bytes, w, h, bytes, nullptr, quality, &out, error, sizeof error)) << error;
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

bool Decode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* picture, int w, int h, int bytes,
            std::string* why = nullptr) {
  picture->assign(size_t(w) * h * bytes, 77);
  char error[200] = "";
  const bool ok = JpegDecode(jpeg.data(), jpeg.size(), {picture->data(), ptrdiff_t(w) * bytes, w, h, bytes}, error,
                             sizeof error);
  if (why) *why = error;
  return ok;
}

TEST(JpegCodec, RoundTripsInBothDepths) {
  for (int bytes : {3, 4}) {
    SCOPED_TRACE(bytes);
    const std::vector<uint8_t> in = Gradient(48, 32, bytes);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Decode(Encode(in, 48, 32, bytes), &out, 48, 32, bytes));
    EXPECT_GE(ctest::Psnr(in, out), 38.0);
    if (bytes == 4) {
      for (size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 255);
    }
  }
  // A picture larger than the target fills it; a smaller one leaves the rest black.
  const std::vector<uint8_t> jpeg = Encode(Gradient(48, 32, 3), 48, 32, 3);
  std::vector<uint8_t> small, large;
  ASSERT_TRUE(Decode(jpeg, &small, 16, 16, 3));
  ASSERT_TRUE(Decode(jpeg, &large, 64, 40, 3));
  EXPECT_EQ(std::vector<uint8_t>(large.begin() + 48 * 3, large.begin() + 64 * 3), std::vector<uint8_t>(16 * 3, 0));
  EXPECT_EQ(std::vector<uint8_t>(large.end() - 64 * 3, large.end()), std::vector<uint8_t>(64 * 3, 0));
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 16 * 3),
            std::vector<uint8_t>(large.begin(), large.begin() + 16 * 3));
}

TEST(JpegCodec, FramesWithoutHuffmanTablesUseTheStandardOnes) {
  // Motion-JPEG frames often leave out their Huffman tables; ours uses the standard ones,
  // so taking the DHT segments out must not change the picture.
  const std::vector<uint8_t> jpeg = Encode(Gradient(32, 24, 3, 9), 32, 24, 3);
  std::vector<uint8_t> bare;
  size_t removed = 0;
  for (size_t i = 0; i < jpeg.size();) {
    if (i + 4 < jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4) {
      const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
      i += 2 + length;
      ++removed;
      continue;
    }
    bare.push_back(jpeg[i++]);
  }
  ASSERT_GT(removed, 0u);
  std::vector<uint8_t> with, without;
  ASSERT_TRUE(Decode(jpeg, &with, 32, 24, 3));
  ASSERT_TRUE(Decode(bare, &without, 32, 24, 3));
  EXPECT_EQ(with, without);
}

TEST(JpegCodec, TwoFieldsAreWoven) {
  const std::vector<uint8_t> top = Gradient(32, 12, 3, 0), bottom = Gradient(32, 12, 3, 100);
  std::vector<uint8_t> frame = Encode(top, 32, 12, 3), second = Encode(bottom, 32, 12, 3);
  frame.insert(frame.end(), second.begin(), second.end());
  std::vector<uint8_t> woven, field1, field2;
  ASSERT_TRUE(Decode(frame, &woven, 32, 24, 3));
  ASSERT_TRUE(Decode(Encode(top, 32, 12, 3), &field1, 32, 12, 3));
  ASSERT_TRUE(Decode(second, &field2, 32, 12, 3));
  for (int y = 0; y < 24; ++y) {
    const std::vector<uint8_t>& field = y % 2 ? field2 : field1;
    ASSERT_EQ(0, std::memcmp(&woven[size_t(y) * 96], &field[size_t(y / 2) * 96], 96)) << y;
  }
}

TEST(JpegCodec, DamagedDataFailsWithAText) {
  const std::vector<uint8_t> jpeg = Encode(Gradient(32, 24, 3), 32, 24, 3);
  std::vector<uint8_t> out;
  std::string why;
  EXPECT_FALSE(Decode({}, &out, 32, 24, 3, &why));
  EXPECT_FALSE(why.empty());
  std::vector<uint8_t> garbage = jpeg;
  garbage[0] = 0x12;
  EXPECT_FALSE(Decode(garbage, &out, 32, 24, 3, &why));
  EXPECT_FALSE(why.empty());
  // A picture cut short decodes what is there (the library fills the rest).
  for (size_t cut : {size_t(2), size_t(100), jpeg.size() / 2, jpeg.size() - 2}) {
    std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + long(cut));
    Decode(part, &out, 32, 24, 3);  // either result; never outside the buffers
  }
  // A header claiming a huge picture is refused before anything is allocated for it.
  std::vector<uint8_t> huge = jpeg;
  for (size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0x4E, huge[i + 6] = huge[i + 8] = 0x20;  // 20000 x 20000
      break;
    }
  EXPECT_FALSE(Decode(huge, &out, 32, 24, 3, &why));
  EXPECT_NE(why.find("too large"), std::string::npos) << why;
}

// A movie frame whose header claims a picture far larger than the frame is damage (as for
// PNG frames): a few bytes must not make the decoder work through (or, for a progressive
// picture, allocate) tens of megapixels that would mostly be cut away. A picture up to about
// twice the frame's size still fills the frame.
TEST(JpegCodec, PicturesFarLargerThanTheFrameAreRefused) {
  const std::vector<uint8_t> jpeg = Encode(Gradient(32, 24, 3), 32, 24, 3);
  std::vector<uint8_t> out;
  std::string why;
  for (auto [w, h] : {std::pair{8192, 24}, {32, 8192}, {8192, 8192}}) {
    std::vector<uint8_t> claimed = jpeg;
    for (size_t i = 0; i + 8 < claimed.size(); ++i)
      if (claimed[i] == 0xFF && claimed[i + 1] == 0xC0) {
        claimed[i + 5] = uint8_t(h >> 8), claimed[i + 6] = uint8_t(h), claimed[i + 7] = uint8_t(w >> 8),
                    claimed[i + 8] = uint8_t(w);
        break;
      }
    EXPECT_FALSE(Decode(claimed, &out, 32, 24, 3, &why)) << w << "x" << h;
    EXPECT_NE(why.find("larger"), std::string::npos) << why;
  }
  ASSERT_TRUE(Decode(jpeg, &out, 16, 12, 3, &why)) << why;  // twice the frame: the overlap
}

}  // namespace
