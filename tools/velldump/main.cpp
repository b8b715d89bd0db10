/*
 * Dispatches velldump's subcommands: commands enter a name-keyed table through RegisterCommand,
 * and main looks argv[1] up there and passes the remaining words to that command's run function,
 * whose return value becomes the exit status.
 */
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

// A function-local static is built on first use, so registering works even when RegisterCommand is
// called before main.
std::map<std::string, Command>& Table() {
  static std::map<std::string, Command> table;
  return table;
}

int Usage(FILE* out) {
  std::fprintf(out, "usage: velldump COMMAND ARGS...\n\ncommands:\n");
  for (const auto& [name, c] : Table()) std::fprintf(out, "  velldump %s\n", c.usage);
  // Help requested on stdout exits 0, while a usage error on stderr exits 2; commands are listed
  // in name order because the table is a std::map.
  return out == stderr ? 2 : 0;
}

}  // namespace

bool RegisterCommand(const Command& command) {
  // Registering a name a second time replaces the earlier command.
  Table()[command.name] = command;
  return true;
}

}  // namespace velldump

int main(int argc, char** argv) {
  using namespace velldump;
  if (argc < 2) return Usage(stderr);
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help"))
    return Usage(stdout);
  auto it = Table().find(argv[1]);
  if (it == Table().end()) {
    std::fprintf(stderr, "velldump: unknown command '%s'\n", argv[1]);
    return Usage(stderr);
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.run(args);
}
