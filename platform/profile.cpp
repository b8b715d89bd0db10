// Profile strings read from an INI file.
#include "platform/profile.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vell {

namespace {

// The profile path in `path` (PATH_MAX bytes); false when no location is known.
bool ProfilePath(char* path, size_t size) {
  if (const char* file = std::getenv("KESTRUNE_PROFILE"); file && *file)
    return std::snprintf(path, size, "%s", file) < int(size);
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::snprintf(path, size, "%s/kestrune/profile.ini", config) < int(size);
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::snprintf(path, size, "%s/.config/kestrune/profile.ini", home) < int(size);
  return false;
}

// Drops blanks at both ends in place; returns the start.
char* Strip(char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  size_t n = std::strlen(s);
  while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = 0;
  return s;
}

uint32_t Store(const char* value, char* out, uint32_t out_size) {
  if (!out || !out_size) return 0;
  const size_t n = value ? std::strlen(value) : 0;
  const size_t kept = n < out_size - 1 ? n : out_size - 1;
  if (kept) std::memcpy(out, value, kept);
  out[kept] = 0;
  return uint32_t(kept);
}

}  // namespace

uint32_t ProfileGetString(const char* section, const char* key, const char* default_value, char* out,
                          uint32_t out_size) {
  char path[4096];
  FILE* f = ProfilePath(path, sizeof path) ? std::fopen(path, "r") : nullptr;
  if (!f) return Store(default_value, out, out_size);
  char line[1024];
  bool in_section = false;
  uint32_t stored = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char* s = Strip(line);
    if (*s == ';' || *s == '#' || !*s) continue;
    if (*s == '[') {
      char* close = std::strchr(s, ']');
      if (close) *close = 0;
      in_section = strcasecmp(Strip(s + 1), section) == 0;
      continue;
    }
    char* eq = std::strchr(s, '=');
    if (!in_section || !eq) continue;
    *eq = 0;
    if (strcasecmp(Strip(s), key) != 0) continue;
    stored = Store(Strip(eq + 1), out, out_size);
    found = true;
  }
  std::fclose(f);
  return found ? stored : Store(default_value, out, out_size);
}

}  // namespace vell
