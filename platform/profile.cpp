// Profile strings in an INI file: read, and rewritten whole.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace vell {
namespace {

// Carriage returns are trimmed too, so files with CRLF line ends parse the same as files with LF.
std::string TrimBlanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Splits at '\n'. A final newline adds no empty last line, but blank lines inside are kept:
// "a\n\nb" gives three lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// "[name]" gives name (a missing ']' takes the rest of the line); anything else is not a
// section line.
bool SectionName(const std::string& line, std::string* name) {
  // Leading blanks are allowed before '['. The name is trimmed, so "[ Kestrune ]" gives
  // "Kestrune".
  std::string t = TrimBlanks(line);
  if (t.empty() || t[0] != '[') return false;
  size_t close = t.find(']');
  *name = TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  return true;
}

bool IsComment(const std::string& trimmed) { return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#'); }

// The line splits at the first '=', so the value may itself hold '=': "a = b=c" gives key "a" and
// value "b=c". A line with an empty key is rejected.
bool KeyValue(const std::string& line, std::string* key, std::string* value) {
  std::string t = TrimBlanks(line);
  if (t.empty() || IsComment(t)) return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = TrimBlanks(t.substr(0, eq));
  *value = TrimBlanks(t.substr(eq + 1));
  return !key->empty();
}

// Reads in 8 KiB pieces until the limit, so the text may overshoot by up to 8191 bytes, which the
// resize below cuts off. A read error ends the loop as if at end of file.
bool ReadWhole(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[8192];
  ssize_t n;
  while (text->size() < kProfileFileMax && (n = read(fd, buf, sizeof buf)) > 0) text->append(buf, size_t(n));
  close(fd);
  if (text->size() > kProfileFileMax) text->resize(kProfileFileMax);
  return true;
}

bool MakeFolders(const std::string& path) {
  // Creates each folder above the file, not the file itself. Starting at 1 skips the leading '/'
  // of an absolute path, so mkdir is never called with "".
  for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
    std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::string ProfilePath() {
  if (const char* file = std::getenv("KESTRUNE_PROFILE"); file && *file) return file;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/kestrune/profile.ini";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/kestrune/profile.ini";
  return "";
}

std::string ProfileLookup(const std::string& text, const char* section, const char* key,
                          const char* default_value) {
  bool inside = false;
  std::string name, k, v;
  // The section flag resets at every header, so repeated sections are all searched, and the first
  // matching key found in any of them wins.
  for (const std::string& line : Lines(text)) {
    if (SectionName(line, &name)) {
      inside = SameName(name, section);
    } else if (inside && KeyValue(line, &k, &v) && SameName(k, key)) {
      return v.substr(0, kProfileValueMax);
    }
  }
  return default_value ? default_value : "";
}

std::string ProfileUpdate(const std::string& text, const char* section, const char* key, const char* value) {
  std::string clean = value ? value : "";
  // The value is kept on one line, because a newline would split it into a second, unrelated line.
  for (char& c : clean)
    if (c == '\n' || c == '\r') c = ' ';  // one line per key
  const std::string entry = std::string(key) + "=" + clean;
  std::vector<std::string> lines = Lines(text);
  auto join = [&] {
    std::string out;
    // Every line gets a newline, so the output always ends with one.
    for (const std::string& line : lines) out += line + "\n";
    return out;
  };
  bool inside = false, found_section = false;
  size_t insert_at = 0;  // after the last key of the (last) matching section
  std::string name, k, v;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (SectionName(lines[i], &name)) {
      inside = SameName(name, section);
      if (inside) found_section = true, insert_at = i + 1;
    } else if (inside && KeyValue(lines[i], &k, &v)) {
      if (SameName(k, key)) {
        lines[i] = entry;
        return join();
      }
      insert_at = i + 1;
    }
  }
  if (found_section) {
    // For example, with "[A]\nx=1\n[B]" and section A, insert_at is 2, so the new key lands before
    // "[B]".
    lines.insert(lines.begin() + long(insert_at), entry);
  } else {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  }
  return join();
}

uint32_t ProfileGetString(const char* section, const char* key, const char* default_value, char* out,
                          uint32_t out_size) {
  // Without room even for the terminator, nothing is written.
  if (!out || !out_size) return 0;
  std::string text;
  const std::string path = ProfilePath();
  // An unknown path or an unreadable file gives the default value.
  std::string value = !path.empty() && ReadWhole(path, &text) ? ProfileLookup(text, section, key, default_value)
                                                              : std::string(default_value ? default_value : "");
  // Cut to fit the buffer: "hello" with out_size 4 stores "hel" and returns 3.
  const size_t kept = std::min<size_t>(value.size(), out_size - 1);
  std::memcpy(out, value.data(), kept);
  out[kept] = 0;
  return uint32_t(kept);
}

bool ProfileWriteString(const char* section, const char* key, const char* value) {
  const std::string path = ProfilePath();
  if (path.empty()) return false;
  std::string text;
  // A failed read leaves the text empty, so a missing file starts as an empty profile.
  ReadWhole(path, &text);
  std::string updated = ProfileUpdate(text, section, key, value);
  if (!MakeFolders(path)) return false;
  // The temporary file sits in the same folder, so rename replaces the profile in one step. The
  // process id keeps two writers from sharing one temporary file.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure, and fsync runs before rename so the new contents are on disk
  // before they replace the old.
  bool ok = write(fd, updated.data(), updated.size()) == ssize_t(updated.size()) && fsync(fd) == 0;
  // close is checked even after an earlier failure, and its result is combined with that failure.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  // On any failure the temporary file is removed and the old profile stays as it was.
  unlink(temp.c_str());
  return false;
}

}  // namespace vell
