// The user's profile: named strings in sections of an INI file, the Linux home of the
// settings a Windows program keeps in its user profile.
//
// The file is $VELL_PROFILE when that is set (tests point it at a file of their own),
// else $XDG_CONFIG_HOME/kestrune/profile.ini, else ~/.config/kestrune/profile.ini.
// Section and key names match without regard to case; values are trimmed. Lines that are
// not "[section]" or "key=value" (comments, blanks, anything damaged) are kept as they are
// when the file is rewritten.
#pragma once

#include <string>

namespace vell {

std::string ProfilePath();

// The value of `key` in `section`, or `default_value` when the file, section or key is
// missing. At most kProfileValueMax characters are returned.
std::string GetProfileString(const char* section, const char* key, const char* default_value);

// Stores the value (creating the file and its folder when needed; the file is replaced
// as a whole, so a failed write leaves the old one). Returns false on failure.
bool WriteProfileString(const char* section, const char* key, const char* value);

constexpr size_t kProfileValueMax = 4095;
constexpr size_t kProfileFileMax = 1 << 20;  // larger files are read only this far

// The same on the text of a profile file, for the two above and for tests.
std::string ProfileLookup(const std::string& text, const char* section, const char* key,
                          const char* default_value);
std::string ProfileUpdate(const std::string& text, const char* section, const char* key, const char* value);

}  // namespace vell
