// The built-in closing picture: a one-frame Vell file of the right size that the decoder
// opens from memory, and whose decoded picture is the one the generator drew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "decoder/video_handle.h"
#include "player/closing_picture.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

TEST(ClosingPicture, OpensFromMemoryAndDecodesToTheDrawnPicture) {
  DecoderHandle* h = DecoderOpenMemory(kClosingPicture, kClosingPictureSize, OPEN_MEMORY);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  EXPECT_EQ(h->width, kClosingPictureWidth);
  EXPECT_EQ(h->height, kClosingPictureHeight);
  EXPECT_EQ(h->frame_count, 1u);
  EXPECT_EQ(h->track_count, 0u);
  EXPECT_EQ(DecodeHandleVideo(h), 0u);

  // The generator's picture (4:4:4) against the decoded luma.
  std::vector<uint8_t> y4m = vtest::ReadFile(std::string(VELL_BINARY_DIR) + "/player/closing_picture.y4m");
  const std::string frame_tag = "FRAME\n";
  auto at = std::search(y4m.begin(), y4m.end(), frame_tag.begin(), frame_tag.end());
  ASSERT_NE(at, y4m.end());
  const uint8_t* drawn = &*at + frame_tag.size();
  ASSERT_GE(size_t(y4m.end() - (at + frame_tag.size())), size_t(kClosingPictureWidth) * kClosingPictureHeight * 3);
  const uint8_t* luma = h->yuv_planes[h->plane_set];
  double squared = 0;
  for (uint32_t y = 0; y < kClosingPictureHeight; ++y)
    for (uint32_t x = 0; x < kClosingPictureWidth; ++x) {
      double d = double(luma[y * h->luma_pitch + x]) - drawn[y * kClosingPictureWidth + x];
      squared += d * d;
    }
  double mse = squared / (kClosingPictureWidth * kClosingPictureHeight);
  double psnr = 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
  EXPECT_GT(psnr, 34.0);
  DecoderClose(h);
}

}  // namespace
