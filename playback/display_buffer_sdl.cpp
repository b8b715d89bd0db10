// The display buffer over SDL2: the window surface, a software surface shown with surface
// blits, and streaming textures on the accelerated or the software renderer.
#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "kepmem.h"
#include "playback/display_buffer.h"

namespace vell {

// Lives in the same allocation as its DisplayBuffer, directly after it, and starts zeroed, so
// every pointer here stays null until a style fills it in. DisplayBufferClose frees whatever is
// set.
struct DisplaySurface {
  SDL_Surface* soft;           // style 2: the picture, in the screen's format
  SDL_Renderer* renderer;      // styles 3-10
  SDL_Texture* texture;
  // DisplayBufferLock compares the window surface's current format with this one. If they differ,
  // the lock fails and the redraw flag is set, so the player never writes pixels in a stale
  // layout.
  uint32_t window_format;      // style 1: the window surface's format at open
  // Texture styles: the picture as Lock hands it out, uploaded by Blit. Its size is the
  // texture's (YUV textures have even sides).
  uint8_t* shadow;
  // Row stride of the shadow, rounded up to 16 bytes. For YV12 the V plane and then the U plane
  // follow the luma rows, each at half this pitch.
  int32_t shadow_pitch;
  // The picture size rounded up to even sides for YUV codes. Uploads clip to this size and
  // DisplayBufferClear fills all of it, padding included.
  uint32_t texture_width, texture_height;
  // The caption drawn around the picture (the statistics strip), in the window's format.
  SDL_Surface* caption;
  // Built from caption on the first Present that needs it. It is destroyed whenever the caption is
  // replaced or removed, so it never shows an old picture.
  SDL_Texture* caption_texture;
  int32_t caption_x, caption_y;
};

namespace {

// Styles 3-10 draw through a renderer and the shadow buffer; styles 1 and 2 go through the window
// surface.
bool IsTextureStyle(uint32_t style) { return style >= STYLE_OVERLAY_YV12 && style <= STYLE_RGB_SYSTEM; }
// Selects SDL_RENDERER_ACCELERATED in MakeSurface for styles 3-5 and 9. Styles 6-8 and 10 get the
// software renderer.
bool IsAcceleratedStyle(uint32_t style) {
  return (style >= STYLE_OVERLAY_YV12 && style <= STYLE_OVERLAY_UYVY) || style == STYLE_RGB_VIDEO;
}

// Bytes per stored pixel by format code. Codes 13 and 14 (YUY2, UYVY) give 2. Code 15 (YV12) gives
// only the luma byte; its chroma planes are sized separately in MakeSurface and UploadRect.
uint32_t BytesPerPixelOfCode(uint32_t code) {
  static const uint8_t kBytes[16] = {0, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  return code < 16 ? kBytes[code] : 0;
}

// The format code of an SDL pixel format (0: none).
uint32_t SdlFormatCode(uint32_t format) {
  // The YUV formats have no channel masks, so they map straight to fixed codes before any mask
  // decoding.
  switch (format) {
    case SDL_PIXELFORMAT_YV12: return 15;
    case SDL_PIXELFORMAT_YUY2: return 13;
    case SDL_PIXELFORMAT_UYVY: return 14;
    default: break;
  }
  // Any other FOURCC or unknown format gets 0, which makes the style that asked for it fail.
  if (SDL_ISPIXELFORMAT_FOURCC(format) || format == SDL_PIXELFORMAT_UNKNOWN) return 0;
  int bpp;
  Uint32 r, g, b, a;
  if (!SDL_PixelFormatEnumToMasks(format, &bpp, &r, &g, &b, &a)) return 0;
  // Bits are taken from the stored bytes, not SDL's significant bits. SDL_PIXELFORMAT_RGB888, for
  // example, passes 32 here.
  return FormatCodeFromMasks(SDL_BYTESPERPIXEL(format) * 8, r, g, b, a);
}

// Stored bits per pixel, or 0 for formats without a plain pixel size. Mode matching and
// screen_depth use it.
uint32_t DepthOfFormat(uint32_t format) {
  if (SDL_ISPIXELFORMAT_FOURCC(format) || format == SDL_PIXELFORMAT_UNKNOWN) return 0;
  return SDL_BYTESPERPIXEL(format) * 8;
}

// A failed lookup returns a negative index, which falls back to display 0.
int DisplayOf(SDL_Window* window) {
  int index = SDL_GetWindowDisplayIndex(window);
  return index < 0 ? 0 : index;
}

// The state of one open while styles are tried: a renderer is kept between attempts that
// want the same kind.
struct OpenContext {
  // Bound to the DisplayDeviceOps for a single open or close. A renderer made by MakeSurface stays
  // here between attempts; DisplayBufferOpen hands it to the buffer on success or destroys it on
  // failure.
  SDL_Window* window;
  DisplaySurface* surface;
  SDL_Renderer* renderer;
  bool accelerated;
};

void DropRenderer(OpenContext* c) {
  // Clearing the pointer lets the next MakeSurface create a fresh renderer.
  if (c->renderer) SDL_DestroyRenderer(c->renderer);
  c->renderer = nullptr;
}

bool DirectAvailable(void*) { return SDL_GetNumRenderDrivers() > 0; }

PrimaryResult MakePrimary(void* ctx, DisplayBuffer* b) {
  auto* c = static_cast<OpenContext*>(ctx);
  // The renderer is dropped first because the window surface cannot be used while a renderer owns
  // the window.
  DropRenderer(c);  // a window shows either its surface or a renderer
  SDL_Surface* s = SDL_GetWindowSurface(c->window);
  if (!s) return PRIMARY_CANNOT_LOCK;
  // Locking and unlocking at once only proves the surface can be locked; the real lock happens per
  // frame in DisplayBufferLock.
  if (SDL_MUSTLOCK(s)) {
    if (SDL_LockSurface(s) != 0) return PRIMARY_CANNOT_LOCK;
    SDL_UnlockSurface(s);
  }
  uint32_t code = SdlFormatCode(s->format->format);
  if (!code) return PRIMARY_NO_FORMAT;
  // Remembered so later locks can detect a format change, for example after a display mode change.
  c->surface->window_format = s->format->format;
  b->flags = (b->flags & ~BUFFER_FORMAT_MASK) | code;
  return PRIMARY_MADE;
}

bool MakeDib(void* ctx, DisplayBuffer* b) {
  auto* c = static_cast<OpenContext*>(ctx);
  DropRenderer(c);
  uint32_t screen = SDL_GetWindowPixelFormat(c->window);
  // The red mask is read only for 2-byte screens, where it decides between codes 10 and 9; other
  // depths pass 0.
  uint32_t bytes = DepthOfFormat(screen) / 8;
  int bpp;
  Uint32 red = 0, green, blue, alpha;
  if (bytes == 2) SDL_PixelFormatEnumToMasks(screen, &bpp, &red, &green, &blue, &alpha);
  const uint32_t code = DibFormatCode(bytes, red);
  uint32_t format;
  switch (code) {
    case 10: format = SDL_PIXELFORMAT_RGB565; break;
    case 9: format = SDL_PIXELFORMAT_RGB555; break;
    case 1: format = SDL_PIXELFORMAT_BGR24; break;
    case 3: format = SDL_PIXELFORMAT_RGB888; break;
    default: return false;  // 8-bit screens (or none known)
  }
  // The width is padded so that a row fills whole 32-byte units.
  uint32_t padded = ((b->video_width * bytes + 31) & ~31u) / bytes;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, int(padded), int(b->video_height), int(bytes * 8), format);
  if (!s) return false;
  // Without blending, blits from this surface copy pixels instead of mixing alpha.
  SDL_SetSurfaceBlendMode(s, SDL_BLENDMODE_NONE);
  // Zero is black for each RGB code this function accepts.
  SDL_FillRect(s, nullptr, 0);
  c->surface->soft = s;
  b->flags = (b->flags & ~BUFFER_FORMAT_MASK) | code;
  return true;
}

// Declared ahead because MakeSurface uploads the initial black picture.
void UploadRect(DisplaySurface* d, uint32_t code, int x, int y, int w, int h);

bool MakeSurface(void* ctx, DisplayBuffer* b, uint32_t style) {
  auto* c = static_cast<OpenContext*>(ctx);
  DisplaySurface* d = c->surface;
  const bool accelerated = IsAcceleratedStyle(style);
  // A kept renderer is reused only when it is of the kind this style wants.
  if (c->renderer && c->accelerated != accelerated) DropRenderer(c);
  if (!c->renderer) {
    // Our own renderer is null at this point, so any renderer found belongs to something else; SDL
    // allows one renderer per window.
    if (SDL_GetRenderer(c->window)) return false;  // another buffer draws on this window
    c->renderer = SDL_CreateRenderer(c->window, -1, accelerated ? SDL_RENDERER_ACCELERATED : SDL_RENDERER_SOFTWARE);
    if (!c->renderer) return false;
    c->accelerated = accelerated;
  }
  uint32_t format;
  switch (style) {
    case STYLE_OVERLAY_YV12: case STYLE_OFFSCREEN_YV12: format = SDL_PIXELFORMAT_YV12; break;
    case STYLE_OVERLAY_YUY2: case STYLE_OFFSCREEN_YUY2: format = SDL_PIXELFORMAT_YUY2; break;
    case STYLE_OVERLAY_UYVY: case STYLE_OFFSCREEN_UYVY: format = SDL_PIXELFORMAT_UYVY; break;
    default: format = SDL_GetWindowPixelFormat(c->window); break;  // the screen's format
  }
  uint32_t code = SdlFormatCode(format);
  if (!code) return false;
  const bool yuv = code >= 13;
  uint32_t tw = b->video_width, th = b->video_height;
  // YUV textures need even sides, so 641x481 becomes 642x482.
  if (yuv) tw = (tw + 1) & ~1u, th = (th + 1) & ~1u;
  SDL_Texture* t = SDL_CreateTexture(c->renderer, format, SDL_TEXTUREACCESS_STREAMING, int(tw), int(th));
  if (!t) return false;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
  uint32_t bytes = BytesPerPixelOfCode(code);
  // Example: YUY2 at 642 wide gives 1284 bytes, padded to 1296. YV12 at 642 wide gives 656.
  int32_t pitch = int32_t((tw * bytes + 15) & ~15u);
  // YV12 adds two chroma planes of (pitch/2) x (th/2), half the luma size in total. For 656x482
  // that is 316192 + 158096 bytes.
  uint64_t size = uint64_t(pitch) * th + (code == 15 ? uint64_t(pitch) * th / 2 : 0);
  // kepmalloc takes a 32-bit size, so larger sizes are treated like a failed allocation.
  uint8_t* shadow = size < 0xFFFFFFFFu ? static_cast<uint8_t*>(kepmalloc(uint32_t(size))) : nullptr;
  if (!shadow) {
    SDL_DestroyTexture(t);
    return false;
  }
  d->texture = t;
  d->shadow = shadow;
  d->shadow_pitch = pitch;
  d->texture_width = tw, d->texture_height = th;
  // Shadow and texture both start black, so a Present before the first frame shows black.
  FillBlack(code, shadow, pitch, tw, th);
  UploadRect(d, code, 0, 0, int(tw), int(th));
  b->flags = (b->flags & ~BUFFER_FORMAT_MASK) | code;
  return true;
}

// Styles 2-10 accept every scaling bit. Style 1 accepts none, so DisplayBufferSetScale only allows
// the picture's own size there.
uint32_t StyleCaps(void*, uint32_t style) {
  // The window surface is shown as it is; a software surface is blitted and a texture
  // copied by the renderer, and both stretch and shrink by any amount.
  return style == STYLE_PRIMARY ? 0 : SCALE_ALL;
}

// Walks the display's modes for an exact width and height, and an exact depth unless depth is 0.
// The first mode that both SDL_SetWindowDisplayMode and fullscreen accept wins; any failure moves
// on to the next mode.
bool SetMode(void* ctx, uint32_t width, uint32_t height, uint32_t depth) {
  auto* c = static_cast<OpenContext*>(ctx);
  int display = DisplayOf(c->window);
  int count = SDL_GetNumDisplayModes(display);
  for (int i = 0; i < count; ++i) {
    SDL_DisplayMode mode;
    if (SDL_GetDisplayMode(display, i, &mode) != 0) continue;
    if (uint32_t(mode.w) != width || uint32_t(mode.h) != height) continue;
    if (depth != 0 && DepthOfFormat(mode.format) != depth) continue;
    if (SDL_SetWindowDisplayMode(c->window, &mode) != 0) continue;
    if (SDL_SetWindowFullscreen(c->window, SDL_WINDOW_FULLSCREEN) != 0) continue;
    return true;
  }
  return false;
}

// In fullscreen this uses the window's mode, otherwise the display's current mode. It returns 0
// when neither can be read.
uint32_t ScreenDepth(void* ctx) {
  auto* c = static_cast<OpenContext*>(ctx);
  SDL_DisplayMode mode;
  if (SDL_GetWindowFlags(c->window) & SDL_WINDOW_FULLSCREEN) {
    if (SDL_GetWindowDisplayMode(c->window, &mode) == 0) return DepthOfFormat(mode.format);
  }
  if (SDL_GetCurrentDisplayMode(DisplayOf(c->window), &mode) != 0) return 0;
  return DepthOfFormat(mode.format);
}

// Leaving fullscreen is how a mode set by SetMode is undone.
void RestoreMode(void* ctx) { SDL_SetWindowFullscreen(static_cast<OpenContext*>(ctx)->window, 0); }

DisplayDeviceOps DeviceOps(OpenContext* c) {
  // The order must match the function-pointer fields of DisplayDeviceOps.
  return {c, DirectAvailable, MakePrimary, MakeDib, MakeSurface, StyleCaps, SetMode, ScreenDepth, RestoreMode};
}

// Clipping example for YUY2: x=3, w=4 becomes x0=2 and x1=8, so 6 pixels are uploaded.
void UploadRect(DisplaySurface* d, uint32_t code, int x, int y, int w, int h) {
  // Clip to the texture; YUV rectangles start and end on even pixels (and YV12 rows).
  int tw = int(d->texture_width), th = int(d->texture_height);
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min(tw, x + w), y1 = std::min(th, y + h);
  if (code >= 13) x0 &= ~1, x1 = std::min(tw, (x1 + 1) & ~1);
  if (code == 15) y0 &= ~1, y1 = std::min(th, (y1 + 1) & ~1);
  if (x1 <= x0 || y1 <= y0) return;
  SDL_Rect r{x0, y0, x1 - x0, y1 - y0};
  const int32_t pitch = d->shadow_pitch;
  // SDL_UpdateYUVTexture takes Y, U, V in that order, while the shadow stores V before U. So the U
  // pointer is computed past the V plane and passed first.
  if (code == 15) {
    const int32_t half = pitch / 2;
    const uint8_t* luma = d->shadow + int64_t(y0) * pitch + x0;
    const uint8_t* v_plane = d->shadow + int64_t(pitch) * th;
    const uint8_t* u_plane = v_plane + int64_t(half) * (th / 2);
    // x0 and y0 are even here, so halving them lands exactly on the matching chroma sample.
    int64_t chroma_at = int64_t(y0 / 2) * half + x0 / 2;
    SDL_UpdateYUVTexture(d->texture, &r, luma, pitch, u_plane + chroma_at, half, v_plane + chroma_at, half);
    return;
  }
  uint32_t bytes = BytesPerPixelOfCode(code);
  // Single-plane formats upload straight from the rectangle's first byte in the shadow.
  SDL_UpdateTexture(d->texture, &r, d->shadow + int64_t(y0) * pitch + int64_t(x0) * bytes, pitch);
}

// The picture's rectangle in the client area at the shown size.
SDL_Rect PictureOnWindow(const DisplayBuffer* b) {
  return {b->offset_x, b->offset_y, int(b->scaled_width), int(b->scaled_height)};
}

// A picture rectangle scaled to the shown size and placed in the client area; the edges
// are scaled, so that neighbouring rectangles meet without gaps.
SDL_Rect ScaledRect(const DisplayBuffer* b, const DisplayRect& r) {
  // Edges are scaled one by one, so neighbouring rectangles share an edge. Example: video 320
  // shown at 640, rect left 10 width 5 maps to left 20, width sx(15)-20 = 10. The 64-bit product
  // keeps v*scaled from overflowing.
  auto sx = [&](int64_t v) { return int(v * b->scaled_width / b->video_width); };
  auto sy = [&](int64_t v) { return int(v * b->scaled_height / b->video_height); };
  int left = sx(r.left), top = sy(r.top);
  return {b->offset_x + left, b->offset_y + top, sx(int64_t(r.left) + r.width) - left,
          sy(int64_t(r.top) + r.height) - top};
}

bool ClipToPicture(const DisplayBuffer* b, const DisplayRect& in, DisplayRect* out) {
  // Sums are formed in 64 bits so left+width cannot overflow. An empty or fully outside rectangle
  // returns false.
  int32_t x0 = std::max(0, in.left), y0 = std::max(0, in.top);
  int64_t x1 = std::min<int64_t>(b->video_width, int64_t(in.left) + in.width);
  int64_t y1 = std::min<int64_t>(b->video_height, int64_t(in.top) + in.height);
  if (x1 <= x0 || y1 <= y0) return false;
  *out = {x0, y0, int32_t(x1 - x0), int32_t(y1 - y0)};
  return true;
}

void DrawCaptionOnSurface(DisplaySurface* d, SDL_Surface* window_surface) {
  if (!d->caption || !window_surface) return;
  // Caption coordinates are relative to the window surface, the same origin as the picture offset.
  SDL_Rect at{d->caption_x, d->caption_y, d->caption->w, d->caption->h};
  SDL_BlitSurface(d->caption, nullptr, window_surface, &at);
}

// Texture styles: the whole client area is drawn again and presented.
void Present(DisplayBuffer* b) {
  DisplaySurface* d = b->surface;
  // Each Present clears the whole target, so everything outside the picture and caption comes out
  // black.
  SDL_SetRenderDrawColor(d->renderer, 0, 0, 0, 255);
  SDL_RenderClear(d->renderer);
  // Only video_width x video_height of the texture is copied, leaving out the even-side padding
  // row or column.
  SDL_Rect src{0, 0, int(b->video_width), int(b->video_height)};
  SDL_Rect dst = PictureOnWindow(b);
  SDL_RenderCopy(d->renderer, d->texture, &src, &dst);
  if (d->caption) {
    // If the texture cannot be made, that present skips the caption and the next one tries again.
    if (!d->caption_texture) d->caption_texture = SDL_CreateTextureFromSurface(d->renderer, d->caption);
    SDL_Rect at{d->caption_x, d->caption_y, d->caption->w, d->caption->h};
    if (d->caption_texture) SDL_RenderCopy(d->renderer, d->caption_texture, nullptr, &at);
  }
  SDL_RenderPresent(d->renderer);
}

void RefreshWindowPlacement(DisplayBuffer* b) {
  int top = 0, left = 0, bottom = 0, right = 0;
  // Borders count as 0 when SDL cannot report them. The client offset then equals the left and top
  // borders.
  if (SDL_GetWindowBordersSize(b->window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
  b->border_left = left, b->border_top = top, b->border_right = right, b->border_bottom = bottom;
  b->client_x = left, b->client_y = top;
  SDL_GetWindowPosition(b->window, &b->screen_client_x, &b->screen_client_y);
  // The outer window size is the shown size plus the borders, so it changes whenever
  // DisplayBufferSetScale changes scaled_width or scaled_height.
  b->window_width = b->scaled_width + uint32_t(left + right);
  b->window_height = b->scaled_height + uint32_t(top + bottom);
}

}  // namespace

DisplayBuffer* DisplayBufferOpen(SDL_Window* window, uint32_t width, uint32_t height, uint32_t flags) {
  // Zero sizes, sizes above 16384 and a null window are all rejected with the no-style text.
  if (!window || width == 0 || height == 0 || width > 16384 || height > 16384) {
    SetDisplayError(kDisplayNoStyle);
    return nullptr;
  }
  // Window surfaces are the window system's own frame buffers (not a texture that SDL
  // draws with a renderer of its own, which would keep the texture styles' renderers off
  // the window). A user's SDL_FRAMEBUFFER_ACCELERATION setting still wins.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  // One block holds both structs. memset zeroes everything, so the failure cleanup and
  // DisplayBufferClose can simply test pointers.
  auto* b = static_cast<DisplayBuffer*>(kepmalloc(sizeof(DisplayBuffer) + sizeof(DisplaySurface)));
  if (!b) {
    SetDisplayError(kDisplayNoStyle);
    return nullptr;
  }
  std::memset(b, 0, sizeof(DisplayBuffer) + sizeof(DisplaySurface));
  b->surface = reinterpret_cast<DisplaySurface*>(b + 1);
  b->window = window;
  b->video_width = b->scaled_width = width;
  b->video_height = b->scaled_height = height;

  OpenContext c{window, b->surface, nullptr, false};
  DisplayDeviceOps ops = DeviceOps(&c);
  // On failure the renderer kept in the context and any software surface are released before the
  // block is freed.
  if (!ChooseDisplayStyle(ops, b, flags)) {
    DropRenderer(&c);
    if (b->surface->soft) SDL_FreeSurface(b->surface->soft);
    kepfree(b);
    return nullptr;
  }
  // From here the buffer owns the renderer; the stack context is discarded.
  b->surface->renderer = c.renderer;  // kept by a texture style; none for styles 1 and 2
  SDL_DisplayMode mode;
  if (SDL_GetCurrentDisplayMode(DisplayOf(window), &mode) == 0) {
    b->screen_width = uint32_t(mode.w), b->screen_height = uint32_t(mode.h);
  }
  // Read after the style choice, which may have switched to a full-screen mode.
  b->screen_depth = ScreenDepth(&c);
  RefreshWindowPlacement(b);
  return b;
}

void DisplayBufferClose(DisplayBuffer* b) {
  if (!b) return;
  DisplaySurface* d = b->surface;
  OpenContext c{b->window, d, nullptr, false};
  // Mode release comes first and may restore the desktop mode. Textures are destroyed before the
  // renderer that created them.
  ReleaseDisplayMode(DeviceOps(&c), b);
  if (d->caption_texture) SDL_DestroyTexture(d->caption_texture);
  if (d->caption) SDL_FreeSurface(d->caption);
  if (d->texture) SDL_DestroyTexture(d->texture);
  if (d->renderer) SDL_DestroyRenderer(d->renderer);
  if (d->soft) SDL_FreeSurface(d->soft);
  kepfree(d->shadow);
  std::memset(b, 0, sizeof(DisplayBuffer) + sizeof(DisplaySurface));
  kepfree(b);
}

int DisplayBufferLock(DisplayBuffer* b) {
  DisplaySurface* d = b->surface;
  b->pointer = nullptr;
  // Only style 1 can fail to lock. Styles 2-10 hand out memory this buffer owns.
  if (b->style == STYLE_PRIMARY) {
    SDL_Surface* s = SDL_GetWindowSurface(b->window);
    // The picture must lie inside the window surface, in the format it was opened with.
    bool fits = s && b->offset_x >= 0 && b->offset_y >= 0 && int64_t(b->offset_x) + b->video_width <= s->w &&
                int64_t(b->offset_y) + b->video_height <= s->h && s->format->format == d->window_format;
    if (!fits || (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0)) {
      b->flags |= BUFFER_REDRAW;
      return 0;
    }
    // Example: offset (10,20), pitch 2560, 4 bytes per pixel gives pixels + 51200 + 40.
    b->pointer = static_cast<uint8_t*>(s->pixels) + int64_t(b->offset_y) * s->pitch +
                 int64_t(b->offset_x) * s->format->BytesPerPixel;
    b->pitch = s->pitch;
    return 1;
  }
  if (b->style == STYLE_DIB) {
    b->pointer = static_cast<uint8_t*>(d->soft->pixels);
    b->pitch = d->soft->pitch;
    return 1;
  }
  b->pointer = d->shadow;
  b->pitch = d->shadow_pitch;
  return 1;
}

void DisplayBufferUnlock(DisplayBuffer* b) {
  // A non-null pointer means the lock succeeded, so only then is the window surface unlocked.
  if (b->style == STYLE_PRIMARY && b->pointer) {
    SDL_Surface* s = SDL_GetWindowSurface(b->window);
    if (s && SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
  }
  b->pointer = nullptr;
  // Clearing the redraw flag here makes a frame written between Lock and Unlock count as the full
  // redraw.
  b->flags &= ~BUFFER_REDRAW;
}

void DisplayBufferBlit(DisplayBuffer* b, const DisplayRect* rects, int count) {
  DisplaySurface* d = b->surface;
  const DisplayRect whole{0, 0, int32_t(b->video_width), int32_t(b->video_height)};
  if (!rects) rects = &whole, count = 1;
  const uint32_t code = b->flags & BUFFER_FORMAT_MASK;
  // For texture styles the rectangles only limit what is uploaded; the whole window is still
  // presented.
  if (IsTextureStyle(b->style)) {
    for (int i = 0; i < count; ++i) {
      DisplayRect r;
      if (ClipToPicture(b, rects[i], &r)) UploadRect(d, code, r.left, r.top, r.width, r.height);
    }
    Present(b);
    return;
  }
  SDL_Surface* ws = SDL_GetWindowSurface(b->window);
  if (!ws) return;
  std::vector<SDL_Rect> shown;
  for (int i = 0; i < count; ++i) {
    DisplayRect r;
    if (!ClipToPicture(b, rects[i], &r)) continue;
    SDL_Rect dst = ScaledRect(b, r);
    if (b->style == STYLE_DIB) {
      SDL_Rect src{r.left, r.top, r.width, r.height};
      // Shrinking can collapse a rectangle. At 640 shown as 320, left 2 width 1 maps to sx(2)=1
      // and sx(3)=1, width 0, so it is skipped.
      if (dst.w <= 0 || dst.h <= 0) continue;
      if (dst.w == src.w && dst.h == src.h) SDL_BlitSurface(d->soft, &src, ws, &dst);
      else SDL_BlitScaled(d->soft, &src, ws, &dst);
    } else {
      // The window surface holds the picture already; clip what is shown to the surface.
      SDL_Rect bounds{0, 0, ws->w, ws->h};
      // In style 1 the picture is already in the window surface, so it only needs clipping.
      if (!SDL_IntersectRect(&dst, &bounds, &dst)) continue;
    }
    if (dst.w > 0 && dst.h > 0) shown.push_back(dst);
  }
  // All shown rectangles go to the window system in one update.
  if (!shown.empty()) SDL_UpdateWindowSurfaceRects(b->window, shown.data(), int(shown.size()));
}

void DisplayBufferClear(DisplayBuffer* b) {
  if (!DisplayBufferLock(b)) return;
  const uint32_t code = b->flags & BUFFER_FORMAT_MASK;
  // Texture styles clear the whole texture, padding included, and upload it. The others fill only
  // the picture area at the locked pointer, which for style 1 starts at the offset.
  if (IsTextureStyle(b->style)) {
    DisplaySurface* d = b->surface;
    FillBlack(code, d->shadow, d->shadow_pitch, d->texture_width, d->texture_height);
    UploadRect(d, code, 0, 0, int(d->texture_width), int(d->texture_height));
  } else {
    FillBlack(code, b->pointer, b->pitch, b->video_width, b->video_height);
  }
  DisplayBufferUnlock(b);
}

int DisplayBufferSetScale(DisplayBuffer* b, uint32_t width, uint32_t height) {
  // 0 means the screen size recorded at open. If that size is also 0, the dimension is rejected.
  if (width == 0) width = b->screen_width;
  if (height == 0) height = b->screen_height;
  // ScaleBitFor names the bit the change needs; any needed bit missing from caps rejects that
  // dimension. For style 1 only the unchanged size passes.
  bool width_ok = width != 0 && (ScaleBitFor(b->video_width, width, SCALE_WIDTH_UP_INTEGER) & ~b->caps) == 0;
  bool height_ok = height != 0 && (ScaleBitFor(b->video_height, height, SCALE_HEIGHT_UP_INTEGER) & ~b->caps) == 0;
  if (width_ok) b->scaled_width = width;
  if (height_ok) b->scaled_height = height;
  // Window placement is recomputed even when neither size was accepted.
  RefreshWindowPlacement(b);
  return width_ok && height_ok;
}

void DisplayBufferSetOffset(DisplayBuffer* b, int32_t x, int32_t y) {
  // Moving the picture sets the redraw flag, because style 1 keeps the picture at its offset
  // inside the window surface.
  if (x != b->offset_x || y != b->offset_y) b->flags |= BUFFER_REDRAW;
  b->offset_x = x, b->offset_y = y;
}

void DisplayBufferCheckPosition(const DisplayBuffer* b, int32_t* x, int32_t* y) {
  uint32_t bytes = b->screen_depth / 8;
  *x = AlignWindowX(*x, b->border_left, bytes ? bytes : 4);
  if (b->style == STYLE_PRIMARY) {
    // Keep the picture on the screen.
    int32_t max_x = int32_t(b->screen_width) - int32_t(b->scaled_width) - b->border_left;
    int32_t max_y = int32_t(b->screen_height) - int32_t(b->scaled_height) - b->border_top;
    *x = std::max(-b->border_left, std::min(*x, max_x));
    *y = std::max(-b->border_top, std::min(*y, max_y));
  }
}

// A null buffer gives the empty text.
const char* DisplayBufferDescription(const DisplayBuffer* b) { return b ? BlitStyleDescription(b->style) : ""; }

void DisplayBufferSetCaption(DisplayBuffer* b, SDL_Surface* picture, int32_t x, int32_t y) {
  DisplaySurface* d = b->surface;
  // The old caption and its texture are always released first, so passing null removes the
  // caption.
  if (d->caption_texture) SDL_DestroyTexture(d->caption_texture);
  if (d->caption) SDL_FreeSurface(d->caption);
  d->caption_texture = nullptr;
  d->caption = nullptr;
  if (!picture) return;
  // Converting makes a private copy, so the caller keeps ownership of picture. If conversion
  // fails, the buffer is left with no caption.
  d->caption = SDL_ConvertSurfaceFormat(picture, SDL_PIXELFORMAT_ARGB8888, 0);
  if (!d->caption) return;
  SDL_SetSurfaceBlendMode(d->caption, SDL_BLENDMODE_NONE);
  d->caption_x = x, d->caption_y = y;
  // Texture styles present the whole window at once; surface styles blit the caption and update
  // only its clipped rectangle.
  if (IsTextureStyle(b->style)) {
    Present(b);
    return;
  }
  SDL_Surface* ws = SDL_GetWindowSurface(b->window);
  if (!ws) return;
  DrawCaptionOnSurface(d, ws);
  SDL_Rect at{x, y, d->caption->w, d->caption->h};
  SDL_Rect bounds{0, 0, ws->w, ws->h};
  if (SDL_IntersectRect(&at, &bounds, &at)) SDL_UpdateWindowSurfaceRects(b->window, &at, 1);
}

void DisplayBufferPaint(DisplayBuffer* b) {
  DisplaySurface* d = b->surface;
  // The redraw flag asks the player for a fresh frame after the expose.
  b->flags |= BUFFER_REDRAW;
  if (IsTextureStyle(b->style)) {
    Present(b);
    return;
  }
  SDL_Surface* ws = SDL_GetWindowSurface(b->window);
  if (!ws) return;
  const uint32_t black = SDL_MapRGB(ws->format, 0, 0, 0);
  SDL_Rect p = PictureOnWindow(b);
  // Example: surface 800x600, picture at (80,60) size 640x480. Top and bottom bands are 800x60
  // each, left and right bands 80x480 each.
  if (b->style == STYLE_PRIMARY) {
    // The picture lives in the window surface: paint only around it.
    SDL_Rect around[4] = {{0, 0, ws->w, p.y},
                          {0, p.y + p.h, ws->w, ws->h - (p.y + p.h)},
                          {0, p.y, p.x, p.h},
                          {p.x + p.w, p.y, ws->w - (p.x + p.w), p.h}};
    for (SDL_Rect& r : around)
      if (r.w > 0 && r.h > 0) SDL_FillRect(ws, &r, black);
  } else {
    // Style 2 clears the whole surface, then blits the software picture back, scaled when the
    // shown size differs.
    SDL_FillRect(ws, nullptr, black);
    SDL_Rect src{0, 0, int(b->video_width), int(b->video_height)};
    if (p.w == src.w && p.h == src.h) SDL_BlitSurface(d->soft, &src, ws, &p);
    else SDL_BlitScaled(d->soft, &src, ws, &p);
  }
  DrawCaptionOnSurface(d, ws);
  // The full window surface is updated because the whole client area was drawn.
  SDL_UpdateWindowSurface(b->window);
}

}  // namespace vell
