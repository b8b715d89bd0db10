// The picture's size and place: target sizes, the automatic display option, the display
// buffer's size and scaling needs, and the window's placement.
#include <gtest/gtest.h>

#include "playback/display_buffer.h"
#include "player/layout.h"

namespace {

using namespace vell;

// Builds settings where only the width and height fractions are set. As the cases below show, a
// zero numerator keeps the video's size, and -1 means the screen. Other negative numerators
// multiply the video's size by numerator over denominator, so -3/2 turns 320 into 480. A positive
// fraction is a size in pixels, and 1/2 falls back to the video's size.
PlayerSettings Sized(int32_t wn, int32_t wd, int32_t hn, int32_t hd) {
  PlayerSettings st;
  st.width_num = wn, st.width_den = wd, st.height_num = hn, st.height_den = hd;
  return st;
}

// Each expected plan gives, in order, the target size, the display option the file is opened with,
// the size it opens at and the scale bits. With /W-2 /H-2 on 320 x 240 and no option already in
// effect, option 4 opens at 640 x 480 with nothing left to scale. With option 7 already in effect,
// the same target opens at 320 x 240 and sets the integer upscale bits instead.
TEST(PlayerLayout, TargetSizesOptionsAndScaling) {
  constexpr uint32_t W_INT = SCALE_WIDTH_UP_INTEGER, W_ANY = SCALE_WIDTH_UP_ANY;
  constexpr uint32_t H_INT = SCALE_HEIGHT_UP_INTEGER, H_ANY = SCALE_HEIGHT_UP_ANY;
  struct Case {
    const char* what;
    PlayerSettings st;
    uint32_t vw, vh, code;
    DisplayPlan plan;
  } cases[] = {
      {"the video's own size", Sized(0, 1, 0, 1), 320, 240, 0, {320, 240, 0, 320, 240, 0}},
      {"/W-2 /H-2: option 4, no stretching", Sized(-2, 1, -2, 1), 320, 240, 0, {640, 480, 4, 640, 480, 0}},
      {"/W-2: option 3", Sized(-2, 1, 0, 1), 320, 240, 0, {640, 240, 3, 640, 240, 0}},
      {"/H-2: option 1", Sized(0, 1, -2, 1), 320, 240, 0, {320, 480, 1, 320, 480, 0}},
      {"a display option in effect: stretched instead", Sized(-2, 1, -2, 1), 320, 240, 7,
       {640, 480, 0, 320, 240, W_INT | H_INT}},
      {"/W-1 /H-1: the screen", Sized(-1, 1, -1, 1), 320, 240, 0, {1024, 768, 0, 320, 240, W_ANY | H_ANY}},
      {"/W-3: three times", Sized(-3, 1, 0, 1), 320, 240, 0, {960, 240, 0, 320, 240, W_INT}},
      {"/W-1.5", Sized(-3, 2, 0, 1), 320, 240, 0, {480, 240, 0, 320, 240, W_ANY}},
      {"/W160 /H200: shrinking", Sized(160, 1, 200, 1), 320, 240, 0,
       {160, 200, 0, 320, 240, SCALE_WIDTH_DOWN_INTEGER | SCALE_HEIGHT_DOWN_ANY}},
      {"/W0.5: no size, the video's", Sized(1, 2, 0, 1), 320, 240, 0, {320, 240, 0, 320, 240, 0}},
      {"the file's option already doubled the video", Sized(0, 1, 0, 1), 640, 480, 4, {640, 480, 0, 640, 480, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The screen is given as 1024 x 768, which is why /W-1 /H-1 plans a 1024 x 768 target.
    DisplayPlan p = PlanDisplay(c.st, c.vw, c.vh, c.code, 1024, 768);
    EXPECT_EQ(p.target_width, c.plan.target_width);
    EXPECT_EQ(p.target_height, c.plan.target_height);
    EXPECT_EQ(p.option, c.plan.option);
    EXPECT_EQ(p.open_width, c.plan.open_width);
    EXPECT_EQ(p.open_height, c.plan.open_height);
    EXPECT_EQ(p.scale_bits, c.plan.scale_bits);
  }
}

// Each expected placement has the window position, client size, picture and strip offsets, and
// whether the screen is covered. Centring 320 x 240 gives 352 and 264, half of 1024-320 and
// 768-240. With borders of 2, 20, 2 and 2, the whole window is 324 x 262. That gives 350 and 253,
// and x is lowered to 348, a multiple of 4. With the statistics strip the client grows to 508 x
// 134, and 258 is lowered to 256.
TEST(PlayerLayout, WindowPlacement) {
  PlayerSettings plain, at, stats, black;
  at.x_given = at.y_given = true, at.x = 10, at.y = -5;
  stats.statistics = true;
  black.black_background = true;
  struct Case {
    const char* what;
    const PlayerSettings* st;
    WindowGeometry g;
    Placement p;
  } cases[] = {
      {"centred", &plain, {320, 240, 0, 0, 0, 0, 1024, 768, 0, 0}, {352, 264, 320, 240, 0, 0, 0, 0, false}},
      {"centred with borders, x on a multiple of 4", &plain, {320, 240, 2, 20, 2, 2, 1024, 768, 0, 0},
       {348, 253, 320, 240, 0, 0, 0, 0, false}},
      {"given", &at, {320, 240, 2, 20, 2, 2, 1024, 768, 0, 0}, {10, -5, 320, 240, 0, 0, 0, 0, false}},
      {"wider and taller than the screen", &plain, {1280, 1024, 2, 20, 2, 2, 1024, 768, 0, 0},
       {-2, -20, 1280, 1024, 0, 0, 0, 0, false}},
      {"statistics strip widens and centres", &stats, {160, 120, 0, 0, 0, 0, 1024, 768, 14, 500},
       {256, 317, 508, 134, 172, 14, 0, 0, false}},
      {"black background covers the screen", &black, {320, 240, 0, 0, 0, 0, 1024, 768, 0, 0},
       {0, 0, 1024, 768, 352, 264, 352, 264, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Placement p = PlaceWindow(*c.st, c.g);
    EXPECT_EQ(p.window_x, c.p.window_x);
    EXPECT_EQ(p.window_y, c.p.window_y);
    EXPECT_EQ(p.client_width, c.p.client_width);
    EXPECT_EQ(p.client_height, c.p.client_height);
    EXPECT_EQ(p.picture_x, c.p.picture_x);
    EXPECT_EQ(p.picture_y, c.p.picture_y);
    EXPECT_EQ(p.strip_x, c.p.strip_x);
    EXPECT_EQ(p.strip_y, c.p.strip_y);
    EXPECT_EQ(p.covers_screen, c.p.covers_screen);
  }
}

}  // namespace
