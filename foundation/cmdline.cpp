// Sorting argv into file names and helper-style switches.
#include "foundation/cmdline.h"

#include <sys/stat.h>

#include <cstring>

namespace vell {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsSwitchName(char c, const char* symbols) { return IsLetter(c) || (c != 0 && std::strchr(symbols, c)); }

bool HasBlank(const std::string& s) {
  for (char c : s) {
    if (static_cast<signed char>(c) <= 32) return true;
  }
  return false;
}

bool PathExists(const char* word) {
  struct stat st;
  return stat(word, &st) == 0;
}

// The switch text after its lead character ('-' or '/'), or null when the word is not a
// switch: a letter, or '-' and a letter for the cancelling form.
const char* SwitchBody(const char* word, const char* symbols) {
  if (word[0] != '-' && word[0] != '/') return nullptr;
  const char* body = word + 1;
  // A switch value never holds a '/' (the helpers end it there), so "/tmp/out.vel" is a
  // path even when it does not exist yet.
  if (word[0] == '/' && std::strchr(body, '/')) return nullptr;
  if (IsSwitchName(body[0], symbols)) return body;
  if (body[0] == '-' && IsSwitchName(body[1], symbols)) return body;
  return nullptr;
}

}  // namespace

SplitArgs SplitCommandLine(int argc, const char* const* argv, const char* symbol_switches) {
  SplitArgs out;
  if (!symbol_switches) symbol_switches = "";
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (!word) continue;
    std::string w = word;
    if (w == "--help") {
      out.help = true;
      continue;
    }
    const char* body = PathExists(word) ? nullptr : SwitchBody(word, symbol_switches);
    if (!body) {
      if (!w.empty()) out.files.push_back(w);
      continue;
    }
    // "/X" and the value; the cancelling form "/-X" takes no value.
    size_t head = body[0] == '-' ? 2 : 1;
    std::string sw = "/" + std::string(body, head);
    std::string value = body + head;
    // The helpers end an unquoted value at a blank or a '/': quote such a value so that a
    // path comes back whole instead of leaving pieces that read as further switches.
    bool needs_quotes = HasBlank(value) || value.find('/') != std::string::npos;
    if (needs_quotes && value.find('"') == std::string::npos) value = "\"" + value + "\"";
    if (!out.switches.empty()) out.switches += ' ';
    out.switches += sw + value;
  }
  return out;
}

std::string JoinFileNames(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) {
    if (!out.empty()) out += ' ';
    if (HasBlank(f) && f.find('"') == std::string::npos) out += "\"" + f + "\"";
    else out += f;
  }
  return out;
}

}  // namespace vell
