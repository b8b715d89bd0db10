// The player's window and its statistics strip on SDL's dummy video driver, and the /Q
// line's numbers.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "player/engine.h"
#include "player/window.h"

namespace {

using namespace vell;

// The expected lines fit FPS = frames x 1000 / elapsed, truncated to one decimal (29000 / 967
// gives 29.9), and each load = its time / elapsed (Read adds frame and idle reads: 50 of 1000 is
// 5%). They also fit Buf = (filled + 1) x 100 / target, so 40960 of 81920 is 50%, with 100% when
// the target is 0.
TEST(PlayerStatistics, LineFromTheNumbers) {
  struct Case {
    PlayerStats s;
    const char* line;
  } cases[] = {
      // frame, frames, elapsed, video, audio, blit, frame read, idle read, background read,
      // fill target, filled, rate
      {{120, 24, 1000, 250, 100, 50, 30, 20, 70, 81920, 40959, 176000},
       "Fr: 120, FPS: 24.0, Buf: 50%, Vid: 25%, Aud: 10%, Blit: 5%, Read: 5%, Back: 7%, Rate: 176000"},
      {{7, 29, 967, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Fr: 7, FPS: 29.9, Buf: 100%, Vid: 0%, Aud: 0%, Blit: 0%, Read: 0%, Back: 0%, Rate: 0"},
      {{1, 1, 0, 5, 0, 0, 0, 0, 0, 100, 0, 12},  // elapsed 0 counts as 1 ms
       "Fr: 1, FPS: 1000.0, Buf: 1%, Vid: 500%, Aud: 0%, Blit: 0%, Read: 0%, Back: 0%, Rate: 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatisticsLine(c.s), c.line);
}

// Setting SDL_VIDEODRIVER before the video subsystem starts makes SDL use its dummy driver, so
// windows are created with no display. Each test starts and stops the subsystem itself.
class PlayerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};

// Each style must give a hidden 32 x 32 window with the fixed title. Borderless and always-on-top
// follow the style and setting, checked both as wanted and as absent.
TEST_F(PlayerWindow, TitleStylesAndCursor) {
  struct Case {
    uint32_t style;
    bool on_top;
    Uint32 want, absent;
  } cases[] = {
      {WINDOW_NORMAL, false, SDL_WINDOW_HIDDEN, SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP},
      {WINDOW_NO_CAPTION, true, SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP, 0},
      {WINDOW_BARE, false, SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS, SDL_WINDOW_ALWAYS_ON_TOP},
  };
  for (const Case& c : cases) {
    PlayerSettings st;
    st.window_style = c.style, st.always_on_top = c.on_top;
    std::string error;
    SDL_Window* w = CreatePlayerWindow(st, &error);
    ASSERT_NE(w, nullptr) << error;
    EXPECT_STREQ(SDL_GetWindowTitle(w), "Vell Video Player");
    Uint32 flags = SDL_GetWindowFlags(w);
    EXPECT_EQ(flags & c.want, c.want) << c.style;
    EXPECT_EQ(flags & c.absent, 0u) << c.style;
    int width, height;
    SDL_GetWindowSize(w, &width, &height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    SDL_DestroyWindow(w);
  }
  // HideCursorOverWindow returns either a blank cursor made current or null, in which case the
  // cursor must be hidden instead. The cursor is shown again and freed afterwards.
  SDL_Cursor* blank = HideCursorOverWindow();
  if (blank) EXPECT_EQ(SDL_GetCursor(), blank);
  else EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  SDL_ShowCursor(SDL_ENABLE);
  if (blank) SDL_FreeCursor(blank);
}

TEST_F(PlayerWindow, StatisticsStripIsYellowTextOnBlackAtTheTop) {
  StatisticsFont font;
  std::string error;
  ASSERT_TRUE(OpenStatisticsFont(&font, &error)) << error;
  EXPECT_GT(font.line_height, 8u);
  EXPECT_GT(font.sample_width, 300u);
  SDL_Surface* strip = RenderStatisticsStrip(font, "Fr: 1, FPS: 25.0", 600);
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->w, 600);
  EXPECT_EQ(uint32_t(strip->h), font.line_height);
  int yellow = 0, other = 0, left = 600, right = 0;
  for (int y = 0; y < strip->h; ++y)
    for (int x = 0; x < strip->w; ++x) {
      // pitch is in bytes, so dividing by 4 gives the row length in 32-bit pixels; the top byte is
      // masked off.
      uint32_t p = static_cast<uint32_t*>(strip->pixels)[y * strip->pitch / 4 + x] & 0xFFFFFF;
      uint8_t r = p >> 16, g = p >> 8 & 0xFF, b = p & 0xFF;
      if (p == 0) continue;
      // Yellow here means no blue and equal red and green; the horizontal extent of those pixels
      // locates the text.
      if (b == 0 && r == g) ++yellow, left = std::min(left, x), right = std::max(right, x);
      else ++other;
    }
  EXPECT_GT(yellow, 50);
  EXPECT_EQ(other, 0);
  // The midpoint of the lit span must lie within 8 pixels of 300, half the 600 width.
  EXPECT_NEAR((left + right) / 2.0, 300, 8);  // centred
  SDL_FreeSurface(strip);
  CloseStatisticsFont(&font);

  setenv("VELL_FONT", "/nonexistent/font.ttf", 1);
  StatisticsFont again;
  EXPECT_TRUE(OpenStatisticsFont(&again, &error));  // falls back to the Debian fonts
  CloseStatisticsFont(&again);
  unsetenv("VELL_FONT");
}

}  // namespace
