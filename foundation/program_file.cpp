// Stored command lines in ELF programs: finding the section, reading and writing it.
#include "foundation/program_file.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vell {

// The name that ReadProgramCommandLine and WriteProgramCommandLine look up through
// FindElfSectionFd.
const char kStoredCommandLineSection[] = ".vell.cmdline";

// Keeps the bytes before the first fill byte or zero byte, so a section written as text followed
// by fill reads back as just the text; for example "ab" followed by fill gives "ab", and a section
// of only fill gives an empty string.
std::string StoredCommandLineText(const char* bytes, size_t size) {
  size_t n = 0;
  while (n < size && bytes[n] != kStoredCommandLineFill && bytes[n] != 0) ++n;
  return std::string(bytes, n);
}

namespace {

// Section tables beyond this many entries are taken as damaged (real programs have a few
// dozen sections; the limit keeps a hostile count from costing time).
constexpr uint64_t kMaxSections = 65536;

// Checks offset first and then subtracts, so offset + size is never formed and cannot wrap; for
// example offset 10 with size 2^64-5 in a 100-byte file fails because size exceeds 90.
bool RangeInFile(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The header, plus a count and names index that may come from section 0 instead of the header when
// extended numbering is used.
struct ElfTables {
  Elf64_Ehdr header;
  uint64_t section_count;
  uint64_t names_index;
};

// Reads and checks the file header and resolves the extended section numbering.
bool ReadElfHeader(ReadAtFn read, void* ctx, uint64_t file_size, ElfTables* t) {
  // Only 64-bit little-endian ELF files pass these checks; a file smaller than the header is
  // refused before any read.
  if (file_size < sizeof(Elf64_Ehdr) || !read(ctx, 0, &t->header, sizeof(Elf64_Ehdr))) return false;
  const Elf64_Ehdr& h = t->header;
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  t->section_count = h.e_shnum;
  t->names_index = h.e_shstrndx;
  // A file without a section table counts as having zero sections, so FindElfSection fails and
  // ElfImageEnd skips the section pass.
  if (h.e_shoff == 0) {
    t->section_count = 0;
    return true;
  }
  // Any other entry size would misplace every offset that ReadSection computes from an index.
  if (h.e_shentsize != sizeof(Elf64_Shdr)) return false;
  if (t->section_count == 0 || t->names_index == SHN_XINDEX) {
    // Extended numbering: section 0 holds the real count (sh_size) and names index (sh_link).
    Elf64_Shdr first;
    if (!RangeInFile(h.e_shoff, sizeof first, file_size) || !read(ctx, h.e_shoff, &first, sizeof first)) return false;
    if (t->section_count == 0) t->section_count = first.sh_size;
    if (t->names_index == SHN_XINDEX) t->names_index = first.sh_link;
  }
  // Limiting the count first keeps the product below from overflowing.
  if (t->section_count > kMaxSections) return false;
  if (!RangeInFile(h.e_shoff, t->section_count * sizeof(Elf64_Shdr), file_size)) return false;
  return true;
}

// Checks the index against the count; ReadElfHeader has already placed the whole table inside the
// file.
bool ReadSection(ReadAtFn read, void* ctx, const ElfTables& t, uint64_t index, Elf64_Shdr* s) {
  if (index >= t.section_count) return false;
  return read(ctx, t.header.e_shoff + index * sizeof(Elf64_Shdr), s, sizeof *s);
}

// Loops pread over partial reads; a zero or negative result, meaning end of file or an error,
// fails the whole request, so a caller gets every byte or false.
bool ReadFd(void* ctx, uint64_t offset, void* dst, size_t size) {
  int fd = *static_cast<int*>(ctx);
  uint8_t* p = static_cast<uint8_t*>(dst);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, off_t(offset));
    if (n <= 0) return false;
    p += n, offset += uint64_t(n), size -= size_t(n);
  }
  return true;
}

// A failed fstat yields size 0, which ReadElfHeader then rejects as too small.
uint64_t FdSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return uint64_t(st.st_size);
}

}  // namespace

bool FindElfSection(ReadAtFn read, void* ctx, uint64_t file_size, const char* name, ElfSectionSpan* out) {
  ElfTables t;
  if (!ReadElfHeader(read, ctx, file_size, &t) || t.section_count == 0) return false;
  Elf64_Shdr names;
  if (!ReadSection(read, ctx, t, t.names_index, &names) || names.sh_type != SHT_STRTAB) return false;
  if (!RangeInFile(names.sh_offset, names.sh_size, file_size)) return false;
  // Comparing the terminator too makes the match exact, so a longer name that merely starts with
  // the same characters does not match.
  const size_t want = std::strlen(name) + 1;  // the name and its terminating zero
  std::vector<char> candidate(want);
  // Starts at 1 because entry 0 is the null section.
  for (uint64_t i = 1; i < t.section_count; ++i) {
    Elf64_Shdr s;
    if (!ReadSection(read, ctx, t, i, &s)) return false;
    // SHT_NOBITS sections hold no file bytes; names whose bytes would run past the string table
    // are skipped rather than read.
    if (s.sh_type == SHT_NOBITS || s.sh_name >= names.sh_size || want > names.sh_size - s.sh_name) continue;
    if (!read(ctx, names.sh_offset + s.sh_name, candidate.data(), want)) return false;
    if (std::memcmp(candidate.data(), name, want) != 0) continue;
    // A matching section whose bytes lie outside the file ends the search with failure.
    if (!RangeInFile(s.sh_offset, s.sh_size, file_size)) return false;
    out->offset = s.sh_offset;
    out->size = s.sh_size;
    return true;
  }
  return false;
}

// Returns the furthest byte covered by the header, the program header table, the segments, the
// section table or the sections; returns 0 when any of these ranges falls outside the file.
uint64_t ElfImageEnd(ReadAtFn read, void* ctx, uint64_t file_size) {
  ElfTables t;
  if (!ReadElfHeader(read, ctx, file_size, &t)) return 0;
  const Elf64_Ehdr& h = t.header;
  uint64_t end = sizeof(Elf64_Ehdr);
  auto extend = [&](uint64_t offset, uint64_t size) {
    if (!RangeInFile(offset, size, file_size)) return false;
    end = std::max(end, offset + size);
    return true;
  };
  if (h.e_phoff != 0 && h.e_phnum != 0) {
    if (h.e_phentsize != sizeof(Elf64_Phdr)) return 0;  // (at most 65535 segments: a 16-bit count)
    if (!extend(h.e_phoff, uint64_t(h.e_phnum) * sizeof(Elf64_Phdr))) return 0;
    for (uint64_t i = 0; i < h.e_phnum; ++i) {
      Elf64_Phdr p;
      if (!read(ctx, h.e_phoff + i * sizeof p, &p, sizeof p)) return 0;
      if (!extend(p.p_offset, p.p_filesz)) return 0;
    }
  }
  if (t.section_count != 0) {
    if (!extend(h.e_shoff, t.section_count * sizeof(Elf64_Shdr))) return 0;
    for (uint64_t i = 1; i < t.section_count; ++i) {
      Elf64_Shdr s;
      if (!ReadSection(read, ctx, t, i, &s)) return 0;
      if (s.sh_type != SHT_NOBITS && !extend(s.sh_offset, s.sh_size)) return 0;
    }
  }
  return end;
}

bool FindElfSectionFd(int fd, const char* name, ElfSectionSpan* out) {
  return FindElfSection(ReadFd, &fd, FdSize(fd), name, out);
}

uint64_t ElfImageEndFd(int fd) { return ElfImageEnd(ReadFd, &fd, FdSize(fd)); }

// Checks only the magic bytes, not the class or byte order that ReadElfHeader also requires.
bool IsElfFile(int fd) {
  unsigned char magic[SELFMAG];
  return ReadFd(&fd, 0, magic, sizeof magic) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

bool ReadProgramCommandLine(int fd, std::string* text) {
  ElfSectionSpan span;
  if (!FindElfSectionFd(fd, kStoredCommandLineSection, &span)) return false;
  // A section of another size is still read safely, up to the array's size.
  size_t n = size_t(std::min<uint64_t>(span.size, kStoredCommandLineSize));
  char bytes[kStoredCommandLineSize];
  if (!ReadFd(&fd, span.offset, bytes, n)) return false;
  *text = StoredCommandLineText(bytes, n);
  return true;
}

bool WriteProgramCommandLine(int fd, const std::string& text, std::string* error) {
  ElfSectionSpan span;
  // The section must be exactly the array's size, because the whole padded array is written over
  // it.
  if (!FindElfSectionFd(fd, kStoredCommandLineSection, &span) || span.size != kStoredCommandLineSize) {
    *error = "the program has no stored command line";
    return false;
  }
  // Text of exactly the full size leaves no fill, and it still reads back whole because
  // StoredCommandLineText stops at the size.
  if (text.size() > kStoredCommandLineSize) {
    *error = "the command line is longer than " + std::to_string(kStoredCommandLineSize) + " characters";
    return false;
  }
  // Either byte would end the text early when StoredCommandLineText reads it back.
  if (text.find(kStoredCommandLineFill) != std::string::npos || text.find('\0') != std::string::npos) {
    *error = "the command line must not hold '~' or a zero byte";
    return false;
  }
  char bytes[kStoredCommandLineSize];
  // Filling first pads the tail, so reading stops right after the text.
  std::memset(bytes, kStoredCommandLineFill, sizeof bytes);
  std::memcpy(bytes, text.data(), text.size());
  const char* p = bytes;
  size_t left = sizeof bytes;
  off_t at = off_t(span.offset);
  while (left > 0) {
    ssize_t n = pwrite(fd, p, left, at);
    if (n <= 0) {
      *error = "cannot write the program file";
      return false;
    }
    p += n, at += n, left -= size_t(n);
  }
  return true;
}

}  // namespace vell
