// Fuzzes the command-line and text helpers on arbitrary command lines: every call must
// stay inside the string and its 256-byte output buffers and only ever shorten the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kephelp.h"

namespace {

using vfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t letter = data[0];
  uint8_t order = data[1];
  // Exact-size heap copies so that AddressSanitizer sees any overrun.
  std::vector<char> line(data + 2, data + size);
  line.push_back(0);
  char* s = static_cast<char*>(std::malloc(line.size()));
  std::memcpy(s, line.data(), line.size());
  char* out = static_cast<char*>(std::malloc(KEPHELP_NAME_SIZE));

  size_t len = std::strlen(s);
  for (int round = 0; round < 8; ++round) {
    switch ((order >> (round % 4 * 2)) & 3) {
      case 0:
        GetSwitch(s, char(letter));
        GetSwitchNum(s, char(letter + round), 0);
        break;
      case 1: {
        int32_t n, d;
        GetSwitchFractional(s, char(letter), &n, &d, 1, 1);
        Check(d != 0, "zero denominator");
        GetSwitchStr(s, char(letter ^ round), out, "x");
        Check(std::strlen(out) < KEPHELP_NAME_SIZE, "switch argument length");
        break;
      }
      case 2:
        RemoveMinusSwitches(s);
        break;
      case 3:
        GetAndRemoveFirstQuoted(out, s);
        Check(std::strlen(out) < KEPHELP_NAME_SIZE, "token length");
        break;
    }
    size_t now = std::strlen(s);
    Check(now <= len, "line grew");
    len = now;
  }
  int32_t n, d;
  atofr(reinterpret_cast<const char*>(line.data()), &n, &d);
  Check(d != 0, "atofr denominator");
  RemoveQuotes(s);
  Trim(s);
  HasExtension(s);
  if (len < KEPHELP_NAME_SIZE - 1) {
    std::memcpy(out, s, std::strlen(s) + 1);
    AddBackslash(out);
    GetTempName(out, s, s, uint32_t(size));
    Check(std::strlen(out) < KEPHELP_NAME_SIZE, "temp name length");
  }
  std::free(out);
  std::free(s);
  return 0;
}
