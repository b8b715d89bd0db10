/*
 * Makes the player's SDL2 window with a drawn icon, hides the mouse cursor, and loads a TrueType
 * font to draw the statistics strip. OpenStatisticsFont must succeed before RenderStatisticsStrip
 * can draw anything, because the strip's height comes from the font's line height.
 * CloseStatisticsFont closes the font and shuts SDL_ttf down, matching the initialisation in
 * OpenStatisticsFont. The sample width is measured on kStatisticsSample, which gives the width of
 * a full line.
 */
#include <SDL.h>
#include <SDL_ttf.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "player/engine.h"
#include "player/window.h"

namespace vell {
namespace {

// The window's icon: the closing picture's round play button at 32 x 32.
SDL_Surface* MakeIcon() {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!s) return nullptr;
  auto* px = static_cast<uint32_t*>(s->pixels);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Distances are measured from pixel centres to the icon's centre at (16, 16).
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16, d = std::hypot(dx, dy);
      uint32_t c = 0;  // transparent
      // Later layers overwrite earlier ones, so the ring, the button and the play sign must be
      // painted in this order.
      if (d < 15.5) c = 0xFFFFA030;                          // the ring
      if (d < 13) c = 0xFF24389A;                            // the button
      // The triangle narrows from a half height of 13 * 7 / 13 = 7 at dx = -5 down to 0 at its
      // tip, dx = 8.
      if (dx > -5 && dx < 8 && std::fabs(dy) < (8 - dx) * 7 / 13) c = 0xFFFAFAF5;  // play
      // The pitch is in bytes, so it is divided by 4 to count 32-bit pixels.
      px[y * (s->pitch / 4) + x] = c;
    }
  return s;
}

}  // namespace

SDL_Window* CreatePlayerWindow(const PlayerSettings& st, std::string* error) {
  Uint32 flags = SDL_WINDOW_HIDDEN;
  // Every style other than WINDOW_NORMAL gets no frame.
  if (st.window_style != WINDOW_NORMAL) flags |= SDL_WINDOW_BORDERLESS;
  if (st.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  SDL_Window* w = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 32, 32, flags);
  if (!w) {
    *error = SDL_GetError();
    return nullptr;
  }
  if (SDL_Surface* icon = MakeIcon()) {
    SDL_SetWindowIcon(w, icon);
    SDL_FreeSurface(icon);
  }
  return w;
}

SDL_Cursor* HideCursorOverWindow() {
  // 32 x 32 bits, with both the data and the mask zero: every pixel of SDL's monochrome cursor is
  // transparent.
  static const Uint8 kZeros[32 * 32 / 8] = {};
  SDL_Cursor* blank = SDL_CreateCursor(kZeros, kZeros, 32, 32, 0, 0);
  if (blank) SDL_SetCursor(blank);
  else SDL_ShowCursor(SDL_DISABLE);
  return blank;
}

bool OpenStatisticsFont(StatisticsFont* f, std::string* error) {
  if (!TTF_WasInit() && TTF_Init() != 0) {
    *error = TTF_GetError();
    return false;
  }
  std::vector<std::string> candidates;
  // An empty VELL_FONT is ignored; a set one is tried before the built-in paths.
  if (const char* own = std::getenv("VELL_FONT"); own && *own) candidates.push_back(own);
  for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                           "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                           "/usr/share/fonts/truetype/freefont/FreeSans.ttf"})
    candidates.push_back(path);
  for (const std::string& path : candidates) {
    TTF_Font* font = TTF_OpenFont(path.c_str(), 12);
    if (!font) continue;
    int w = 0, h = 0;
    // A font that cannot measure the sample line is closed and skipped.
    if (TTF_SizeUTF8(font, kStatisticsSample, &w, &h) != 0) {
      TTF_CloseFont(font);
      continue;
    }
    f->font = font;
    f->line_height = uint32_t(TTF_FontHeight(font));
    f->sample_width = uint32_t(w);
    return true;
  }
  *error = "no font for the statistics line (install fonts-dejavu-core, or set VELL_FONT)";
  // When no font works, SDL_ttf is shut down before returning false.
  if (TTF_WasInit()) TTF_Quit();
  return false;
}

void CloseStatisticsFont(StatisticsFont* f) {
  if (!f->font) return;
  TTF_CloseFont(f->font);
  f->font = nullptr;
  TTF_Quit();
}

SDL_Surface* RenderStatisticsStrip(const StatisticsFont& f, const std::string& text, uint32_t width) {
  // Without a font or with zero width there is no strip to draw, and null is returned.
  if (!f.font || width == 0) return nullptr;
  SDL_Surface* strip = SDL_CreateRGBSurfaceWithFormat(0, int(width), int(f.line_height), 32, SDL_PIXELFORMAT_ARGB8888);
  if (!strip) return nullptr;
  SDL_FillRect(strip, nullptr, 0xFF000000);
  SDL_Surface* line = TTF_RenderUTF8_Shaded(f.font, text.c_str(), SDL_Color{255, 255, 0, 255}, SDL_Color{0, 0, 0, 255});
  if (line) {
    // Text wider than the strip gives a negative x, and the blit clips it to the strip.
    SDL_Rect at{(int(width) - line->w) / 2, 0, line->w, line->h};  // centred, top-aligned
    SDL_BlitSurface(line, nullptr, strip, &at);
    SDL_FreeSurface(line);
  }
  return strip;
}

}  // namespace vell
