// The display buffer: the player's drawable picture area inside its window, into which the
// converted frames are written and from which they are shown.
//
// It is realised in one of ten blitting styles over SDL2:
//   1  the window surface itself (SDL_GetWindowSurface), no scaling;
//   2  a software surface in the screen's format, shown with (scaled) surface blits;
//   3-5  streaming YV12 / YUY2 / UYVY textures on an accelerated renderer;
//   6-8  the same on the software renderer;
//   9, 10  streaming textures in the screen's format on the accelerated / software renderer.
// Texture styles keep the picture in a buffer of their own (what Lock hands out) and upload
// only the rectangles that Blit is given, then present the whole window.
//
// Typical use, per frame:
//   if (DisplayBufferLock(b)) { convert into b->pointer / b->pitch ...; DisplayBufferUnlock(b); }
//   DisplayBufferBlit(b, rects, count);
//
// Failure is a null or zero result with a text for DisplayBufferError(). Only one thread
// (the player's main thread) uses the buffers. The SDL video subsystem must be initialised.
#pragma once

#include <cstdint>
#include <vector>

struct SDL_Window;
struct SDL_Surface;

namespace vell {

// ---- open flags ----
constexpr uint32_t DISPLAY_STYLE_MASK = 0x0000001Fu;  // 0 automatic, 1-10 a style
constexpr uint32_t DISPLAY_FULL_SCREEN = 0x00800000u; // use the mode set with DisplaySetNextMode
constexpr uint32_t DISPLAY_SCALE_MASK = 0xFF000000u;  // the scaling the caller needs (below)

// ---- scaling capability bits (a style's word, and a caller's requirement) ----
constexpr uint32_t SCALE_WIDTH_UP_INTEGER = 0x80000000u;
constexpr uint32_t SCALE_WIDTH_UP_ANY = 0x40000000u;
constexpr uint32_t SCALE_WIDTH_DOWN_INTEGER = 0x20000000u;
constexpr uint32_t SCALE_WIDTH_DOWN_ANY = 0x10000000u;
constexpr uint32_t SCALE_HEIGHT_UP_INTEGER = 0x08000000u;
constexpr uint32_t SCALE_HEIGHT_UP_ANY = 0x04000000u;
constexpr uint32_t SCALE_HEIGHT_DOWN_INTEGER = 0x02000000u;
constexpr uint32_t SCALE_HEIGHT_DOWN_ANY = 0x01000000u;
constexpr uint32_t SCALE_ALL = 0xFF000000u;

// ---- buffer flags (DisplayBuffer::flags) ----
constexpr uint32_t BUFFER_FORMAT_MASK = 0x0000000Fu;      // destination format code
constexpr uint32_t BUFFER_PRIMARY_OR_OVERLAY = 0x04000000u;  // never set here: every SDL style needs its rectangles
constexpr uint32_t BUFFER_SCALED = 0x08000000u;           // scaling was requested at open
constexpr uint32_t BUFFER_REDRAW = 0x80000000u;           // the picture must be redrawn in full

enum BlitStyle : uint32_t {
  STYLE_AUTOMATIC = 0,
  STYLE_PRIMARY = 1,
  STYLE_DIB = 2,
  STYLE_OVERLAY_YV12 = 3,
  STYLE_OVERLAY_YUY2 = 4,
  STYLE_OVERLAY_UYVY = 5,
  STYLE_OFFSCREEN_YV12 = 6,
  STYLE_OFFSCREEN_YUY2 = 7,
  STYLE_OFFSCREEN_UYVY = 8,
  STYLE_RGB_VIDEO = 9,
  STYLE_RGB_SYSTEM = 10,
  STYLE_COUNT = 11,
};

// Error texts.
extern const char kDisplayNoDirect[];      // "DirectDraw is not available"
extern const char kDisplayNoDib[];         // "Unable to create DIBSection."
extern const char kDisplayNoStyle[];       // "No capable blitting style available."
extern const char kDisplay256Colours[];    // "256 color mode not supported."
extern const char kDisplayModeUnsupported[];  // "Video mode not supported."

struct DisplaySurface;  // the SDL objects of a buffer (display_buffer_sdl.cpp)

struct DisplayBuffer {
  uint32_t video_width, video_height;    // the picture's size in the buffer
  uint32_t window_width, window_height;  // outer window size for a client area of the scaled size
  uint32_t flags;                        // BUFFER_* and the format code
  uint8_t* pointer;                      // valid between Lock and Unlock
  int32_t pitch;
  int32_t client_x, client_y;            // the client area's offset inside the window
  uint32_t screen_width, screen_height, screen_depth;
  int32_t border_left, border_top, border_right, border_bottom;
  uint32_t caps;                         // the style's scaling capability word
  uint32_t scaled_width, scaled_height;  // the size the picture is shown at
  int32_t screen_client_x, screen_client_y;  // the client origin on the screen
  int32_t offset_x, offset_y;            // the picture's position inside the client area
  SDL_Window* window;
  uint32_t software_cursor;              // always 0: SDL draws the cursor apart from the picture
  uint32_t cursor_hidden;
  uint32_t style;                        // 1-10
  uint32_t changed_mode;                 // this buffer counts as a user of a changed display mode
  DisplaySurface* surface;
};

// ---- operations ----

// Remembers a full-screen display mode for the next open with DISPLAY_FULL_SCREEN (which
// consumes it). Depth codes: 8, 16, 24, 32, or 1 = at least high colour (16, 32, 24),
// 2 = true colour preferred (32, 24, 16), 3 = true colour only (32, 24).
void DisplaySetNextMode(uint32_t width, uint32_t height, uint32_t depth_code);

// Opens a buffer of width x height on the window. flags: DISPLAY_STYLE_MASK,
// DISPLAY_FULL_SCREEN, DISPLAY_SCALE_MASK. Returns null with DisplayBufferError() set.
DisplayBuffer* DisplayBufferOpen(SDL_Window* window, uint32_t width, uint32_t height, uint32_t flags);
void DisplayBufferClose(DisplayBuffer* b);  // null is ignored

// Makes pointer and pitch valid (rows of video_width pixels, video_height of them; YV12:
// the luma plane, then the V and U planes at half the pitch). Returns 0 on failure (the
// redraw flag is then set).
int DisplayBufferLock(DisplayBuffer* b);
void DisplayBufferUnlock(DisplayBuffer* b);

struct DisplayRect {
  int32_t left, top, width, height;  // in picture pixels
};
// Shows the given rectangles of the picture (all of it when rects is null).
void DisplayBufferBlit(DisplayBuffer* b, const DisplayRect* rects, int count);
// Lock, fill with black for the format, unlock.
void DisplayBufferClear(DisplayBuffer* b);
// 0 means the screen size. Returns 1 when both sizes were accepted; a size the style
// cannot show leaves that dimension as it was.
int DisplayBufferSetScale(DisplayBuffer* b, uint32_t width, uint32_t height);
// The picture's position inside the window's client area.
void DisplayBufferSetOffset(DisplayBuffer* b, int32_t x, int32_t y);
// Adjusts a proposed window position (outer x, y) so that the client area's screen x is
// aligned for the screen's pixel size (and, for style 1, the picture stays on the screen).
void DisplayBufferCheckPosition(const DisplayBuffer* b, int32_t* x, int32_t* y);
const char* DisplayBufferDescription(const DisplayBuffer* b);
const char* DisplayBufferError();

// Linux additions for what the player paints around the picture. SDL presents whole
// windows, so the buffer draws these itself:
// - a caption picture (the statistics strip), copied now and drawn at (x, y) of the client
//   area with every later blit (null removes it);
// - a full repaint (the window was exposed): the client area black outside the picture,
//   the caption, and the whole picture.
void DisplayBufferSetCaption(DisplayBuffer* b, SDL_Surface* picture, int32_t x, int32_t y);
void DisplayBufferPaint(DisplayBuffer* b);

// ---- the parts that do not need a device (display_styles.cpp) ----

const char* BlitStyleDescription(uint32_t style);  // "" for codes outside 1-10

// The format code of a pixel layout: bits per stored pixel and the four masks.
uint32_t FormatCodeFromMasks(uint32_t bits, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha);

// The format of the software surface (style 2) on a screen of `screen_bytes` bytes per
// pixel whose red mask is `screen_red_mask`: 24-bit BGR (1) on 3 bytes, 32-bit BGRx (3) on
// 4, and on 2 bytes 5:6:5 (10) when the screen's red mask is 0xF800, else 5:5:5 (9).
// 0: no software surface on such a screen.
uint32_t DibFormatCode(uint32_t screen_bytes, uint32_t screen_red_mask);

// The scaling bit of one dimension for showing `from` pixels as `to` pixels (0 when equal;
// `up_integer` is the integer-up bit of that dimension, the other three follow it).
uint32_t ScaleBitFor(uint32_t from, uint32_t to, uint32_t up_integer);

// Depths tried for a depth code (a plain depth: itself).
std::vector<uint32_t> ModeDepthSequence(uint32_t depth_code);

// The window x that puts the client area's screen x on the alignment for the screen's
// bytes per pixel (2 pixels for 4 bytes, 8 for 3, 4 otherwise), rounding up.
int32_t AlignWindowX(int32_t window_x, int32_t border_left, uint32_t screen_bytes_per_pixel);

// Fills a w x h picture of the format with black (YV12: luma 16, chroma 128 in the planes
// that follow at half the pitch; YUY2 and UYVY: luma 0 with chroma 128; RGB: zero).
void FillBlack(uint32_t format, uint8_t* pointer, int32_t pitch, uint32_t width, uint32_t height);

// What the style choice needs from the device layer (the SDL layer fills one; tests use fakes).
enum PrimaryResult { PRIMARY_MADE = 0, PRIMARY_CANNOT_LOCK = 1, PRIMARY_NO_FORMAT = 2 };
struct DisplayDeviceOps {
  void* context;
  bool (*direct_available)(void* context);                       // styles 1 and 3-10 can be used
  PrimaryResult (*make_primary)(void* context, DisplayBuffer* b);  // style 1: sets the format code
  bool (*make_dib)(void* context, DisplayBuffer* b);             // style 2; on failure may set the error
  bool (*make_surface)(void* context, DisplayBuffer* b, uint32_t style);  // 3-10, made and cleared
  uint32_t (*style_caps)(void* context, uint32_t style);
  // Display modes: set one (depth 0: any depth), read the screen's real depth, restore.
  bool (*set_mode)(void* context, uint32_t width, uint32_t height, uint32_t depth);
  uint32_t (*screen_depth)(void* context);
  void (*restore_mode)(void* context);
};

// Picks and makes the style for an open: `b` has its sizes and window filled; flags as for
// DisplayBufferOpen. Returns true with b->style, b->caps and the format code set, or false
// with DisplayBufferError() set. A display mode changed by a failed choice is restored.
bool ChooseDisplayStyle(const DisplayDeviceOps& ops, DisplayBuffer* b, uint32_t flags);

// The process-wide display-mode state: whether a mode change is in effect and how many
// buffers use it. Closing the last user restores the mode.
void ReleaseDisplayMode(const DisplayDeviceOps& ops, DisplayBuffer* b);
void SetDisplayError(const char* text);

}  // namespace vell
