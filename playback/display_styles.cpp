// The display buffer's device-independent rules: style descriptions, format codes of pixel
// layouts, scaling bits, alignment, black, and the choice of a blitting style with its
// display-mode change.
#include <cstring>
#include <mutex>

#include "playback/display_buffer.h"

namespace vell {

const char kDisplayNoDirect[] = "DirectDraw is not available";
const char kDisplayNoDib[] = "Unable to create DIBSection.";
const char kDisplayNoStyle[] = "No capable blitting style available.";
const char kDisplay256Colours[] = "256 color mode not supported.";
const char kDisplayModeUnsupported[] = "Video mode not supported.";

namespace {

const char* const kDescriptions[STYLE_COUNT] = {
    "",
    "DirectDraw primary surface",
    "DIB Section",
    "DirectDraw YV12 overlay",
    "DirectDraw YUY2 overlay",
    "DirectDraw UYVY overlay",
    "DirectDraw YV12 off-screen surface",
    "DirectDraw YUY2 off-screen surface",
    "DirectDraw UYVY off-screen surface",
    "DirectDraw RGB off-screen video surface",
    "DirectDraw RGB off-screen system surface",
};

// Process-wide display-mode state. Only the player's main thread opens buffers; the lock
// keeps the state whole should a second thread ever do so.
std::mutex g_mode_lock;
struct ModeState {
  bool next_set = false;
  uint32_t next_width = 0, next_height = 0, next_depth = 0;
  bool changed = false;  // a mode change is in effect
  uint32_t users = 0;    // open buffers that use it
} g_mode;

const char* g_error = "";

// Walks the depth sequence; true when some mode was set (the last one that worked stays).
// When no depth can be set, the size alone is tried.
bool ChangeMode(const DisplayDeviceOps& ops, uint32_t width, uint32_t height, uint32_t depth_code) {
  bool changed = false;
  for (uint32_t depth : ModeDepthSequence(depth_code)) {
    if (!ops.set_mode(ops.context, width, height, depth)) continue;
    changed = true;
    if (ops.screen_depth(ops.context) == depth) break;
  }
  if (!changed) changed = ops.set_mode(ops.context, width, height, 0);
  return changed;
}

// The display-mode part of an open: a full-screen request with a mode set beforehand
// changes the mode (consuming the request); one without joins a change already in effect.
void TakeMode(const DisplayDeviceOps& ops, DisplayBuffer* b, uint32_t flags) {
  std::lock_guard<std::mutex> hold(g_mode_lock);
  if (!(flags & DISPLAY_FULL_SCREEN)) return;
  if (g_mode.next_set) {
    g_mode.next_set = false;
    if (!ChangeMode(ops, g_mode.next_width, g_mode.next_height, g_mode.next_depth)) return;
    g_mode.changed = true;
  } else if (!g_mode.changed) {
    return;
  }
  b->changed_mode = 1;
  ++g_mode.users;
}

}  // namespace

void SetDisplayError(const char* text) { g_error = text ? text : ""; }
const char* DisplayBufferError() { return g_error; }

const char* BlitStyleDescription(uint32_t style) { return style < STYLE_COUNT ? kDescriptions[style] : ""; }

uint32_t FormatCodeFromMasks(uint32_t bits, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
  switch (bits) {
    case 24:
      // Only the two byte orders the converter writes have codes.
      if (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) return 1;
      if (red == 0xFF && green == 0xFF00 && blue == 0xFF0000) return 2;
      return 0;
    case 32: {
      uint32_t with_alpha = alpha == 0 ? 0 : alpha == 0xFF000000u ? 2 : 99;
      if (with_alpha == 99) return 0;
      if (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) return 3 + with_alpha;
      if (red == 0xFF && green == 0xFF00 && blue == 0xFF0000) return 4 + with_alpha;
      return 0;
    }
    case 16:
      if (red == 0xF800 && green == 0x07E0 && blue == 0x001F) return 10;
      if (alpha == 0x8000) return red == 0x7C00 && green == 0x03E0 && blue == 0x001F ? 8 : 0;
      if (red == 0x7C00 && green == 0x03E0 && blue == 0x001F) return 9;
      // Codes 11 and 12 are named by the fields the converter packs for them: 6:5:5 is red
      // 5 bits at the top, green 5, blue 6 at the bottom; 6:6:4 is red 4, green 6, blue 6.
      if (red == 0xF800 && green == 0x07C0 && blue == 0x003F) return 11;
      if (red == 0xF000 && green == 0x0FC0 && blue == 0x003F) return 12;
      if (alpha == 0xF000 && red == 0x0F00 && green == 0x00F0 && blue == 0x000F) return 7;
      return 0;
    default:
      return 0;  // 8 bits (palettes) and anything else cannot be converted to
  }
}

uint32_t DibFormatCode(uint32_t screen_bytes, uint32_t screen_red_mask) {
  switch (screen_bytes) {
    case 2: return screen_red_mask == 0xF800 ? 10 : 9;
    case 3: return 1;
    case 4: return 3;
    default: return 0;
  }
}

uint32_t ScaleBitFor(uint32_t from, uint32_t to, uint32_t up_integer) {
  if (from == 0 || to == from) return 0;
  if (to > from) return to % from == 0 ? up_integer : up_integer >> 1;
  return from % to == 0 ? up_integer >> 2 : up_integer >> 3;
}

std::vector<uint32_t> ModeDepthSequence(uint32_t depth_code) {
  switch (depth_code) {
    case 1: return {16, 32, 24};
    case 2: return {32, 24, 16};
    case 3: return {32, 24};
    default: return {depth_code};
  }
}

int32_t AlignWindowX(int32_t window_x, int32_t border_left, uint32_t screen_bytes_per_pixel) {
  int32_t step = screen_bytes_per_pixel == 4 ? 2 : screen_bytes_per_pixel == 3 ? 8 : 4;
  int64_t client = int64_t(window_x) + border_left;
  int64_t up = client + step - 1;
  int64_t aligned = (up >= 0 ? up / step : -((-up + step - 1) / step)) * step;  // floor division
  return int32_t(aligned - border_left);
}

void FillBlack(uint32_t format, uint8_t* p, int32_t pitch, uint32_t width, uint32_t height) {
  if (!p) return;
  switch (format) {
    case 13:  // YUY2: Y 0, U 128 / Y 0, V 128
    case 14:  // UYVY
      for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p + int64_t(y) * pitch;
        for (uint32_t x = 0; x < width; ++x) {
          row[2 * x] = format == 13 ? 0x00 : 0x80;
          row[2 * x + 1] = format == 13 ? 0x80 : 0x00;
        }
      }
      return;
    case 15: {  // YV12: the luma plane, then the V and U planes at half the pitch
      for (uint32_t y = 0; y < height; ++y) std::memset(p + int64_t(y) * pitch, 16, width);
      uint8_t* v = p + int64_t(pitch) * height;
      uint8_t* u = v + int64_t(pitch / 2) * (height / 2);
      for (uint32_t y = 0; y < height / 2; ++y) {
        std::memset(v + int64_t(y) * (pitch / 2), 128, width / 2);
        std::memset(u + int64_t(y) * (pitch / 2), 128, width / 2);
      }
      return;
    }
    default: {
      // Every RGB layout is black at zero, alpha formats included, so that no picture is
      // left behind in a buffer that is cleared.
      static const uint8_t kBytes[16] = {0, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2};
      uint32_t bytes = format < 16 ? kBytes[format] : 0;
      for (uint32_t y = 0; y < height && bytes; ++y) std::memset(p + int64_t(y) * pitch, 0, size_t(width) * bytes);
      return;
    }
  }
}

void DisplaySetNextMode(uint32_t width, uint32_t height, uint32_t depth_code) {
  std::lock_guard<std::mutex> hold(g_mode_lock);
  g_mode.next_set = true;
  g_mode.next_width = width, g_mode.next_height = height, g_mode.next_depth = depth_code;
}

void ReleaseDisplayMode(const DisplayDeviceOps& ops, DisplayBuffer* b) {
  std::lock_guard<std::mutex> hold(g_mode_lock);
  if (!b->changed_mode) return;
  b->changed_mode = 0;
  if (g_mode.users > 0 && --g_mode.users == 0 && g_mode.changed) {
    g_mode.changed = false;
    ops.restore_mode(ops.context);
  }
}

bool ChooseDisplayStyle(const DisplayDeviceOps& ops, DisplayBuffer* b, uint32_t flags) {
  const uint32_t requested = flags & DISPLAY_STYLE_MASK;
  const uint32_t needed = flags & DISPLAY_SCALE_MASK;
  SetDisplayError("");
  TakeMode(ops, b, flags);

  auto fail = [&](const char* text) {
    SetDisplayError(text);
    ReleaseDisplayMode(ops, b);
    return false;
  };
  auto done = [&](uint32_t style) {
    b->style = style;
    b->caps = ops.style_caps(ops.context, style);
    if (needed) b->flags |= BUFFER_SCALED;
    b->flags |= BUFFER_REDRAW;
    return true;
  };
  const uint32_t depth = ops.screen_depth(ops.context);
  auto dib_error = [&] { return depth != 0 && depth < 16 ? kDisplay256Colours : kDisplayNoDib; };

  if (requested > STYLE_RGB_SYSTEM) return fail(kDisplayNoStyle);
  if (requested == STYLE_DIB) return ops.make_dib(ops.context, b) ? done(STYLE_DIB) : fail(dib_error());
  if (!ops.direct_available(ops.context)) {
    if (requested != STYLE_AUTOMATIC) return fail(kDisplayNoDirect);
    return ops.make_dib(ops.context, b) ? done(STYLE_DIB) : fail(dib_error());
  }

  for (uint32_t style = requested ? requested : STYLE_PRIMARY; style <= STYLE_RGB_SYSTEM; ++style) {
    const bool capable = (needed & ~ops.style_caps(ops.context, style)) == 0;
    if (style == STYLE_PRIMARY) {
      PrimaryResult made = capable ? ops.make_primary(ops.context, b) : PRIMARY_CANNOT_LOCK;
      if (made == PRIMARY_MADE) return done(STYLE_PRIMARY);
      if (made == PRIMARY_NO_FORMAT) SetDisplayError(kDisplayModeUnsupported);
      // The primary surface failed: the DIB section is next; a requested style 1 ends there.
      if (ops.make_dib(ops.context, b)) return done(STYLE_DIB);
      if (requested == STYLE_PRIMARY) return fail(dib_error());
      style = STYLE_DIB;  // the search goes on at style 3
      continue;
    }
    if (capable && ops.make_surface(ops.context, b, style)) return done(style);
  }
  return fail(depth != 0 && depth < 9 ? kDisplay256Colours : kDisplayNoStyle);
}

}  // namespace vell
