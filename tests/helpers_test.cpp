/*
 * Table-driven checks of the string helpers declared in kephelp.h and of the command-line
 * splitter: switch lookup and removal, token splitting, trimming, rational and integer text,
 * number and time formatting, file names and SplitCommandLine. Most cases copy a literal into a
 * Buf, call a helper that edits that buffer in place, then compare both the return value and the
 * text left behind, so each row fixes what a helper consumes as well as what it yields. File name
 * tests run inside a vtest::TempDir with a CwdGuard because some helpers read or change the
 * current directory. The last two tests feed SplitCommandLine's switch string back through the
 * same switch helpers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/cmdline.h"
#include "kephelp.h"
#include "tests/testutil.h"

namespace {

// A 256-byte editable copy of a literal.
struct Buf {
  char s[KEPHELP_NAME_SIZE];
  // snprintf cuts a literal longer than the buffer and always leaves it null-terminated, so each
  // helper gets a writable string it may shorten in place.
  explicit Buf(const char* text) { std::snprintf(s, sizeof s, "%s", text); }
  std::string str() const { return s; }
};

// Restores the current directory at the end of a test that changes it.
struct CwdGuard {
  char saved[4096];
  // Declared after the TempDir in each test, so at scope end the guard is destroyed first and the
  // old directory is back before the TempDir goes.
  CwdGuard() { EXPECT_NE(getcwd(saved, sizeof saved), nullptr); }
  ~CwdGuard() { EXPECT_EQ(chdir(saved), 0); }
};

// GetSwitch removes a bare switch and returns 1, or returns 0 and leaves the text alone. In the
// first row the leading /B is skipped because a digit follows it, and only the trailing /B is
// removed.
TEST(Switches, GetSwitchMatchesOnlyBareSwitches) {
  struct Case {
    const char* line;
    char letter;
    int32_t found;
    const char* rest;
  };
  const Case cases[] = {
      {"/B5 x /B", 'B', 1, "/B5 x "},  // B followed by a digit is not a bare B
      {"/B5", 'B', 0, "/B5"},
      {"a /b c", 'B', 1, "a  c"},      // lower case matches
      {"/x/y", 'X', 1, "/y"},          // followed by '/'
      {"/Q-", 'Q', 1, "-"},            // '-' is at or below '/'
      {"/Qa", 'Q', 0, "/Qa"},
      {"/Q\x80", 'Q', 1, "\x80"},      // bytes from 128 are blanks
      {"", 'Q', 0, ""},
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    EXPECT_EQ(GetSwitch(b.s, c.letter), c.found) << c.line;
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
}

// GetSwitchNum returns the number after the letter and removes that switch, or returns the default
// and changes nothing; a bare letter with no number is skipped, so "/L /L12" gives 12 and keeps
// "/L ".
TEST(Switches, GetSwitchNumTakesSignedDigits) {
  struct Case {
    const char* line;
    int32_t value;
    const char* rest;
  };
  const Case cases[] = {
      {"movie.vel /l5", 5, "movie.vel "},
      {"/L-3x /L4", -3, "x /L4"},
      {"/L-x /L", 7, "/L-x /L"},  // neither is a number: default, nothing removed
      {"/L /L12", 12, "/L "},
      {"/L4294967301", 5, ""},   // wraps like the 32-bit accumulator it is
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    EXPECT_EQ(GetSwitchNum(b.s, 'L', 7), c.value) << c.line;
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
  // A bare /L stays for a later GetSwitch.
  Buf b("/L");
  EXPECT_EQ(GetSwitchNum(b.s, 'L', 9), 9);
  EXPECT_EQ(GetSwitch(b.s, 'L'), 1);
  EXPECT_EQ(b.str(), "");
}

// The fraction is reduced: -12.5 reads as -125/10, and dividing both by 5 gives -25/2. When the
// switch is absent, found is 0 and the defaults 15 and 1 are written.
TEST(Switches, GetSwitchFractionalParsesRates) {
  struct Case {
    const char* line;
    int32_t num, den, found;
    const char* rest;
  };
  const Case cases[] = {
      {"/F29.97 x", 2997, 100, 1, " x"},
      {"a /f30000;1001", 30000, 1001, 1, "a "},
      {"/F-12.5/G", -25, 2, 1, "/G"},
      {"/F /G", 15, 1, 0, "/F /G"},
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    int32_t n = 0, d = 0;
    EXPECT_EQ(GetSwitchFractional(b.s, 'F', &n, &d, 15, 1), c.found) << c.line;
    EXPECT_EQ(n, c.num) << c.line;
    EXPECT_EQ(d, c.den) << c.line;
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
}

// An unquoted argument runs up to the next '/', a quoted one to the closing quote or the end of
// the line. Whenever the form does not match, the default is copied into out.
TEST(Switches, GetSwitchStrArguments) {
  struct Case {
    const char* line;
    int32_t found;
    const char* value;
    const char* rest;
  };
  const Case cases[] = {
      {"a /T\"two words\" b", 1, "two words", "a  b"},
      {"/tname/L5", 1, "name", "/L5"},
      {"/T\"open ended", 1, "open ended", ""},
      {"/T ", 0, "dflt", "/T "},  // a blank after the letter: not this form
      {"x", 0, "dflt", "x"},
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    char out[KEPHELP_NAME_SIZE] = "junk";
    EXPECT_EQ(GetSwitchStr(b.s, 'T', out, "dflt"), c.found) << c.line;
    EXPECT_STREQ(out, c.value) << c.line;
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
  // An argument longer than a name buffer is cut at 255 characters.
  std::string line = "/T" + std::string(400, 'v');
  std::vector<char> s(line.begin(), line.end());
  s.push_back(0);
  // out is larger than a name buffer and filled with 0x5A, so the byte at index KEPHELP_NAME_SIZE
  // shows whether the copy wrote past the name size.
  char out[KEPHELP_NAME_SIZE + 16];
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(GetSwitchStr(s.data(), 'T', out, nullptr), 1);
  EXPECT_EQ(std::strlen(out), 255u);
  EXPECT_EQ(out[KEPHELP_NAME_SIZE], 0x5A);
  EXPECT_STREQ(s.data(), "");
}

// Each /-X removes itself and every earlier switch with letter X in either case, together with its
// argument (quoted ones included), while later ones survive. The spaces between them stay, and a
// bare "/-" is dropped.
TEST(Switches, RemoveMinusSwitchesCancelsEarlierOnes) {
  struct Case {
    const char* line;
    const char* rest;
  };
  const Case cases[] = {
      {"/F5 a /-F", " a "},
      {"/-F /F7", " /F7"},
      {"/F1 /f2 /G /-F", "  /G "},
      {"/T\"x y\" /Tz/L2 /-t", " /L2 "},
      {"/L2 /-F", "/L2 "},
      {"abc /-", "abc "},
      {"/A /-A /A /-A", "   "},
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    RemoveMinusSwitches(b.s);
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
}

// A token ends at a blank unless a comma follows, even after blanks, so "one  ,  two" yields "one
// ,". The rest loses its leading blanks, and an empty or all-blank line gives an empty token.
TEST(Tokens, GetAndRemoveFirst) {
  struct Case {
    const char* line;
    const char* token;
    const char* rest;
  };
  const Case cases[] = {
      {"  one two", "one", "two"},
      {"a , b", "a ,", "b"},
      {"a,b c", "a,b", "c"},
      {"one  ,  two", "one  ,", "two"},
      {"last ", "last", ""},
      {"", "", ""},
      {" \t ", "", ""},
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    char tok[KEPHELP_NAME_SIZE] = "junk";
    GetAndRemoveFirst(tok, b.s);
    EXPECT_STREQ(tok, c.token) << c.line;
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
}

// A token in quotes comes back without them; an unterminated quote makes the whole line the token,
// quote included. Quotes after an unquoted token are left in the rest.
TEST(Tokens, GetAndRemoveFirstQuoted) {
  struct Case {
    const char* line;
    const char* token;
    const char* rest;
  };
  const Case cases[] = {
      {" \"my file.vel\" next", "my file.vel", "next"},
      {"\"\" x", "", "x"},
      {"\"unterminated rest", "\"unterminated rest", ""},
      {"plain \"q\"", "plain", "\"q\""},
  };
  for (const Case& c : cases) {
    Buf b(c.line);
    char tok[KEPHELP_NAME_SIZE] = "junk";
    GetAndRemoveFirstQuoted(tok, b.s);
    EXPECT_STREQ(tok, c.token) << c.line;
    EXPECT_EQ(b.str(), c.rest) << c.line;
  }
}

TEST(Tokens, TrimmingAndQuotes) {
  struct Case {
    void (*fn)(char*);
    const char* in;
    const char* out;
  };
  // TrimAscii treats bytes from 128 as blanks. RemoveQuotes strips only a matching pair at both
  // ends of the trimmed text, so a lone quote stays. AddBackslash trims and appends '/' unless one
  // is already last, and leaves an empty string empty.
  const Case cases[] = {
      {TrimAscii, "", ""},
      {TrimAscii, " \t\r\n ", ""},
      {TrimAscii, "\x80 a b\xff", "a b"},
      {Trim, "  x  ", "x"},
      {TrimL, "  x  ", "x  "},
      {RemoveQuotes, "  \"abc\"  ", "abc"},
      {RemoveQuotes, "\"", "\""},
      {RemoveQuotes, "\"\"", ""},
      {RemoveQuotes, "\"a", "\"a"},
      {AddBackslash, " dir ", "dir/"},
      {AddBackslash, "dir/", "dir/"},
      {AddBackslash, "c:", "c:/"},
      {AddBackslash, "", ""},
  };
  for (const Case& c : cases) {
    Buf b(c.in);
    c.fn(b.s);
    EXPECT_EQ(b.str(), c.out) << '[' << c.in << ']';
  }
}

// atofr returns a pointer just past what it read and reduces the result: "25.00" reads as 2500/100
// and reduces to 25/1, and "2.5;0.5" is 25/10 divided by 5/10, which is 5/1.
TEST(Numbers, AtofrTable) {
  struct Case {
    const char* text;
    int32_t num, den;
    int consumed;
  };
  const Case cases[] = {
      {"-2", -2, 1, 2},
      {".5", 1, 2, 2},
      {"15;2", 15, 2, 4},
      {"29.97", 2997, 100, 5},
      {"30000;1001", 30000, 1001, 10},
      {"25.00fps", 25, 1, 5},
      {"2.5;0.5", 5, 1, 7},
      {"5;0", 5, 1, 3},     // a zero divisor leaves the denominator at 1
      {"1;x", 1, 1, 1},     // ';' without a digit is not part of the number
      {"abc", 0, 1, 0},
      {"", 0, 1, 0},
      {"-", 0, 1, 1},
  };
  for (const Case& c : cases) {
    // Both outputs start at 99, so every row, even "abc", proves that atofr writes the numerator
    // and the denominator.
    int32_t n = 99, d = 99;
    const char* end = atofr(c.text, &n, &d);
    EXPECT_EQ(n, c.num) << c.text;
    EXPECT_EQ(d, c.den) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
}

TEST(Numbers, GcdAndIntegerText) {
  struct Gcd {
    int32_t n, d, rn, rd;
  };
  // The sign stays on the numerator (-4/6 gives -2/3); when either side is 0 the pair is left as
  // it is.
  for (const Gcd& g : {Gcd{12, 18, 2, 3}, Gcd{0, 5, 0, 5}, Gcd{7, 0, 7, 0}, Gcd{-4, 6, -2, 3},
                       Gcd{1001, 30000, 1001, 30000}}) {
    int32_t n = g.n, d = g.d;
    GCDNums(&n, &d);
    EXPECT_EQ(n, g.rn);
    EXPECT_EQ(d, g.rd);
  }
  char buf[32];
  // U32toa prints the value as a signed 32-bit number and returns a pointer to the terminating
  // null, so "0" ends at buf + 1 and "-1" at buf + 2.
  EXPECT_EQ(U32toa(buf, 0), buf + 1);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(U32toa(buf, 0xFFFFFFFFu), buf + 2);
  EXPECT_STREQ(buf, "-1");
  U32toa(buf, 2147483648u);
  EXPECT_STREQ(buf, "-2147483648");
  // atoU32 skips leading blanks, stops at the first non-digit and wraps a minus sign modulo 2^32:
  // -7 gives 2^32 - 7.
  EXPECT_EQ(atoU32("  42abc"), 42u);
  EXPECT_EQ(atoU32("-7"), 0xFFFFFFF9u);
  EXPECT_EQ(atoU32("+8"), 8u);
  EXPECT_EQ(atoU32("x1"), 0u);
  const char* text = "abcb";
  EXPECT_EQ(findchar(text, 'b'), text + 1);
  EXPECT_EQ(findchar(text, 'z'), nullptr);
}

TEST(Numbers, CommaNum) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {123456, "123,456"},
      {1200000, "1,200,000"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) {
    char buf[32];
    // Digits are grouped in threes from the right, up to the full 64-bit range, and the buffer
    // itself is returned.
    EXPECT_EQ(CommaNum(buf, c.value), buf);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(Numbers, GetElapsedTime) {
  struct Case {
    uint32_t ms;
    const char* text;
  };
  // Below a second the text is in milliseconds, below a minute in whole seconds (1999 gives 1
  // second), below an hour in minutes and seconds, otherwise in hours and minutes, with singular
  // units for 1. The last row is 4294967 seconds, which is 71582 minutes, so 1193 hours and 2
  // minutes.
  const Case cases[] = {
      {0, "0 milliseconds"},
      {1, "1 millisecond"},
      {999, "999 milliseconds"},
      {1000, "1 second"},
      {1999, "1 second"},
      {59999, "59 seconds"},
      {60000, "1 minute 0 seconds"},
      {61000, "1 minute 1 second"},
      {3599999, "59 minutes 59 seconds"},
      {3600000, "1 hour 0 minutes"},
      {3725000, "1 hour 2 minutes"},
      {7260000, "2 hours 1 minute"},
      {4294967295u, "1193 hours 2 minutes"},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_EQ(GetElapsedTime(buf, c.ms), buf);
    EXPECT_STREQ(buf, c.text) << c.ms;
  }
}

TEST(Numbers, MakeFrameRate) {
  struct Case {
    int32_t in, out;
  };
  // Positive inputs divide 100000 (30 gives 3333, 25 gives 4000), and 20001 and 100000 both give
  // 5. Negative inputs down to -1500 are multiplied by -100 (-20 gives 2000), while -1501 comes
  // back as 1501 and INT_MIN as INT_MAX.
  const Case cases[] = {
      {0, 0},         {30, 3333},        {-20, 2000},   {100000, 5}, {25, 4000},
      {1, 100000},    {20001, 5},        {-1, 100},     {-1500, 150000},
      {-1501, 1501},  {INT_MIN, INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFrameRate(c.in), c.out) << c.in;
}

TEST(FileNames, HasExtension) {
  struct Case {
    const char* name;
    int at;  // -1: none
  };
  // The result points at the last '.' of the final path part, so a dot before a '/' or a trailing
  // '/' gives null.
  const Case cases[] = {
      {"x/y.vel", 3}, {"a.b.c", 3}, {"name", -1}, {"a.b/c", -1}, {"/x.y/", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    const char* got = HasExtension(c.name);
    const char* want = c.at < 0 ? nullptr : c.name + c.at;
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(FileNames, ExpandAndPieces) {
  vtest::TempDir dir;
  CwdGuard guard;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;

  struct Case {
    const char* in;
    std::string out;
  };
  // Relative names are joined to the current directory and then "." and ".." are resolved; a
  // trailing '/' stays.
  const Case cases[] = {
      {"/a/b/../c/./d", "/a/c/d"},
      {"x/y", here + "/x/y"},
      {"sub/", here + "/sub/"},
      {"../..", "/"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Buf b(c.in);
    ExpandFileName(b.s);
    EXPECT_EQ(b.str(), c.out) << c.in;
  }
  // 300 characters would not fit a name buffer, so the buffer holds its own std::vector storage
  // rather than a Buf.
  std::string long_name(300, 'n');
  std::vector<char> too_long(long_name.begin(), long_name.end());
  too_long.push_back(0);
  ExpandFileName(too_long.data());
  EXPECT_EQ(std::string(too_long.data()), long_name);  // would not fit: unchanged

  Buf d("rel");
  // GetDrive returns '/' and expands the name it is given in place.
  EXPECT_EQ(GetDrive(d.s), '/');
  EXPECT_EQ(d.str(), here + "/rel");

  struct Pieces {
    uint8_t drive, directory, name, extension;
    std::string out;
  };
  // The flags choose which parts are kept; the extension keeps its dot, and the drive alone gives
  // an empty string.
  const Pieces pieces[] = {
      {1, 1, 1, 1, "/tmp/x/movie.vel"},
      {0, 0, 1, 1, "movie.vel"},
      {0, 0, 1, 0, "movie"},
      {0, 0, 0, 1, ".vel"},
      {0, 1, 0, 0, "/tmp/x/"},
      {1, 0, 0, 0, ""},
  };
  for (const Pieces& p : pieces) {
    Buf b("/tmp/x/movie.vel");
    GetFilePieces(b.s, p.drive, p.directory, p.name, p.extension);
    EXPECT_EQ(b.str(), p.out);
  }
  // A directory keeps its path with a trailing '/' and never gains a name.
  ASSERT_EQ(mkdir("sub.d", 0755), 0);
  Buf sub("sub.d");
  GetFilePieces(sub.s, 1, 1, 1, 1);
  EXPECT_EQ(sub.str(), here + "/sub.d/");
  Buf rel("sub.d/clip.avi");
  GetFilePieces(rel.s, 0, 1, 1, 0);
  EXPECT_EQ(rel.str(), here + "/sub.d/clip");
}

TEST(FileNames, IsDirectory) {
  vtest::TempDir dir;
  CwdGuard guard;
  vtest::WriteFile(dir.File("f"), {1});
  EXPECT_EQ(IsDirectory(dir.path().c_str(), 0), 1);
  // Blanks around the name and a trailing '/' are accepted, and an empty name means the current
  // directory.
  EXPECT_EQ(IsDirectory(("  " + dir.path() + "/ ").c_str(), 0), 1);
  EXPECT_EQ(IsDirectory(dir.File("f").c_str(), 0), 0);
  EXPECT_EQ(IsDirectory(dir.File("missing").c_str(), 0), 0);
  EXPECT_EQ(IsDirectory("", 0), 1);  // the current directory
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  EXPECT_EQ(IsDirectory(dir.path().c_str(), 0), 1);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);  // without stay nothing moves
  // With stay set the process remains in that directory; getcwd reports a path with symbolic links
  // resolved, so it is compared with realpath rather than with the TempDir path.
  EXPECT_EQ(IsDirectory(dir.path().c_str(), 1), 1);
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_STREQ(after, real);
}

TEST(FileNames, GetTempName) {
  struct Case {
    const char* dir;
    const char* prefix;
    uint32_t number;
    const char* out;
  };
  const Case cases[] = {
      // Nibbles lowest first: 8,7,6,5,4,3,2,1 -> I H G F E D C B.
      {"/tmp", "", 0x12345678u, "/tmp/IHGFEDCB.AAA"},
      {"/tmp/", "VM", 0x12345678u, "/tmp/VMGFEDCB.AAA"},
      {"d", "LONGPREFIX", 0xFFFFFFFFu, "d/LONGPREF.AAA"},
      {"", nullptr, 0, "AAAAAAAA.AAA"},
      {"x", "", 0xF0u, "x/APAAAAAA.AAA"},
  };
  for (const Case& c : cases) {
    char buf[KEPHELP_NAME_SIZE];
    EXPECT_EQ(GetTempName(buf, c.dir, c.prefix, c.number), buf);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(FileNames, CopyDataHasNoWindowSystem) {
  int payload = 5;
  EXPECT_EQ(CopyData(nullptr, nullptr, 0x1234, sizeof payload, &payload), 0);
}

TEST(CommandLine, SplitsArgvIntoNamesAndSwitches) {
  vtest::TempDir dir;
  std::string existing = dir.path();  // an existing path that starts with '/'
  // "--help" sets the help flag and stays out of the switches, '-' options become '/' switches,
  // "--G" becomes /-G, a value with a space is quoted, and a lone "-" stays a file name.
  const char* argv[] = {"prog",          "movie.vel", "-L5",    "/F29.97", "--help",
                        "-Tmy title",    existing.c_str(), "/-F", "--G", "-",
                        "/tmp/none/L5.vel", "my clip.vel"};
  int argc = int(sizeof argv / sizeof argv[0]);
  vell::SplitArgs split = vell::SplitCommandLine(argc, argv);
  EXPECT_TRUE(split.help);
  EXPECT_EQ(split.switches, "/L5 /F29.97 /T\"my title\" /-F /-G");
  std::vector<std::string> files = {"movie.vel", existing, "-", "/tmp/none/L5.vel", "my clip.vel"};
  EXPECT_EQ(split.files, files);

  // The switch string works with the helpers as it stands.
  std::vector<char> line(split.switches.begin(), split.switches.end());
  line.push_back(0);
  char title[KEPHELP_NAME_SIZE];
  EXPECT_EQ(GetSwitchNum(line.data(), 'L', 0), 5);
  int32_t n, d;
  EXPECT_EQ(GetSwitchFractional(line.data(), 'F', &n, &d, 0, 1), 1);
  EXPECT_EQ(n, 2997);
  EXPECT_EQ(d, 100);
  EXPECT_EQ(GetSwitchStr(line.data(), 'T', title, ""), 1);
  EXPECT_STREQ(title, "my title");

  // The joined names come back one by one through GetAndRemoveFirstQuoted.
  std::string joined = vell::JoinFileNames(split.files);
  std::vector<char> names(joined.begin(), joined.end());
  names.push_back(0);
  std::vector<std::string> back;
  char name[KEPHELP_NAME_SIZE];
  // The cap of 10 ends the loop even if a call leaves the text unchanged.
  while (names[0] && back.size() < 10) {
    GetAndRemoveFirstQuoted(name, names.data());
    back.push_back(name);
  }
  EXPECT_EQ(back, files);
}

TEST(CommandLine, SwitchValuesHoldingPathsSurviveTheHelpers) {
  // A string argument stops at a '/' unless quoted: a path value must come back whole and
  // leave nothing behind that could read as further switches.
  const char* argv[] = {"prog", "-O/tmp/out.vel", "-D/data/my dir/", "-Ld/x"};
  vell::SplitArgs split = vell::SplitCommandLine(4, argv);
  EXPECT_TRUE(split.files.empty());
  std::vector<char> line(split.switches.begin(), split.switches.end());
  line.push_back(0);
  char value[KEPHELP_NAME_SIZE];
  EXPECT_EQ(GetSwitchStr(line.data(), 'O', value, ""), 1);
  EXPECT_STREQ(value, "/tmp/out.vel");
  EXPECT_EQ(GetSwitchStr(line.data(), 'D', value, ""), 1);
  EXPECT_STREQ(value, "/data/my dir/");
  EXPECT_EQ(GetSwitchStr(line.data(), 'L', value, ""), 1);
  EXPECT_STREQ(value, "d/x");
  // Each value came back whole above, so no trace of a switch letter may remain and the line holds
  // only spaces.
  for (char letter : {'T', 'D', 'M', 'X', 'O', 'L'}) EXPECT_EQ(GetSwitch(line.data(), letter), 0) << letter;
  std::string rest = line.data();
  EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << rest;
}

}  // namespace
