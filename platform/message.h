// Message boxes and Yes/No questions for the toolkit's libraries.
#pragma once

namespace vell {

enum MessageIcon { MESSAGE_INFO = 0, MESSAGE_WARNING = 1, MESSAGE_ERROR = 2 };

// Shows a message to the user: a window when a display is available, otherwise the
// caption and text on stderr. Never blocks an unattended run.
void PlatformMessageBox(const char* text, const char* caption, MessageIcon icon);

}  // namespace vell
