// vellplay: plays Vell files in a window with sound.
//
//   vellplay FILE.vel [FILE2.vel ...] [-X... or /X... switches]   (vellplay --help lists them)
//   vellplay --bundle MOVIE.vel -o PROGRAM [switches...]          (a self-playing program)
//
// Without a display, SDL_VIDEODRIVER=dummy (and SDL_AUDIODRIVER=dummy or disk) play
// headless; the summary of /S then goes to stdout.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/message.h"
#include "platform/profile.h"
#include "player/bundle.h"
#include "player/decoder_engine.h"
#include "player/player.h"
#include "player/settings.h"
#include "player/stored_command_line.h"
#include "player/window.h"

using namespace vell;

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--bundle") == 0) return RunBundleCommand(argc - 1, argv + 1);

  PlayerCommandLine line = BuildPlayerCommandLine(OwnStoredCommandLine(), argc, argv);
  if (line.help) {
    std::fputs(PlayerHelpText().c_str(), stdout);
    return 0;
  }
  char quick_play[kQuickPlayMax + 1];
  ProfileGetString(kProfileSection, kQuickPlayKey, "", quick_play, sizeof quick_play);
  ApplyQuickPlay(&line, quick_play);
  PlayerSettings settings;
  std::string switches = line.switches;
  const bool valid = ParsePlayerSwitches(&switches, &settings);

  // Message boxes need the video subsystem; without one they go to stderr.
  const bool video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  const std::string no_video = video ? "" : SDL_GetError();
  if (video) PlatformUseSdlDisplay();
  if (!valid || line.files.empty()) {
    PlatformMessageBox(PlayerHelpText().c_str(), "Vell Video Player Help", MESSAGE_INFO);
    SDL_Quit();
    return 1;
  }
  if (!video) {
    std::fprintf(stderr,
                 "vellplay: no display to play on (%s). To play without one, set SDL_VIDEODRIVER=dummy "
                 "(and SDL_AUDIODRIVER=dummy or disk).\n",
                 no_video.c_str());
    return 1;
  }
  std::string why;
  SDL_Window* window = CreatePlayerWindow(settings, &why);
  if (!window) {
    PlatformMessageBox("Error creating window.", "Windows", MESSAGE_ERROR);
    SDL_Quit();
    return 1;
  }
  SDL_Cursor* blank = settings.hide_cursor ? HideCursorOverWindow() : nullptr;
  SelectPlayerSoundDriver(settings.wave_out);

  PlayerEngine engine = DecoderEngine();
  ReminderOps reminder = PlatformReminderOps();
  PlayerOptions options{&engine, &reminder, window, nullptr};
  PlayerResult result = RunPlayer(settings, line.files, options);
  if (result.show_summary) {
    SDL_Delay(10);
    if (PlatformHasDisplay()) PlatformMessageBox(result.summary.c_str(), "Vell Playback Summary", MESSAGE_INFO);
    else std::fputs(result.summary.c_str(), stdout);
  }
  if (blank) SDL_FreeCursor(blank);
  SDL_Quit();
  return result.status;
}
