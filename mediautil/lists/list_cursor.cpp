// List files and numbered names.
#include "mediautil/lists/list_cursor.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace vell {
namespace {

constexpr uint32_t kLineSize = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Trims ASCII white space in place (names may hold any other byte); returns the start.
char* TrimSpace(char* s) {
  while (IsSpace(*s)) ++s;
  size_t n = std::strlen(s);
  while (n && IsSpace(s[n - 1])) s[--n] = 0;
  return s;
}

// "/S12", "-E-3", "/l2": a switch token of a list line.
bool ParseSwitch(const char* t, char* letter, int32_t* value) {
  if ((t[0] != '/' && t[0] != '-') || !t[1]) return false;
  const char l = char(t[1] & ~0x20);
  if (l != 'S' && l != 'E' && l != 'L') return false;
  const char* p = t + 2;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (!IsDigit(*p)) return false;
  int64_t v = 0;
  for (; IsDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  }
  if (*p) return false;
  *letter = l;
  *value = int32_t(negative ? -v : v);
  return true;
}

bool ParseNumber(const char* p, const char* end, uint32_t* out) {
  if (p == end) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (!IsDigit(*p)) return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = uint32_t(v);
  return true;
}

// Splits "name*n-m" / "name*n" / "name.ext-m" after the last '?' of a numbered name.
void ParseNumbering(ListCursor* c) {
  char* name = c->pattern.name;
  char* last_q = std::strrchr(name, '?');
  c->first_number = 1;
  c->last_number = 0;
  c->capped = false;
  char* star = std::strrchr(last_q, '*');
  char* dash = std::strrchr(last_q, '-');
  const char* end = name + std::strlen(name);
  uint32_t n, m;
  if (star && dash && dash > star && ParseNumber(star + 1, dash, &n) && ParseNumber(dash + 1, end, &m)) {
    c->first_number = n;
    c->last_number = m;
    c->capped = true;
    *star = 0;
  } else if (star && ParseNumber(star + 1, end, &n)) {
    c->first_number = n;
    *star = 0;
  } else if (dash && std::memchr(last_q, '.', size_t(dash - last_q)) && ParseNumber(dash + 1, end, &m)) {
    c->last_number = m;
    c->capped = true;
    *dash = 0;
  }
}

// Parses one line into the cursor's pattern; false for comments and empty lines.
bool ParseLine(ListCursor* c, char* text) {
  char* s = TrimSpace(text);
  if (!*s || *s == '#') return false;
  ListEntry& e = c->pattern;
  e.has_first = e.has_last = false;
  e.first = e.last = 0;
  int32_t repeat = 1;
  // Switch tokens at the end of the line; whatever precedes them is the name.
  for (;;) {
    char* blank = nullptr;
    for (char* p = s + std::strlen(s); p > s; --p)
      if (IsSpace(p[-1])) {
        blank = p - 1;
        break;
      }
    if (!blank) break;
    char letter;
    int32_t value;
    if (!ParseSwitch(blank + 1, &letter, &value)) break;
    if (letter == 'S') {
      e.first = value;
      e.has_first = true;
    } else if (letter == 'E') {
      e.last = value;
      e.has_last = true;
    } else {
      repeat = value;
    }
    *blank = 0;
    s = TrimSpace(s);
  }
  size_t n = std::strlen(s);
  if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
    s[n - 1] = 0;
    ++s;
  }
  if (!*s) return false;
  std::snprintf(e.name, sizeof e.name, "%s", s);
  c->repeats_left = repeat > 1 ? uint32_t(repeat - 1) : 0;
  c->numbered = std::strchr(e.name, '?') != nullptr;
  if (c->numbered) ParseNumbering(c);
  c->number = c->first_number;
  return true;
}

bool ReadLine(ListCursor* c) {
  if (!c->file) {
    if (c->line_used) return false;
    c->line_used = true;
    char text[KEPFILE_NAME_SIZE];
    std::snprintf(text, sizeof text, "%s", c->line);
    return ParseLine(c, text);
  }
  char text[kLineSize];
  while (!KEPFileAtEnd(c->file)) {
    KEPFileGetLine(c->file, text, sizeof text);
    if (ParseLine(c, text)) return true;
  }
  return false;
}

// A relative name is looked up beside the list file first.
void Resolve(const ListCursor* c, const char* name, char* out) {
  if (name[0] != '/' && c->directory[0]) {
    char beside[KEPFILE_NAME_SIZE * 2];
    std::snprintf(beside, sizeof beside, "%s%s", c->directory, name);
    if (std::strlen(beside) < KEPFILE_NAME_SIZE && access(beside, F_OK) == 0) {
      std::snprintf(out, KEPFILE_NAME_SIZE, "%s", beside);
      return;
    }
  }
  std::snprintf(out, KEPFILE_NAME_SIZE, "%s", name);
}

// The pattern with every '?' run replaced by `number`; false when it does not fit a run.
bool Expand(const char* pattern, uint32_t number, char* out) {
  size_t o = 0;
  for (const char* p = pattern; *p;) {
    if (*p != '?') {
      if (o + 1 >= KEPFILE_NAME_SIZE) return false;
      out[o++] = *p++;
      continue;
    }
    size_t run = 0;
    while (p[run] == '?') ++run;
    char digits[16];
    const int len = std::snprintf(digits, sizeof digits, "%0*u", int(run < 10 ? run : 10), number);
    if (size_t(len) > run || o + run >= KEPFILE_NAME_SIZE) return false;
    for (size_t i = 0; i < run - size_t(len); ++i) out[o++] = '0';
    std::memcpy(out + o, digits, size_t(len));
    o += size_t(len);
    p += run;
  }
  out[o] = 0;
  return true;
}

}  // namespace

bool IsListName(const char* name) {
  if (std::strchr(name, '?')) return true;
  const char* slash = std::strrchr(name, '/');
  const char* dot = std::strrchr(slash ? slash : name, '.');
  return dot && strcasecmp(dot, ".lst") == 0;
}

bool ListCursorOpen(ListCursor* c, const char* path) {
  std::memset(c, 0, sizeof *c);
  c->file = KEPFileOpen(int32_t(kLineSize), path, KEPFILE_READ);
  if (!c->file) return false;
  const char* slash = std::strrchr(path, '/');
  if (slash) {
    const size_t n = size_t(slash - path) + 1;
    if (n < sizeof c->directory) {
      std::memcpy(c->directory, path, n);
      c->directory[n] = 0;
    }
  }
  return true;
}

void ListCursorOpenLine(ListCursor* c, const char* line) {
  std::memset(c, 0, sizeof *c);
  std::snprintf(c->line, sizeof c->line, "%s", line);
}

bool ListCursorNext(ListCursor* c, ListEntry* entry) {
  for (;;) {
    if (!c->active) {
      if (!ReadLine(c)) {
        ListCursorRewind(c);
        return false;
      }
      c->active = true;
      c->delivered_in_pass = false;
      c->pass = 0;
      ++c->line_serial;
    }
    *entry = c->pattern;
    entry->line = c->line_serial;
    entry->pass = c->pass;
    if (!c->numbered) {
      Resolve(c, c->pattern.name, entry->name);
      if (c->repeats_left) {
        --c->repeats_left;
        ++c->pass;
      } else {
        c->active = false;
      }
      return true;
    }
    char expanded[KEPFILE_NAME_SIZE];
    bool more = !(c->capped && c->number > c->last_number) && Expand(c->pattern.name, c->number, expanded);
    if (more) {
      Resolve(c, expanded, entry->name);
      more = c->capped || access(entry->name, F_OK) == 0;
    }
    if (more) {
      ++c->number;
      c->delivered_in_pass = true;
      return true;
    }
    // The sequence is through: again for a repeat (unless it gave nothing), else the next line.
    if (c->repeats_left && c->delivered_in_pass) {
      --c->repeats_left;
      ++c->pass;
      c->number = c->first_number;
      c->delivered_in_pass = false;
    } else {
      c->active = false;
    }
  }
}

void ListCursorRewind(ListCursor* c) {
  if (c->file) KEPFileSetPos(c->file, 0);
  c->line_used = false;
  c->active = false;
  c->line_serial = 0;
}

uint32_t ListCursorRepeatsLeft(const ListCursor* c) {
  // A plain line counts a repetition down as it delivers the one before it, so one more is
  // due than the counter says (until the last, which ends the line); a numbered line counts
  // a repetition down when it starts it.
  return !c->active ? 0 : c->numbered ? c->repeats_left : c->repeats_left + 1;
}

void ListCursorSkipRepeats(ListCursor* c, uint32_t count) {
  if (count == 0 || count > ListCursorRepeatsLeft(c)) return;
  if (c->numbered) {
    // The rest of this repetition and count - 1 more; the next starts from the first number.
    c->repeats_left -= count;
    c->pass += count;
    c->number = c->first_number;
    c->delivered_in_pass = false;
  } else {
    // This repetition is delivered already (and the pass counted on): count - 1 more.
    c->repeats_left -= count - 1;
    c->pass += count - 1;
  }
}

uint32_t ListCursorDropLine(ListCursor* c) {
  const uint32_t rest = ListCursorRepeatsLeft(c);
  c->active = false;
  c->repeats_left = 0;
  return rest;
}

void ListCursorClose(ListCursor* c) {
  KEPFileClose(c->file);
  c->file = nullptr;
}

}  // namespace vell
