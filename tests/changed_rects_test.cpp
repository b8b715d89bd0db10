// Changed-area rectangles: from decoded frames, from chosen maps (trim, split, the limit of
// eight, order, scaling and clipping), and a property check over random maps.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoder/playback.h"
#include "tests/playback_fixture.h"

namespace {

using namespace vell;
using Mbs = std::vector<std::pair<uint32_t, uint32_t>>;

// A file of width x height whose frame 1 fills everything and whose later frames change
// the listed macroblocks.
std::vector<uint8_t> Frames(uint32_t width, uint32_t height, const std::vector<Mbs>& changes,
                            uint32_t video_flags = 0) {
  vtest::VellFileSpec spec;
  spec.width = width;
  spec.height = height;
  spec.video_flags = video_flags;
  spec.frames.push_back({vtest::FillVideo(width, height, 90), true});
  for (const Mbs& m : changes) spec.frames.push_back({vtest::ChangedVideo(width, height, m, 30), false});
  return vtest::BuildVell(spec);
}

std::vector<ChangedRect> Rects(DecoderHandle* h, uint32_t flags = 0) {
  const int n = GetChangedRects(h, flags);
  return std::vector<ChangedRect>(h->rects, h->rects + std::max(n, 0));
}

std::string Text(const std::vector<ChangedRect>& rects) {
  std::string s;
  for (const ChangedRect& r : rects)
    s += "(" + std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height) + ")";
  return s;
}

// Decodes the next frame and copies it (32-bit) so that the rectangles are those of a blit.
void Show(DecoderHandle* h, std::vector<uint8_t>& screen) {
  if (h->frames_decoded) NextFrame(h);
  ASSERT_EQ(DecodeFrame(h), 0);
  ASSERT_EQ(CopyFrame(h, screen.data(), int32_t(h->width * 4), int32_t(h->height), 0, 0, 3), 0);
}

TEST(ChangedRects, FromDecodedFrames) {
  // 256 x 128: 16 x 8 macroblocks.
  const std::vector<uint8_t> image = Frames(256, 128, {{}, {{5, 3}}, {{0, 0}, {15, 7}}, {{3, 2}}});
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> screen(256 * 128 * 4);
  Show(h, screen);
  EXPECT_EQ(Text(Rects(h)), "(0,0 256x128)");  // the key frame changes everything
  Show(h, screen);
  EXPECT_EQ(Text(Rects(h)), "");  // skips only
  Show(h, screen);
  EXPECT_EQ(Text(Rects(h)), "(80,48 16x16)");  // one macroblock
  EXPECT_EQ(h->rect_count, 1);
  h->changed_map[0] = 1;  // computed once per frame: later map changes are not seen
  EXPECT_EQ(Text(Rects(h)), "(80,48 16x16)");
  Show(h, screen);
  EXPECT_EQ(Text(Rects(h)), "(0,0 16x16)(240,112 16x16)");  // opposite corners: two small ones
  EXPECT_EQ(Text(Rects(h, RECTS_BOUNDING)), "(0,0 16x16)(240,112 16x16)");  // already computed
  h->rect_count = -1;
  EXPECT_EQ(Text(Rects(h, RECTS_BOUNDING)), "(0,0 256x128)");
  EXPECT_EQ(GetChangedRects(h, RECTS_NONE), 0);
  DecoderClose(h);
}

TEST(ChangedRects, ScaledByTheDisplayOptionAndClippedToThePicture) {
  struct Case {
    uint32_t code;
    const char* rects;
  } cases[] = {{0, "(32,16 8x8)"}, {3, "(64,16 16x8)"}, {1, "(32,32 8x16)"}, {4, "(64,32 16x16)"},
               {6, "(32,16 8x8)"}};
  // 40 x 24: the last macroblock column and row hold only 8 picture columns and rows.
  const std::vector<uint8_t> image = Frames(40, 24, {{{2, 1}}});
  for (const Case& c : cases) {
    DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), c.code ? c.code << OPEN_SCALE_SHIFT : 0x70000000u);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> screen(size_t(h->width) * h->height * 4);
    Show(h, screen);
    Show(h, screen);
    EXPECT_EQ(Text(Rects(h)), c.rects) << "scale code " << c.code;
    DecoderClose(h);
  }
}

// A handle whose changed map the tests fill themselves.
class RectMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = Frames(256, 256, {});
    h_ = DecoderOpenMemory(image_.data(), image_.size(), 0);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(h_->map_stride, 16u);
  }
  void TearDown() override { DecoderClose(h_); }
  void Mark(const Mbs& mbs) {
    std::memset(h_->changed_map, 0, h_->map_count);
    for (const auto& m : mbs) h_->changed_map[m.second * 16 + m.first] = 1;
    h_->rect_count = -1;
  }
  std::vector<uint8_t> image_;
  DecoderHandle* h_ = nullptr;
};

TEST_F(RectMaps, SplitsWhereTheSavingIsLargestAndOrdersByTopThenLeft) {
  struct Case {
    Mbs mbs;
    const char* rects;
  } cases[] = {
      {{}, ""},
      {{{4, 4}, {5, 4}, {4, 5}, {5, 5}}, "(64,64 32x32)"},                  // a solid block stays whole
      {{{2, 9}, {12, 1}}, "(192,16 16x16)(32,144 16x16)"},                  // top first
      {{{0, 5}, {15, 5}, {7, 5}}, "(0,80 16x16)(112,80 16x16)(240,80 16x16)"},  // one row: left to right
      // An L: the left/right cut wins the tie, then the left part is cut again.
      {{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}, "(16,16 16x64)(32,64 16x16)(48,64 32x16)"},
  };
  for (const Case& c : cases) {
    Mark(c.mbs);
    EXPECT_EQ(Text(Rects(h_)), c.rects);
  }
}

TEST_F(RectMaps, AfterASkippedBlitOnlyNeverSkipAsksForRectangles) {
  Mark({{3, 3}});
  h_->blit_skipped = 1;
  EXPECT_EQ(GetChangedRects(h_, 0), 0);
  EXPECT_EQ(h_->rect_count, -1);  // nothing computed: the map waits for the next blit
  EXPECT_EQ(Text(Rects(h_, OPEN_NEVER_SKIP)), "(48,48 16x16)");
}

TEST_F(RectMaps, NeverMoreThanEight) {
  Mbs scattered;
  for (uint32_t y = 0; y < 16; y += 3)
    for (uint32_t x = (y / 3) % 2; x < 16; x += 3) scattered.push_back({x, y});
  Mark(scattered);
  const std::vector<ChangedRect> rects = Rects(h_);
  EXPECT_EQ(rects.size(), 8u);
}

TEST_F(RectMaps, RandomMapsAreCoveredByTrimmedOrderedRectangles) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Mbs mbs;
    const int kind = round % 3;
    const uint32_t count = 1 + rng() % (kind == 0 ? 4 : kind == 1 ? 20 : 120);
    const uint32_t x0 = rng() % 12, y0 = rng() % 12;
    for (uint32_t i = 0; i < count; ++i) {
      if (kind == 1)
        mbs.push_back({x0 + rng() % 5, y0 + rng() % 5});  // a cluster
      else
        mbs.push_back({rng() % 16, rng() % 16});
    }
    Mark(mbs);
    const std::vector<ChangedRect> rects = Rects(h_);
    ASSERT_GE(rects.size(), 1u);
    ASSERT_LE(rects.size(), 8u);
    for (const auto& m : mbs) {
      bool covered = false;
      for (const ChangedRect& r : rects)
        covered = covered || (int(m.first * 16) >= r.left && int(m.first * 16) < r.left + r.width &&
                              int(m.second * 16) >= r.top && int(m.second * 16) < r.top + r.height);
      ASSERT_TRUE(covered) << "round " << round << " " << Text(rects);
    }
    for (size_t i = 0; i < rects.size(); ++i) {
      const ChangedRect& r = rects[i];
      if (i) {
        const ChangedRect& p = rects[i - 1];
        ASSERT_TRUE(p.top < r.top || (p.top == r.top && p.left <= r.left)) << Text(rects);
      }
      // Trimmed: every edge row and column of a rectangle holds a marked macroblock.
      std::set<uint32_t> rows, cols;
      for (const auto& m : mbs) {
        if (int(m.first * 16) >= r.left && int(m.first * 16) < r.left + r.width && int(m.second * 16) >= r.top &&
            int(m.second * 16) < r.top + r.height) {
          rows.insert(m.second * 16);
          cols.insert(m.first * 16);
        }
      }
      ASSERT_TRUE(rows.count(uint32_t(r.top)) && rows.count(uint32_t(r.top + r.height - 16))) << Text(rects);
      ASSERT_TRUE(cols.count(uint32_t(r.left)) && cols.count(uint32_t(r.left + r.width - 16))) << Text(rects);
    }
  }
}

}  // namespace
