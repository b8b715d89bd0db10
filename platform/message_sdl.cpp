// Message boxes and questions over SDL2, while SDL's video subsystem shows real windows.
#include <SDL.h>

#include <cstring>

#include "platform/message.h"

namespace vell {
namespace {

// Windows appear only while SDL's video subsystem is initialised with a driver other than "dummy"
// or "offscreen", neither of which shows windows.
bool SdlDisplayAvailable() {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0;
}

// Any icon other than error or warning, including values outside the enum, is shown as
// information.
Uint32 BoxFlags(MessageIcon icon) {
  switch (icon) {
    case MESSAGE_ERROR: return SDL_MESSAGEBOX_ERROR;
    case MESSAGE_WARNING: return SDL_MESSAGEBOX_WARNING;
    default: return SDL_MESSAGEBOX_INFORMATION;
  }
}

// SDL returns 0 on success, so a failure reports false and the caller prints to stderr instead.
bool SdlMessage(const char* text, const char* caption, MessageIcon icon) {
  return SDL_ShowSimpleMessageBox(BoxFlags(icon), caption, text, nullptr) == 0;
}

int SdlAsk(const char* text, const char* caption, bool default_yes) {
  // Return picks the default answer, while Escape picks No in both cases: with default Yes, No
  // carries the Escape flag, and otherwise No carries both flags.
  const SDL_MessageBoxButtonData buttons[] = {
      {Uint32(default_yes ? SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT : 0), 1, "Yes"},
      {Uint32(default_yes ? SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT
                          : SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT),
       0, "No"},
  };
  SDL_MessageBoxData box{SDL_MESSAGEBOX_INFORMATION, nullptr, caption, text, 2, buttons, nullptr};
  int pressed = -1;
  // A box that cannot be shown returns -1, so the caller falls back to the terminal.
  if (SDL_ShowMessageBox(&box, &pressed) != 0) return -1;
  return pressed == 1 ? 1 : 0;  // closing the box counts as No
}

const PlatformDisplayOps kSdlDisplay = {SdlDisplayAvailable, SdlMessage, SdlAsk};

}  // namespace

void PlatformUseSdlDisplay() { PlatformSetDisplay(&kSdlDisplay); }

}  // namespace vell
