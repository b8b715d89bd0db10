// Programs that carry a stored command line, and movies appended to programs.
//
// The player keeps a default command line inside its own executable: a 512-byte array of
// '~' characters in an ELF section of its own (kStoredCommandLineSection). A tool can
// write a command line over the start of that array in the program file, in place,
// without changing the file's size; the text runs up to the first '~' (or zero byte).
// A self-playing program is a copy of the player with a Vell file appended after the ELF
// image and a stored command line that names it as ":OFFSET" (the movie's byte offset in
// the program file).
//
// The readers here take nothing on trust: every offset and size read from an ELF file is
// checked against the file before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vell {

constexpr size_t kStoredCommandLineSize = 512;
constexpr char kStoredCommandLineFill = '~';
extern const char kStoredCommandLineSection[];  // ".vell.cmdline"

// The text of a stored command line: the bytes before the first '~' or zero byte, at most
// `size` of them (an array filled to the end without either is taken whole).
std::string StoredCommandLineText(const char* bytes, size_t size);

// Reads `size` bytes at `offset` of some file; false when they cannot all be read.
using ReadAtFn = bool (*)(void* context, uint64_t offset, void* destination, size_t size);

// Where a section's bytes lie in an ELF file.
struct ElfSectionSpan {
  uint64_t offset;
  uint64_t size;
};

// Finds the section called `name` with file contents in a 64-bit little-endian ELF file of
// `file_size` bytes. Returns false for anything else (not ELF, other class or byte order,
// damaged tables, no such section, or a section that does not lie inside the file).
bool FindElfSection(ReadAtFn read, void* context, uint64_t file_size, const char* name,
                    ElfSectionSpan* out);

// The end of the ELF image: the largest end of its headers, segments, sections and section
// table; bytes after it were appended. 0 when the file is not a readable ELF file.
uint64_t ElfImageEnd(ReadAtFn read, void* context, uint64_t file_size);

// The same over an open file descriptor (pread; the file position is not used).
bool FindElfSectionFd(int fd, const char* name, ElfSectionSpan* out);
uint64_t ElfImageEndFd(int fd);

// True when the file starts with the ELF signature.
bool IsElfFile(int fd);

// Reads the stored command line of a program file. False (and `text` untouched) when the
// file is not an ELF program with the section.
bool ReadProgramCommandLine(int fd, std::string* text);

// Writes `text` over the stored command line of the program file open for writing at `fd`,
// filling the rest of the 512 bytes with '~'. Refuses (false, with a reason in `error`)
// when the file has no such section or the text is longer than 512 bytes or holds a '~'
// or a zero byte, which would cut it short. The file's size never changes.
bool WriteProgramCommandLine(int fd, const std::string& text, std::string* error);

}  // namespace vell
