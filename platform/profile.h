// The user's profile strings (section "Kestrune" and its keys): the Linux home of the
// settings a Windows program keeps in its user profile.
//
// The profile is an INI file: $KESTRUNE_PROFILE when that is set (tests point it at a file of
// their own), else $XDG_CONFIG_HOME/kestrune/profile.ini, else ~/.config/kestrune/profile.ini.
// Sections are "[name]" lines, keys "name=value" lines; names match without regard to case,
// blanks around names and values are dropped, and lines starting with ';' or '#' are
// comments. A missing file is an empty profile. Lines that are neither (anything damaged)
// are kept as they are when the file is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vell {

constexpr size_t kProfileValueMax = 4095;    // longer values are cut short
constexpr size_t kProfileFileMax = 1 << 20;  // larger files are read only this far

// The profile file's path ("" when no location is known).
std::string ProfilePath();

// Copies the value of `key` in `section` (or `default_value` when there is none; null is
// empty) to `out`, which holds `out_size` bytes (at least 1); a longer value is cut short.
// Returns the characters stored.
uint32_t ProfileGetString(const char* section, const char* key, const char* default_value, char* out,
                          uint32_t out_size);

// Stores the value (creating the file and its folder when needed; the file is replaced as a
// whole, so a failed write leaves the old one). Returns false on failure.
bool ProfileWriteString(const char* section, const char* key, const char* value);

// The same on the text of a profile file, for the two above and for tests.
std::string ProfileLookup(const std::string& text, const char* section, const char* key,
                          const char* default_value);
std::string ProfileUpdate(const std::string& text, const char* section, const char* key, const char* value);

}  // namespace vell
