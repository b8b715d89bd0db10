// Movies appended to a program file.
//
// A program (an ELF file, whatever its name) carries a movie when its stored command line —
// the 512-byte array in the section kStoredCommandSection — holds a ':' followed by decimal
// digits: the movie's byte offset in the file. The player's bundling writes such programs;
// the media readers open the movie found this way.
#pragma once

#include <cstdint>

namespace vell {

// Name of the ELF section that holds the stored command line.
constexpr char kStoredCommandSection[] = ".vellcmd";
// Size of the stored command line.
constexpr uint32_t kStoredCommandSize = 512;

// True when `path` is an ELF program whose stored command line gives a movie offset inside
// the file; the offset goes to *offset. Damaged or foreign files give false.
bool FindProgramMovie(const char* path, uint64_t* offset);

}  // namespace vell
