// Turning a program's argv into the single command-line string of the switch helpers.
//
// Paths on Linux start with '/', so file names cannot share a string with the switches
// (a path such as /tmp/L5.vel would read as switch L with value 5). SplitCommandLine sorts
// the words apart: a word that names an existing path, or does not look like a switch
// (a '/' word with a further '/' in it is a path), is a file name; a switch written
// -X... or /X... (or the cancelling form --X or /-X) is passed on as /X... for GetSwitch
// and its family.
#pragma once

#include <string>
#include <vector>

namespace vell {

struct SplitArgs {
  std::string switches;            // e.g. "/L5 /F29.97 /T\"two words\"" for the helpers
  std::vector<std::string> files;  // file names in the order given
  bool help = false;               // "--help" was given (it is not passed on)
};

// argv[0] (the program) is skipped. A switch whose value holds a blank or a '/' is passed
// with the value in double quotes, as GetSwitchStr expects. `symbol_switches` lists
// characters other than letters that also name switches for the caller (the player's
// "!" and "#"), so that -! and /#5 are switches rather than file names.
SplitArgs SplitCommandLine(int argc, const char* const* argv, const char* symbol_switches = "");

// File names joined into one string, quoted where they hold a blank, for
// GetAndRemoveFirstQuoted; names holding a double quote cannot be represented and are
// passed unquoted.
std::string JoinFileNames(const std::vector<std::string>& files);

}  // namespace vell
