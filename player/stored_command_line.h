// The player's own stored command line: 512 '~' characters in an ELF section of the
// program, which `vellplay --bundle` (or any tool) can overwrite in the program file.
#pragma once

#include <string>

namespace vell {

// The text stored in this program: the bytes before the first '~' or zero byte, at most
// 512 of them.
std::string OwnStoredCommandLine();

}  // namespace vell
