// Finding a movie appended to an ELF program through its stored command line.
#include "mediautil/movies/program_movie.h"

#include <cstring>

#include "kepfile.h"

namespace vell {
namespace {

uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Builds an unsigned little-endian value from 1 to 8 bytes, starting with the highest byte. For
  // example, bytes 34 12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool ReadAt(KEPFILE* f, uint64_t pos, void* dst, uint32_t n) {
  KEPFileSetPos(f, pos);
  // Succeeds only if all n bytes were read, so a range that runs past the end of the file fails.
  return KEPFileGetNB(f, dst, n) == n;
}

// Offset and size of the named section, from the section headers of a 32- or 64-bit
// little-endian ELF file.
bool FindSection(KEPFILE* f, const char* wanted, uint64_t* offset, uint64_t* size) {
  uint8_t ident[64];
  // Reads the 52-byte 32-bit header first. ident[5] == 1 requires little-endian, and ident[4]
  // chooses 32-bit (1) or 64-bit (2); a 64-bit file then rereads the full 64 bytes.
  if (!ReadAt(f, 0, ident, 52) || std::memcmp(ident, "\x7f" "ELF", 4) || ident[5] != 1) return false;
  const bool wide = ident[4] == 2;
  if (!wide && ident[4] != 1) return false;
  if (wide && !ReadAt(f, 0, ident, 64)) return false;
  const uint64_t file_size = KEPFileSize(f);
  const uint64_t shoff = wide ? Le(ident + 40, 8) : Le(ident + 32, 4);
  const uint32_t shentsize = uint32_t(Le(ident + (wide ? 58 : 46), 2));
  const uint32_t shnum = uint32_t(Le(ident + (wide ? 60 : 48), 2));
  const uint32_t shstrndx = uint32_t(Le(ident + (wide ? 62 : 50), 2));
  const uint32_t min_entry = wide ? 64 : 40;
  // Requires the section header table to lie within the file. For example, shoff 1000 with 10
  // entries of 64 bytes needs a file of at least 1640 bytes; writing it as a subtraction avoids
  // overflow.
  if (shentsize < min_entry || shnum == 0 || shstrndx >= shnum || shoff > file_size ||
      uint64_t(shnum) * shentsize > file_size - shoff)
    return false;

  // Reads one header's name offset and file range, found at offsets 24 and 32 in 64-bit headers
  // and 16 and 20 in 32-bit ones. It fails if the range runs past the end.
  auto section = [&](uint32_t index, uint32_t* name, uint64_t* off, uint64_t* len) {
    uint8_t h[64];
    if (!ReadAt(f, shoff + uint64_t(index) * shentsize, h, min_entry)) return false;
    *name = uint32_t(Le(h, 4));
    *off = wide ? Le(h + 24, 8) : Le(h + 16, 4);
    *len = wide ? Le(h + 32, 8) : Le(h + 20, 4);
    return *off <= file_size && *len <= file_size - *off;
  };
  uint32_t unused;
  uint64_t names_at, names_size;
  if (!section(shstrndx, &unused, &names_at, &names_size)) return false;
  const size_t wanted_len = std::strlen(wanted) + 1;
  for (uint32_t i = 0; i < shnum; ++i) {
    uint32_t name;
    uint64_t off, len;
    // Sections whose header or name cannot be read are skipped. The name must fit in the string
    // table including its terminating zero.
    if (!section(i, &name, &off, &len) || name >= names_size || names_size - name < wanted_len) continue;
    char text[32];
    if (wanted_len > sizeof text || !ReadAt(f, names_at + name, text, uint32_t(wanted_len))) continue;
    // Comparing the terminating zero as well rejects longer names that merely start with the
    // wanted one.
    if (std::memcmp(text, wanted, wanted_len) != 0) continue;
    *offset = off;
    *size = len;
    return true;
  }
  return false;
}

}  // namespace

bool FindProgramMovie(const char* path, uint64_t* offset) {
  KEPFILE* f = KEPFileOpen(4096, path, KEPFILE_READ);
  if (!f) return false;
  uint64_t at = 0, size = 0;
  bool found = false;
  // The extra zeroed byte keeps the text terminated for strchr.
  char text[kStoredCommandSize + 1] = {};
  if (FindSection(f, kStoredCommandSection, &at, &size)) {
    const uint32_t n = uint32_t(size < kStoredCommandSize ? size : kStoredCommandSize);
    if (ReadAt(f, at, text, n)) {
      text[n] = 0;
      const char* colon = std::strchr(text, ':');
      // Expects a decimal offset directly after the first colon, as in "...:123456".
      if (colon && colon[1] >= '0' && colon[1] <= '9') {
        uint64_t v = 0;
        const char* p = colon + 1;
        // Stops accumulating once v reaches 2^56, which keeps v * 10 within 64 bits; any later
        // digits are ignored.
        for (; *p >= '0' && *p <= '9' && v < (uint64_t(1) << 56); ++p) v = v * 10 + uint64_t(*p - '0');
        // The movie counts as found only when the offset lies inside the file; *offset is written
        // whenever digits were parsed.
        found = v < KEPFileSize(f);
        *offset = v;
      }
    }
  }
  KEPFileClose(f);
  return found;
}

}  // namespace vell
