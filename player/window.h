// The player's window over SDL2: created hidden at 32 x 32 with the title "Vell Video
// Player", the chosen style and the player's icon; the blank cursor of /C; and the /Q
// statistics strip, drawn with SDL2_ttf in a font from a Debian font package.
#pragma once

#include <cstdint>
#include <string>

#include "player/settings.h"

struct SDL_Window;
struct SDL_Cursor;
struct SDL_Surface;
typedef struct _TTF_Font TTF_Font;

namespace vell {

constexpr char kWindowTitle[] = "Vell Video Player";

// Creates the hidden window (style 0 decorated, 1 and 2 without a frame; + always on top).
// Null with SDL's reason in `error` when it cannot be made.
SDL_Window* CreatePlayerWindow(const PlayerSettings& settings, std::string* error);

// /C: the mouse cursor shows nothing over the player's window: a blank cursor, or where
// the video driver has no cursors of its own, SDL's hidden cursor. Returns the blank
// cursor (the caller frees it with SDL_FreeCursor after the window) or null.
SDL_Cursor* HideCursorOverWindow();

// The statistics strip's font: $VELL_FONT, else the first of a few Debian fonts found.
struct StatisticsFont {
  TTF_Font* font = nullptr;
  uint32_t line_height = 0;   // the strip's height
  uint32_t sample_width = 0;  // the width of the sample line
};
// Opens the font (SDL2_ttf is initialised as needed); false with a reason when none works.
bool OpenStatisticsFont(StatisticsFont* f, std::string* error);
void CloseStatisticsFont(StatisticsFont* f);

// The strip: `width` x line height, black, with the text in yellow centred at the top.
// The caller frees the surface.
SDL_Surface* RenderStatisticsStrip(const StatisticsFont& f, const std::string& text, uint32_t width);

}  // namespace vell
