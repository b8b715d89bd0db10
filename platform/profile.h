// The user's profile strings (section "Kestrune" and its keys).
//
// The profile is an INI file: $KESTRUNE_PROFILE when that is set (tests point it at a file of
// their own), else $XDG_CONFIG_HOME/kestrune/profile.ini, else ~/.config/kestrune/profile.ini.
// Sections are "[name]" lines, keys "name=value" lines; names match without regard to case,
// blanks around names and values are dropped, and lines starting with ';' or '#' are
// comments. A missing file is an empty profile.
#pragma once

#include <cstdint>

namespace vell {

// Copies the value of `key` in `section` (or `default_value` when there is none; null is
// empty) to `out`, which holds `out_size` bytes (at least 1); a longer value is cut short.
// Returns the characters stored.
uint32_t ProfileGetString(const char* section, const char* key, const char* default_value, char* out,
                          uint32_t out_size);

}  // namespace vell
