// velldump: inspection tool for Vell files. Each subcommand is a file in this folder that
// registers itself with VELLDUMP_COMMAND.
#pragma once

#include <string>
#include <vector>

namespace velldump {

// A subcommand receives the words after its name and returns the process exit status.
using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* usage;  // one line, without the program name
  CommandFn run;
};

// Adds a command to the table; used through VELLDUMP_COMMAND.
bool RegisterCommand(const Command& command);

}  // namespace velldump

#define VELLDUMP_COMMAND(name, usage, fn) \
  static const bool velldump_registered_##fn = ::velldump::RegisterCommand({name, usage, fn})
