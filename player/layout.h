// Where the picture goes: the target size from /W and /H, the automatic display option,
// the size the display buffer is opened at, and the window's placement on the screen.
#pragma once

#include <cstdint>

#include "player/settings.h"

namespace vell {

struct DisplayPlan {
  uint32_t target_width, target_height;  // the size the picture is shown at
  uint32_t option;                       // display option chosen automatically (0: none)
  uint32_t open_width, open_height;      // the display buffer's picture size
  uint32_t scale_bits;                   // scaling the display buffer must be capable of
};

// `video_width` x `video_height` is the open video's display size (its scale code
// applied); `scale_code` the code in effect for it (0 lets the player choose one);
// `screen_*` the screen size that -1 stands for.
DisplayPlan PlanDisplay(const PlayerSettings& settings, uint32_t video_width, uint32_t video_height,
                        uint32_t scale_code, uint32_t screen_width, uint32_t screen_height);

// One dimension of the target size: the switch fraction a/b against the video size c and
// the screen size s.
uint32_t TargetSize(int32_t a, int32_t b, uint32_t c, uint32_t s);

struct WindowGeometry {
  uint32_t picture_width, picture_height;  // the picture at its shown size
  int32_t border_left, border_top, border_right, border_bottom;
  uint32_t screen_width, screen_height;
  uint32_t strip_height;                   // the statistics strip (0 without /Q)
  uint32_t strip_width;                    // the width of its sample line (0 without /Q)
};

struct Placement {
  int32_t window_x, window_y;          // outer window position on the screen
  uint32_t client_width, client_height;
  int32_t picture_x, picture_y;        // the picture inside the client area
  int32_t strip_x, strip_y;            // the strip's top left inside the client area (its width:
                                       // the picture's, widened to the sample line)
  bool covers_screen;                  // /R: the client area is the whole screen
};

// Places the window: centred unless /X or /Y say otherwise, widened for the statistics
// strip, or covering the whole screen with /R.
Placement PlaceWindow(const PlayerSettings& settings, const WindowGeometry& g);

}  // namespace vell
