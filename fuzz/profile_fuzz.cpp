// Fuzzes the profile file reader and writer on arbitrary file text: a lookup gives a value
// of bounded length, and a written key reads back from the rewritten text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/profile.h"

using vfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string value = vell::ProfileLookup(text, "Kestrune", "VellQuickPlay", "");
  Check(value.size() <= vell::kProfileValueMax, "value length");
  std::string updated = vell::ProfileUpdate(text, "Kestrune", "LastVersionCheckDate", "2024-05-20");
  Check(vell::ProfileLookup(updated, "Kestrune", "LastVersionCheckDate", "") == "2024-05-20", "written key reads back");
  return 0;
}
