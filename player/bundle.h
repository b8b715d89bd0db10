// Self-playing programs: a copy of the player with a Vell file appended and the stored
// command line set to play it (":OFFSET" followed by the chosen switches).
#pragma once

#include <string>

namespace vell {

// Writes `output_path` from the player program at `player_path` (its ELF image only, so a
// program that already carries a movie gives a clean copy) and the Vell file at
// `movie_path`. `switches` (helper form, may be empty) follow ":OFFSET" in the stored
// command line. The output appears whole or not at all. Returns false with a reason.
bool WriteBundle(const std::string& player_path, const std::string& movie_path, const std::string& output_path,
                 const std::string& switches, std::string* error);

// `vellplay --bundle MOVIE.vel -o PROGRAM [switches...]`: argv from "--bundle" on.
// Returns the exit status (0, or 1 after printing the reason).
int RunBundleCommand(int argc, const char* const* argv);

}  // namespace vell
