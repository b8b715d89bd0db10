/*
 * Computes the picture's shown size, the display buffer's open size and scaling, and the window's
 * placement, with no side effects. PlanDisplay applies TargetSize to each dimension, and
 * PlaceWindow places the resulting picture using the border and screen geometry.
 */
#include "player/layout.h"

#include "decoder/open_flags.h"
#include "playback/display_buffer.h"

namespace vell {

// A positive `a` gives a/b pixels, -1/1 means the screen size, other negative values scale the
// video by -a/b, and 0 keeps it. For example, a=-3, b=2, c=320 gives 480. A non-positive b counts
// as 1.
uint32_t TargetSize(int32_t a, int32_t b, uint32_t c, uint32_t s) {
  if (b <= 0) b = 1;
  int64_t size;
  if (a > 0) size = int64_t(a) / b;
  else if (a == -1 && b == 1) size = s;
  else if (a < 0) size = int64_t(c) * -int64_t(a) / b;
  else size = c;
  // Sizes that cannot be shown fall back to the video's own.
  return size > 0 && size <= 65536 ? uint32_t(size) : c;
}

DisplayPlan PlanDisplay(const PlayerSettings& st, uint32_t vw, uint32_t vh, uint32_t scale_code,
                        uint32_t screen_w, uint32_t screen_h) {
  DisplayPlan p{};
  p.target_width = TargetSize(st.width_num, st.width_den, vw, screen_w);
  p.target_height = TargetSize(st.height_num, st.height_den, vh, screen_h);
  p.open_width = vw, p.open_height = vh;
  p.scale_bits = ScaleBitFor(vw, p.target_width, SCALE_WIDTH_UP_INTEGER) |
                 ScaleBitFor(vh, p.target_height, SCALE_HEIGHT_UP_INTEGER);
  // With a scale code in effect, only plain scaling is planned; a display option is chosen only
  // for code 0.
  if (scale_code != 0) return p;
  const bool double_w = p.target_width == 2 * vw, double_h = p.target_height == 2 * vh;
  const bool same_w = p.target_width == vw, same_h = p.target_height == vh;
  // Doubled height alone gives option 1, doubled width alone gives 3, and both give 4; 320x240
  // shown at 640x480 gives option 4 and a 640x480 buffer.
  if (same_w && double_h) p.option = 1;
  else if (double_w && same_h) p.option = 3;
  else if (double_w && double_h) p.option = 4;
  if (p.option) {
    // The converter doubles: the buffer is opened at the doubled size and needs no scaling.
    p.open_width = double_w ? 2 * vw : vw;
    p.open_height = double_h ? 2 * vh : vh;
    p.scale_bits = 0;
  }
  return p;
}

Placement PlaceWindow(const PlayerSettings& st, const WindowGeometry& g) {
  Placement p{};
  const int32_t borders_w = g.border_left + g.border_right, borders_h = g.border_top + g.border_bottom;
  p.client_width = g.picture_width;
  p.client_height = g.picture_height + g.strip_height;
  // The client area is widened to the strip's sample line plus 8 when the strip is shown.
  if (g.strip_height && p.client_width < g.strip_width + 8) p.client_width = g.strip_width + 8;
  // The picture is centred and its x rounded down to a multiple of 4; a 170-wide picture in a
  // 200-wide client gives 15, then 12.
  p.picture_x = int32_t((p.client_width - g.picture_width) / 2) & ~3;
  p.picture_y = int32_t(g.strip_height);
  p.strip_x = p.strip_y = 0;

  const int64_t window_w = int64_t(p.client_width) + borders_w, window_h = int64_t(p.client_height) + borders_h;
  int64_t x = st.x, y = st.y;
  // Unset coordinates centre the window, with x rounded down to a multiple of 4. A window larger
  // than the screen starts at minus its border instead, putting its client edge at the screen
  // edge.
  if (!st.x_given) x = window_w > g.screen_width ? -g.border_left : ((int64_t(g.screen_width) - window_w) / 2) & ~int64_t(3);
  if (!st.y_given) y = window_h > g.screen_height ? -g.border_top : (int64_t(g.screen_height) - window_h) / 2;
  p.window_x = int32_t(x), p.window_y = int32_t(y);

  if (st.black_background) {
    // The window covers the screen with its borders pushed off it; what would have been
    // its client area keeps its place on the screen.
    p.covers_screen = true;
    // Positions change from client-relative to screen-relative by adding where the client area
    // would have been.
    const int32_t client_x = int32_t(x) + g.border_left, client_y = int32_t(y) + g.border_top;
    p.picture_x += client_x, p.picture_y += client_y;
    p.strip_x = client_x, p.strip_y = client_y;
    p.window_x = -g.border_left, p.window_y = -g.border_top;
    p.client_width = g.screen_width, p.client_height = g.screen_height;
  }
  return p;
}

}  // namespace vell
