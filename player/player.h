// The player: the playlist, each file's display buffer and window placement, the main loop
// with its pacing, keys and focus handling, the statistics strip, the closing picture and
// the playback summary.
#pragma once

#include <string>
#include <vector>

#include "player/engine.h"
#include "player/settings.h"
#include "player/update_reminder.h"

struct SDL_Window;

namespace vell {

struct PlayerOptions {
  const PlayerEngine* engine;
  const ReminderOps* reminder;  // run before each file that is not inside the program; null: none
  SDL_Window* window;           // created hidden by CreatePlayerWindow; the player destroys it
  // How long to sleep; null sleeps for real. Tests that drive the timer's clocks advance
  // them here.
  void (*sleep_ms)(uint32_t ms);
};

struct PlayerResult {
  int status = 0;          // the program's exit status
  bool show_summary = false;  // /S was given and frames were played
  std::string summary;     // the playback summary text
};

// Plays the file entries (SDL's video subsystem initialised, SDL events drained by the
// loop) until the playlist ends and the closing picture has been shown, Escape ends it, or
// the window is closed. A file or display buffer that cannot be opened is reported in a
// message box titled "Vell Error" and gives status 1.
PlayerResult RunPlayer(const PlayerSettings& settings, const std::vector<std::string>& files,
                       const PlayerOptions& options);

}  // namespace vell
