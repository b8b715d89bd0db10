// The stored command line array in its own ELF section.
#include "player/stored_command_line.h"

#include <array>

#include "foundation/program_file.h"

namespace vell {
namespace {

constexpr std::array<char, kStoredCommandLineSize> Filled() {
  std::array<char, kStoredCommandLineSize> a{};
  for (char& c : a) c = kStoredCommandLineFill;
  return a;
}

}  // namespace

// Writable data, so that the compiler cannot assume its contents: a patched program file
// brings other bytes than these. The section name must match kStoredCommandLineSection.
__attribute__((section(".vell.cmdline"), used)) constinit std::array<char, kStoredCommandLineSize>
    g_stored_command_line = Filled();

std::string OwnStoredCommandLine() {
  char copy[kStoredCommandLineSize];
  const volatile char* stored = g_stored_command_line.data();
  for (size_t i = 0; i < kStoredCommandLineSize; ++i) copy[i] = stored[i];
  return StoredCommandLineText(copy, kStoredCommandLineSize);
}

}  // namespace vell
