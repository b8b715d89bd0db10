// Command-line and text helpers: switches, tokens, fractions, number formatting and
// file-name pieces. Strings are edited in place.
#include "kephelp.h"

#include "foundation/numeric.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies stop one byte short of KEPHELP_NAME_SIZE, so a destination of that size always has room
// for the terminator.
constexpr size_t kMaxCopy = KEPHELP_NAME_SIZE - 1;

// Through signed char, bytes 128..255 are negative and count as blanks, as do space and every
// control character.
bool IsBlank(char c) { return static_cast<signed char>(c) <= 32; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Removes [from, to) from the string that contains them.
void Cut(char* from, const char* to) { std::memmove(from, to, std::strlen(to) + 1); }

void CopyCapped(char* dst, const char* src, size_t len) {
  if (len > kMaxCopy) len = kMaxCopy;
  std::memcpy(dst, src, len);
  dst[len] = 0;
}

// First "/X" (X matched case-insensitively) whose following text satisfies accept.
template <typename Accept>
char* FindSwitch(char* str, char letter, Accept accept) {
  char want = Upper(letter);
  for (char* p = str; *p; ++p) {
    // Only switches whose following text passes accept are matched; a failing match is skipped and
    // the search goes on to the next "/".
    if (p[0] == '/' && p[1] && Upper(p[1]) == want && accept(p + 2)) return p;
  }
  return nullptr;
}

bool StartsNumber(const char* p) { return IsDigit(p[0]) || (p[0] == '-' && IsDigit(p[1])); }

using vell::Gcd;

void ReduceUnsigned(uint32_t* n, uint32_t* d) {
  if (*n == 0 || *d == 0) return;
  uint32_t g = Gcd(*n, *d);
  *n /= g;
  *d /= g;
}

// Digits with an optional '.' and fraction digits, reduced. Wraps on overflow.
const char* ReadDecimal(const char* p, uint32_t* num, uint32_t* den) {
  uint32_t n = 0, d = 1;
  while (IsDigit(*p)) n = n * 10 + uint32_t(*p++ - '0');
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) {
      n = n * 10 + uint32_t(*p++ - '0');
      // Each fraction digit multiplies the denominator by ten before reducing: "29.97" gives
      // 2997/100, and "2.50" gives 250/100, which reduces to 5/2.
      d *= 10;
    }
  }
  ReduceUnsigned(&n, &d);
  *num = n;
  *den = d;
  return p;
}

// Absolute, lexically normalised form of a POSIX path; empty when it cannot be made.
std::string FullPath(const char* name) {
  std::string in = name;
  if (in.empty()) return {};
  if (in[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return {};
    in = std::string(cwd) + "/" + in;
  }
  // The trailing slash is remembered because splitting drops empty parts.
  bool trailing = in.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string::npos) j = in.size();
    std::string part = in.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root has nothing to pop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  // When every part is dropped the result is the root "/".
  if (out.empty() || trailing) out += "/";
  return out;
}

}  // namespace

extern "C" {

// ---- switches ----

int32_t GetSwitch(char* str, char letter) {
  if (!str) return 0;
  char* p = FindSwitch(str, letter, [](const char* after) {
    // A bare flag must be followed by the end, a blank or a byte no greater than '/': "/Q /X"
    // matches Q, but "/Q5" does not.
    return static_cast<signed char>(*after) <= '/';
  });
  if (!p) return 0;
  // Only the two characters "/X" are removed; the blank that followed them stays.
  Cut(p, p + 2);
  return 1;
}

int32_t GetSwitchNum(char* str, char letter, int32_t default_value) {
  if (!str) return default_value;
  char* p = FindSwitch(str, letter, StartsNumber);
  if (!p) return default_value;
  const char* q = p + 2;
  bool negative = *q == '-';
  if (negative) ++q;
  uint32_t value = 0;
  while (IsDigit(*q)) value = value * 10 + uint32_t(*q++ - '0');
  // The sign is applied by unsigned negation, so "-2147483648" comes out as INT32_MIN without
  // signed overflow.
  if (negative) value = 0u - value;
  Cut(p, q);
  return int32_t(value);
}

int32_t GetSwitchFractional(char* str, char letter, int32_t* numerator, int32_t* denominator,
                            int32_t default_numerator, int32_t default_denominator) {
  char* p = str ? FindSwitch(str, letter, StartsNumber) : nullptr;
  if (!p) {
    if (numerator) *numerator = default_numerator;
    if (denominator) *denominator = default_denominator;
    return 0;
  }
  int32_t n, d;
  // Accepts both "29.97" and "30000;1001"; the switch and all the text atofr consumed are then cut
  // out.
  const char* q = atofr(p + 2, &n, &d);
  if (numerator) *numerator = n;
  if (denominator) *denominator = d;
  Cut(p, q);
  return 1;
}

int32_t GetSwitchStr(char* str, char letter, char* dst, const char* default_value) {
  char* p = str ? FindSwitch(str, letter, [](const char* after) { return !IsBlank(*after); })
                : nullptr;
  if (!p) {
    // A null default counts as an empty string.
    if (dst) CopyCapped(dst, default_value ? default_value : "", std::strlen(default_value ? default_value : ""));
    return 0;
  }
  const char* arg = p + 2;
  const char* arg_end;
  const char* end;
  // A quoted value runs to the closing quote, which is removed along with it; with no closing
  // quote it runs to the end of the string.
  if (*arg == '"') {
    ++arg;
    const char* close = std::strchr(arg, '"');
    arg_end = close ? close : arg + std::strlen(arg);
    end = close ? close + 1 : arg_end;
  } else {
    arg_end = arg;
    while (!IsBlank(*arg_end) && *arg_end != '/') ++arg_end;
    end = arg_end;
  }
  if (dst) CopyCapped(dst, arg, size_t(arg_end - arg));
  Cut(p, end);
  return 1;
}

void RemoveMinusSwitches(char* str) {
  if (!str) return;
  for (;;) {
    char* m = std::strstr(str, "/-");
    if (!m) return;
    // A "/-" at the very end names no letter, so the string is cut off there.
    if (m[2] == 0) {
      *m = 0;
      return;
    }
    char want = Upper(m[2]);
    bool removed = true;
    while (removed) {
      removed = false;
      // Only text before the cancelling switch is searched, so a /X given after "/-X" survives.
      // Example: "/L5 /Q /-L" becomes " /Q " once "/L5" and "/-L" are removed.
      for (char* p = str; p < m; ++p) {
        if (p[0] != '/' || Upper(p[1]) != want) continue;
        const char* end = p + 2;
        if (*end == '"') {
          const char* close = std::strchr(end + 1, '"');
          end = close ? close + 1 : m;
        } else {
          while (!IsBlank(*end) && *end != '/') ++end;
        }
        if (end > m) end = m;  // never eat into the cancelling switch itself
        // Cut shifts the tail left, so m is moved back by the removed length to keep pointing at
        // "/-X".
        m -= end - p;
        Cut(p, end);
        removed = true;
        break;
      }
    }
    // The three characters "/-X" are removed and the scan starts again from the beginning for the
    // next "/-".
    Cut(m, m + 3);
  }
}

// ---- tokens and trimming ----

void TrimL(char* str) {
  if (!str) return;
  char* p = str;
  while (*p && IsBlank(*p)) ++p;
  if (p != str) Cut(str, p);
}

void Trim(char* str) {
  if (!str) return;
  size_t len = std::strlen(str);
  while (len && IsBlank(str[len - 1])) --len;
  str[len] = 0;
  TrimL(str);
}

void TrimAscii(char* str) { Trim(str); }

void GetAndRemoveFirst(char* dst, char* str) {
  if (!str) {
    if (dst) *dst = 0;
    return;
  }
  TrimL(str);
  char* p = str;
  while (*p && !IsBlank(*p)) ++p;
  while (*p && IsBlank(*p)) ++p;
  // A comma that follows the word's trailing blanks is consumed together with the word.
  if (*p == ',') ++p;
  if (dst) {
    CopyCapped(dst, str, size_t(p - str));
    Trim(dst);
  }
  Cut(str, p);
  TrimL(str);
}

void GetAndRemoveFirstQuoted(char* dst, char* str) {
  if (!str) {
    if (dst) *dst = 0;
    return;
  }
  TrimL(str);
  if (*str != '"') {
    GetAndRemoveFirst(dst, str);
    return;
  }
  const char* close = std::strchr(str + 1, '"');
  // With no closing quote, the whole remainder, opening quote included, goes to dst and str is
  // emptied.
  if (!close) {
    if (dst) {
      CopyCapped(dst, str, std::strlen(str));
      Trim(dst);
    }
    *str = 0;
    return;
  }
  if (dst) CopyCapped(dst, str + 1, size_t(close - str - 1));
  Cut(str, close + 1);
  TrimL(str);
}

void RemoveQuotes(char* str) {
  if (!str) return;
  Trim(str);
  size_t len = std::strlen(str);
  // Quotes are removed only when they are the first and last characters after trimming.
  if (len >= 2 && str[0] == '"' && str[len - 1] == '"') {
    std::memmove(str, str + 1, len - 2);
    str[len - 2] = 0;
  }
}

void AddBackslash(char* path) {
  if (!path) return;
  Trim(path);
  size_t len = std::strlen(path);
  // A '/' is appended, and only when the path is non-empty, does not already end in one and still
  // has room.
  if (len == 0 || path[len - 1] == '/' || len >= kMaxCopy) return;
  path[len] = '/';
  path[len + 1] = 0;
}

// ---- numbers and text ----

const char* atofr(const char* text, int32_t* numerator, int32_t* denominator) {
  int32_t dummy_n, dummy_d;
  if (!numerator) numerator = &dummy_n;
  if (!denominator) denominator = &dummy_d;
  *numerator = 0;
  *denominator = 1;
  // Text that cannot start a number is returned unchanged, with 0/1 stored.
  if (!text || !(IsDigit(*text) || *text == '.' || *text == '-')) return text;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  uint32_t n, d;
  p = ReadDecimal(p, &n, &d);
  // The "a;b" form divides the two decimals: "30000;1001" gives 30000/1001, and "29.97;2" gives
  // 2997/200.
  if (p[0] == ';' && IsDigit(p[1])) {
    uint32_t n2, d2;
    p = ReadDecimal(p + 1, &n2, &d2);
    n *= d2;
    d *= n2;
    ReduceUnsigned(&n, &d);
  }
  *numerator = int32_t(negative ? 0u - n : n);
  *denominator = d == 0 ? 1 : int32_t(d);
  return p;
}

void GCDNums(int32_t* numerator, int32_t* denominator) {
  if (!numerator || !denominator || *numerator == 0 || *denominator == 0) return;
  // Widening to 64 bits lets INT32_MIN be negated for the GCD; each sign stays with its own value
  // after division.
  int64_t n = *numerator, d = *denominator;
  uint32_t g = Gcd(uint32_t(n < 0 ? -n : n), uint32_t(d < 0 ? -d : d));
  *numerator = int32_t(n / g);
  *denominator = int32_t(d / g);
}

char* U32toa(char* dst, uint32_t value) {
  int len = std::sprintf(dst, "%d", int32_t(value));
  // The returned pointer is at the terminator, so further text can be appended there.
  return dst + len;
}

uint32_t atoU32(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint32_t value = 0;
  while (IsDigit(*p)) value = value * 10 + uint32_t(*p++ - '0');
  return negative ? 0u - value : value;
}

char* findchar(const char* text, char ch) {
  if (!text) return nullptr;
  for (const char* p = text; *p; ++p) {
    if (*p == ch) return const_cast<char*>(p);
  }
  return nullptr;
}

char* CommaNum(char* dst, uint64_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  char* out = dst;
  for (int i = 0; i < n; ++i) {
    // A comma goes before each group of three digits counted from the right: with 1234567, n is 7,
    // so commas come before indices 1 and 4, giving "1,234,567".
    if (i > 0 && (n - i) % 3 == 0) *out++ = ',';
    *out++ = digits[i];
  }
  *out = 0;
  return dst;
}

// Units are truncated, never rounded: 61500 ms gives "1 minute 1 second", and 3599999 ms gives "59
// minutes 59 seconds".
char* GetElapsedTime(char* dst, uint32_t ms) {
  auto plural = [](uint32_t v) { return v == 1 ? "" : "s"; };
  if (ms < 1000) {
    std::sprintf(dst, "%u millisecond%s", ms, plural(ms));
  } else if (ms < 60000) {
    uint32_t s = ms / 1000;
    std::sprintf(dst, "%u second%s", s, plural(s));
  } else if (ms < 3600000) {
    uint32_t m = ms / 60000, s = ms / 1000 % 60;
    std::sprintf(dst, "%u minute%s %u second%s", m, plural(m), s, plural(s));
  } else {
    uint32_t h = ms / 3600000, m = ms / 60000 % 60;
    std::sprintf(dst, "%u hour%s %u minute%s", h, plural(h), m, plural(m));
  }
  return dst;
}

int32_t MakeFrameRate(int32_t value) {
  int64_t v = value;
  int64_t r;
  if (v == 0) return 0;
  // Values below -1500 are taken as they stand with the sign dropped, other negative values are
  // multiplied by 100, and positive values divide 100000: 30 gives 3333, -25 gives 2500 and -2997
  // gives 2997.
  if (v < -1500) r = -v;
  else if (v < 0) r = -v * 100;
  else r = 100000 / v;
  // Results below 5 are raised to 5, so 30000 gives 5 rather than 3.
  if (r < 5) r = 5;
  return r > INT32_MAX ? INT32_MAX : int32_t(r);
}

// ---- file names ----

char* HasExtension(const char* name) {
  if (!name) return nullptr;
  // The scan goes backwards and stops at a '/', so a dot inside a directory name is never taken as
  // the extension.
  for (const char* p = name + std::strlen(name); p > name;) {
    --p;
    if (*p == '.') return const_cast<char*>(p);
    if (*p == '/') return nullptr;
  }
  return nullptr;
}

void ExpandFileName(char* name) {
  if (!name) return;
  std::string full = FullPath(name);
  // The name is left untouched when no absolute form can be made or it would not fit.
  if (full.empty() || full.size() > kMaxCopy) return;
  std::memcpy(name, full.c_str(), full.size() + 1);
}

// Linux: a stat of the absolute path, plus the search permission that entering the
// directory needs; no drive to change. With stay, chdir makes it current.
int32_t IsDirectory(const char* path, int32_t stay) {
  if (!path) return 0;
  char buf[KEPHELP_NAME_SIZE];
  // The work is done on a trimmed copy, so the caller's string is not changed.
  CopyCapped(buf, path, std::strlen(path));
  Trim(buf);
  // A path that is empty after trimming means the current directory.
  std::string full = FullPath(buf[0] ? buf : ".");
  struct stat st;
  if (full.empty() || stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  if (stay) return chdir(full.c_str()) == 0 ? 1 : 0;
  // Without stay, the directory must also grant search permission.
  return access(full.c_str(), X_OK) == 0 ? 1 : 0;
}

// Linux: the drive piece is always empty; the directory piece is the absolute directory
// through its final '/'; the extension piece starts at the '.'.
void GetFilePieces(char* path, uint8_t drive, uint8_t directory, uint8_t name, uint8_t extension) {
  if (!path) return;
  char buf[KEPHELP_NAME_SIZE];
  CopyCapped(buf, path, std::strlen(path));
  Trim(buf);
  std::string dir_piece, name_piece, ext_piece;
  // A directory yields only the directory piece; the name and extension pieces stay empty.
  if (IsDirectory(buf, 0)) {
    dir_piece = FullPath(buf[0] ? buf : ".");
    if (dir_piece.empty() || dir_piece.back() != '/') dir_piece += "/";
  } else {
    std::string full = FullPath(buf);
    // When no absolute form can be made, the trimmed text is split as given.
    if (full.empty()) full = buf;
    size_t slash = full.rfind('/');
    size_t file_at = slash == std::string::npos ? 0 : slash + 1;
    dir_piece = full.substr(0, file_at);
    std::string file = full.substr(file_at);
    const char* dot = HasExtension(file.c_str());
    size_t ext_at = dot ? size_t(dot - file.c_str()) : file.size();
    name_piece = file.substr(0, ext_at);
    ext_piece = file.substr(ext_at);
  }
  (void)drive;  // no drive letters on Linux: the piece is empty
  std::string out;
  if (directory) out += dir_piece;
  if (name) out += name_piece;
  if (extension) out += ext_piece;
  // The chosen pieces replace the caller's path, capped like every other copy.
  CopyCapped(path, out.c_str(), out.size());
}

char GetDrive(char* path) {
  if (!path) return 0;
  ExpandFileName(path);
  // The first character of the expanded path is returned, which is '/' whenever the expansion
  // succeeds.
  return Upper(path[0]);
}

char* GetTempName(char* dst, const char* directory, const char* prefix, uint32_t number) {
  if (!dst) return dst;
  size_t len = 0;
  if (directory && *directory) {
    len = std::strlen(directory);
    // Room is kept for the added '/' and for the 13-byte name with its terminator.
    if (len > kMaxCopy - 13) len = kMaxCopy - 13;
    std::memcpy(dst, directory, len);
    if (dst[len - 1] != '/') dst[len++] = '/';
  }
  char name[13];
  // Each of the first eight characters is one 4-bit nibble of number, low nibble first, mapped to
  // 'A'..'P', and the extension is "AAA": 0x12 gives "CBAAAAAA.AAA".
  for (int i = 0; i < 12; ++i) name[i] = char('A' + (i < 8 ? (number >> (4 * i)) & 15 : 0));
  if (prefix) {
    // The prefix overwrites up to eight leading characters; index 8 is then set to '.', so the
    // extension is kept.
    for (int i = 0; i < 8 && prefix[i]; ++i) name[i] = prefix[i];
  }
  name[8] = '.';
  name[12] = 0;
  std::memcpy(dst + len, name, 13);
  return dst;
}

intptr_t CopyData(void* window, void* sender, uint32_t number, uint32_t size, const void* data) {
  return 0;
}

}  // extern "C"
