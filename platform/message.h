// Message boxes and Yes/No questions for the toolkit's programs and libraries.
//
// Without a display (no window system, or SDL's dummy and offscreen video drivers) a
// message goes to stderr, and a question is asked on the terminal when stdin is one, else
// answered with its default. Nothing ever waits for a user who cannot be there.
#pragma once

namespace vell {

enum MessageIcon { MESSAGE_INFO = 0, MESSAGE_WARNING = 1, MESSAGE_ERROR = 2 };

// Shows a message to the user: a window when a display is available, otherwise the
// caption and text on stderr.
void PlatformMessageBox(const char* text, const char* caption, MessageIcon icon);

// Asks a Yes/No question; returns true for Yes. The default answers when nobody can.
bool PlatformAskYesNo(const char* text, const char* caption, bool default_yes = false);

// Whether message boxes and web pages can be shown on a display.
bool PlatformHasDisplay();

// Opens a web page in the user's browser (xdg-open), only when a display exists. Returns
// whether the browser was started; it is not waited for.
bool PlatformOpenWebPage(const char* url);

// The display side of the messages, installed by a program that has a window system
// (platform/message_sdl.cpp installs SDL's message boxes). Every operation is required.
struct PlatformDisplayOps {
  bool (*available)();
  bool (*message)(const char* text, const char* caption, MessageIcon icon);  // false: not shown
  int (*ask)(const char* text, const char* caption, bool default_yes);  // 1 yes, 0 no, -1 not asked
};
// Installs the display side (null removes it).
void PlatformSetDisplay(const PlatformDisplayOps* ops);

// Installs SDL2 message boxes; they are used while SDL's video subsystem runs with a
// driver that shows windows.
void PlatformUseSdlDisplay();

}  // namespace vell
