// Stored command lines in ELF programs: found in the program, written in place, read back,
// and damaged files refused without reading outside them; self-playing programs written
// from a player and a movie.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "foundation/program_file.h"
#include "player/bundle.h"
#include "player/closing_picture.h"
#include "player/stored_command_line.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

// A small 64-bit ELF file: header, one loadable segment over the data, the named sections'
// contents, a section-name table and the section table at the end.
struct ElfSection {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t type = SHT_PROGBITS;
};

std::vector<uint8_t> MakeElf(const std::vector<ElfSection>& sections) {
  std::vector<uint8_t> f(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), 0);
  std::vector<uint64_t> offsets;
  for (const ElfSection& s : sections) {
    offsets.push_back(f.size());
    if (s.type != SHT_NOBITS) f.insert(f.end(), s.bytes.begin(), s.bytes.end());
  }
  std::string names(1, '\0');
  std::vector<uint32_t> name_at;
  // Each name's offset in the string table is recorded before appending it. Offsets start at 1
  // because byte 0 is the empty name that the all-zero header at index 0 points to.
  for (const ElfSection& s : sections) name_at.push_back(uint32_t(names.size())), names += s.name + '\0';
  uint32_t names_name = uint32_t(names.size());
  names += ".shstrtab";
  names += '\0';
  uint64_t names_offset = f.size();
  f.insert(f.end(), names.begin(), names.end());
  while (f.size() % 8) f.push_back(0);
  uint64_t table = f.size();
  // Two entries more than the given sections: index 0 stays the all-zero null header ELF requires,
  // and the last one is .shstrtab. In PlayerLikeElf that makes five entries: null, .text, the
  // stored section, .bss and .shstrtab.
  std::vector<Elf64_Shdr> headers(sections.size() + 2);
  std::memset(headers.data(), 0, headers.size() * sizeof(Elf64_Shdr));
  for (size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr& h = headers[i + 1];
    h.sh_name = name_at[i], h.sh_type = sections[i].type, h.sh_offset = offsets[i];
    // sh_size comes from bytes.size() even for SHT_NOBITS. So .bss claims 64 bytes at an offset
    // where no bytes were written, and the stored section in the NOBITS case claims the full size
    // with no file contents.
    h.sh_size = sections[i].bytes.size(), h.sh_flags = SHF_ALLOC | SHF_WRITE;
  }
  Elf64_Shdr& n = headers.back();
  n.sh_name = names_name, n.sh_type = SHT_STRTAB, n.sh_offset = names_offset, n.sh_size = names.size();
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(headers.data());
  f.insert(f.end(), raw, raw + headers.size() * sizeof(Elf64_Shdr));

  Elf64_Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = ELFCLASS64, e.e_ident[EI_DATA] = ELFDATA2LSB, e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = ET_EXEC, e.e_machine = EM_X86_64, e.e_version = EV_CURRENT;
  e.e_phoff = sizeof(Elf64_Ehdr), e.e_phentsize = sizeof(Elf64_Phdr), e.e_phnum = 1;
  e.e_shoff = table, e.e_shentsize = sizeof(Elf64_Shdr), e.e_ehsize = sizeof(Elf64_Ehdr);
  // e_shstrndx names the last entry, the .shstrtab added above.
  e.e_shnum = uint16_t(headers.size()), e.e_shstrndx = uint16_t(headers.size() - 1);
  std::memcpy(f.data(), &e, sizeof e);
  Elf64_Phdr p{};
  // The single segment runs from offset 0 up to the name table. It covers the headers and every
  // section's contents, but not the names or the section table that follow.
  p.p_type = PT_LOAD, p.p_offset = 0, p.p_filesz = names_offset;
  std::memcpy(f.data() + sizeof e, &p, sizeof p);
  return f;
}

// Filled with '~', the byte an unpatched stored command line holds in these tests. The default
// size is the exact section size WriteProgramCommandLine requires.
std::vector<uint8_t> Tildes(size_t n = kStoredCommandLineSize) { return std::vector<uint8_t>(n, '~'); }

// Section offsets follow the two headers (64 + 56 = 120 bytes): .text at 120, the stored section
// at 220, and .bss at 220 + kStoredCommandLineSize with no bytes of its own.
std::vector<uint8_t> PlayerLikeElf() {
  return MakeElf({{".text", std::vector<uint8_t>(100, 0x90)}, {kStoredCommandLineSection, Tildes()},
                  {".bss", std::vector<uint8_t>(64), SHT_NOBITS}});
}

struct MemoryFile {
  const std::vector<uint8_t>* bytes;
};
// Reader callback for FindElfSection and ElfImageEnd, bound to a vector. Offset is checked against
// the size first, so `f->size() - offset` cannot wrap. The test `size > size - offset` then
// refuses a read that would cross the end without computing offset + size, which could overflow.
// Example: a 100-byte file, offset 90 and size 20 gives 20 > 10, so it returns false.
bool ReadMemory(void* ctx, uint64_t offset, void* dst, size_t size) {
  const auto* f = static_cast<MemoryFile*>(ctx)->bytes;
  if (offset > f->size() || size > f->size() - offset) return false;
  std::memcpy(dst, f->data() + offset, size);
  return true;
}

TEST(StoredCommandLine, TheProgramCarriesAnUnpatchedSection) {
  // The test binary itself carries the section unpatched, so its own stored line reads as empty.
  EXPECT_EQ(OwnStoredCommandLine(), "");
  int fd = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(fd, 0);
  ElfSectionSpan span;
  ASSERT_TRUE(FindElfSectionFd(fd, kStoredCommandLineSection, &span));
  EXPECT_EQ(span.size, kStoredCommandLineSize);
  std::vector<char> bytes(span.size);
  // Reads the raw section bytes straight from the found offset, to see the fill itself rather than
  // the text derived from it.
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), off_t(span.offset)), ssize_t(bytes.size()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(kStoredCommandLineSize, '~'));
  // Preset to a non-empty value, so the check proves the reader replaces the output rather than
  // leaving it untouched.
  std::string text = "x";
  EXPECT_TRUE(ReadProgramCommandLine(fd, &text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(IsElfFile(fd));
  close(fd);
}

TEST(StoredCommandLine, TextStopsAtTheFillOrAZeroAndNeverRunsPastTheArray) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string(512, '~'), ""},
      {":1234 /L /Q" + std::string(501, '~'), ":1234 /L /Q"},
      {std::string("/S\0/Q", 5) + std::string(507, '~'), "/S"},
      {std::string(512, 'a'), std::string(512, 'a')},  // filled to the end: taken whole
  };
  // The length is passed explicitly. The last case has neither fill nor a zero, so the text may
  // only end at the array's end.
  for (const Case& c : cases) EXPECT_EQ(StoredCommandLineText(c.bytes.data(), c.bytes.size()), c.text);
}

TEST(StoredCommandLine, WrittenInPlaceAndReadBack) {
  vtest::TempDir dir;
  std::string path = dir.File("prog");
  std::vector<uint8_t> original = PlayerLikeElf();
  vtest::WriteFile(path, original);
  // Opened read-write because WriteProgramCommandLine patches the section in place.
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string error;
  ASSERT_TRUE(WriteProgramCommandLine(fd, ":4096 /L2 /Q", &error)) << error;
  std::string text;
  ASSERT_TRUE(ReadProgramCommandLine(fd, &text));
  EXPECT_EQ(text, ":4096 /L2 /Q");
  // A text of the whole 512 bytes has no fill left and still reads back whole.
  ASSERT_TRUE(WriteProgramCommandLine(fd, std::string(512, 'b'), &error)) << error;
  ASSERT_TRUE(ReadProgramCommandLine(fd, &text));
  EXPECT_EQ(text, std::string(512, 'b'));
  // Refused: too long, or holding a byte that would cut it short. Nothing is written.
  for (const std::string& bad : {std::string(513, 'c'), std::string("/L~/Q"), std::string("/L\0/Q", 5)}) {
    EXPECT_FALSE(WriteProgramCommandLine(fd, bad, &error));
    EXPECT_FALSE(error.empty());
    // After each refusal the previous 512 'b' bytes still read back, proving a refused write
    // leaves the section untouched.
    ASSERT_TRUE(ReadProgramCommandLine(fd, &text));
    EXPECT_EQ(text, std::string(512, 'b'));
  }
  close(fd);
  // Only the section's bytes changed; the size did not.
  std::vector<uint8_t> patched = vtest::ReadFile(path);
  ASSERT_EQ(patched.size(), original.size());
  MemoryFile mf{&original};
  ElfSectionSpan span;
  // The span is found in the unpatched copy through ReadMemory. Patching changes only section
  // bytes, so the offset and size are the same in both.
  ASSERT_TRUE(FindElfSection(ReadMemory, &mf, original.size(), kStoredCommandLineSection, &span));
  for (size_t i = 0; i < original.size(); ++i) {
    // Inside the span every byte is 'b', because the last accepted write filled the whole section
    // and left no fill.
    if (i >= span.offset && i < span.offset + span.size) EXPECT_EQ(patched[i], 'b');
    else ASSERT_EQ(patched[i], original[i]) << i;
  }
}

TEST(StoredCommandLine, FilesWithoutTheSectionAreRefused) {
  vtest::TempDir dir;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"not ELF", std::vector<uint8_t>(4096, 'x')},
      {"ELF without the section", MakeElf({{".text", std::vector<uint8_t>(16)}})},
      {"section without file contents", MakeElf({{kStoredCommandLineSection, Tildes(), SHT_NOBITS}})},
      {"section of another size", MakeElf({{kStoredCommandLineSection, Tildes(100)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.File("f");
    vtest::WriteFile(path, c.bytes);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string error;
    EXPECT_FALSE(WriteProgramCommandLine(fd, "/Q", &error));
    close(fd);
    // Byte-for-byte comparison shows a refused write changes nothing in the file.
    EXPECT_EQ(vtest::ReadFile(path), c.bytes);
  }
}

TEST(StoredCommandLine, ImageEndIgnoresAppendedData) {
  std::vector<uint8_t> f = PlayerLikeElf();
  // MakeElf ends with the section table, so the image end of a fresh build equals the file size.
  const uint64_t image = f.size();
  MemoryFile mf{&f};
  EXPECT_EQ(ElfImageEnd(ReadMemory, &mf, f.size()), image);
  f.insert(f.end(), 10000, 0x55);  // a movie appended
  EXPECT_EQ(ElfImageEnd(ReadMemory, &mf, f.size()), image);
  ElfSectionSpan span;
  // The section is still found after the appended bytes, since the headers keep their offsets.
  EXPECT_TRUE(FindElfSection(ReadMemory, &mf, f.size(), kStoredCommandLineSection, &span));
  // The real program: its image is the whole file.
  int fd = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(fd, 0);
  off_t size = lseek(fd, 0, SEEK_END);
  // Nothing is appended to the test binary, so its image end is its whole size.
  EXPECT_EQ(ElfImageEndFd(fd), uint64_t(size));
  close(fd);
}

TEST(StoredCommandLine, DamagedHeadersAreRefusedInsideTheFile) {
  const std::vector<uint8_t> good = PlayerLikeElf();
  Elf64_Ehdr e;
  std::memcpy(&e, good.data(), sizeof e);
  // Copies the good file and lets `change` edit both a header copy and the bytes. The header copy
  // is written back last, so header edits must go through `h`, and section-table edits through
  // `f`.
  auto with = [&](auto change) {
    std::vector<uint8_t> f = good;
    Elf64_Ehdr h = e;
    change(h, f);
    std::memcpy(f.data(), &h, sizeof h);
    return f;
  };
  // Points at entry i of the section table in a copy, using the undamaged e_shoff.
  auto section = [&](std::vector<uint8_t>& f, uint64_t i) {
    return reinterpret_cast<Elf64_Shdr*>(f.data() + e.e_shoff + i * sizeof(Elf64_Shdr));
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
      {"32-bit class", with([](Elf64_Ehdr& h, auto&) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
      {"big-endian", with([](Elf64_Ehdr& h, auto&) { h.e_ident[EI_DATA] = ELFDATA2MSB; })},
      {"table past the end", with([&](Elf64_Ehdr& h, auto&) { h.e_shoff = good.size() - 10; })},
      {"table offset wraps", with([](Elf64_Ehdr& h, auto&) { h.e_shoff = ~uint64_t(0) - 8; })},
      {"huge count", with([](Elf64_Ehdr& h, auto&) { h.e_shnum = 0xFFFF; })},
      {"odd entry size", with([](Elf64_Ehdr& h, auto&) { h.e_shentsize = 40; })},
      {"names index out of range", with([](Elf64_Ehdr& h, auto&) { h.e_shstrndx = 200; })},
      {"extended count past the end", with([&](Elf64_Ehdr& h, std::vector<uint8_t>& f) {
         // With e_shnum zero, ELF keeps the real count in entry 0's sh_size. Here that is 1 << 20
         // entries, far past the file's end.
         h.e_shnum = 0;
         section(f, 0)->sh_size = 1u << 20;
       })},
      {"names past the end", with([&](Elf64_Ehdr&, std::vector<uint8_t>& f) {
         section(f, e.e_shstrndx)->sh_size = 1u << 30;
       })},
      {"section past the end", with([&](Elf64_Ehdr&, std::vector<uint8_t>& f) {
         // Entry 2 is the stored command-line section. An offset this close to the top makes
         // offset + size wrap around.
         section(f, 2)->sh_offset = ~uint64_t(0) - 100;
       })},
      {"name offset past the names", with([&](Elf64_Ehdr&, std::vector<uint8_t>& f) {
         // The name offset lies far past the end of the .shstrtab contents.
         section(f, 2)->sh_name = 0xFFFFFFF0u;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exact-size heap copies, so that a read past the end is caught by the sanitizers.
    std::vector<uint8_t> copy(c.bytes);
    MemoryFile mf{&copy};
    ElfSectionSpan span;
    EXPECT_FALSE(FindElfSection(ReadMemory, &mf, copy.size(), kStoredCommandLineSection, &span));
  }
  // The damaged image ends are either refused (0) or inside the file.
  for (const Case& c : cases) {
    std::vector<uint8_t> copy(c.bytes);
    MemoryFile mf{&copy};
    // Checked for every damaged case, including the truncated 40-byte header.
    EXPECT_LE(ElfImageEnd(ReadMemory, &mf, copy.size()), copy.size()) << c.what;
  }
}

// The bytes of the closing picture serve as a complete movie that the decoder can open.
std::vector<uint8_t> Movie() { return std::vector<uint8_t>(kClosingPicture, kClosingPicture + kClosingPictureSize); }

TEST(Bundle, PlayerImageCommandLineAndMovie) {
  vtest::TempDir dir;
  const std::vector<uint8_t> player = PlayerLikeElf(), movie = Movie();
  vtest::WriteFile(dir.File("player"), player);
  vtest::WriteFile(dir.File("movie.vel"), movie);
  std::string error;
  ASSERT_TRUE(WriteBundle(dir.File("player"), dir.File("movie.vel"), dir.File("show"), "/L2 /Q", &error)) << error;

  std::vector<uint8_t> out = vtest::ReadFile(dir.File("show"));
  // The output is the player's bytes followed directly by the movie's, with nothing between them.
  ASSERT_EQ(out.size(), player.size() + movie.size());
  EXPECT_TRUE(std::equal(movie.begin(), movie.end(), out.begin() + long(player.size())));
  int fd = open(dir.File("show").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string text;
  ASSERT_TRUE(ReadProgramCommandLine(fd, &text));
  // The stored line becomes ":" and the movie's start offset, which is the player's size, then the
  // given text. For a player of N bytes this is ":N /L2 /Q".
  EXPECT_EQ(text, ":" + std::to_string(player.size()) + " /L2 /Q");
  ElfSectionSpan span;
  ASSERT_TRUE(FindElfSectionFd(fd, kStoredCommandLineSection, &span));
  // Outside the stored section every player byte is copied unchanged.
  for (size_t i = 0; i < player.size(); ++i) {
    if (i < span.offset || i >= span.offset + span.size) {
      ASSERT_EQ(out[i], player[i]) << i;
    }
  }
  // The movie opens where the command line says it starts.
  ASSERT_EQ(lseek(fd, off_t(player.size()), SEEK_SET), off_t(player.size()));
  DecoderHandle* h = DecoderOpenFd(fd, OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  EXPECT_EQ(h->width, kClosingPictureWidth);
  DecoderClose(h);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(dir.File("show").c_str(), &st), 0);
  // The written program is made executable, mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A bundle made from a bundle carries only the player part of it.
  ASSERT_TRUE(WriteBundle(dir.File("show"), dir.File("movie.vel"), dir.File("again"), "", &error)) << error;
  std::vector<uint8_t> again = vtest::ReadFile(dir.File("again"));
  ASSERT_EQ(again.size(), out.size());
  fd = open(dir.File("again").c_str(), O_RDONLY);
  ASSERT_TRUE(ReadProgramCommandLine(fd, &text));
  close(fd);
  EXPECT_EQ(text, ":" + std::to_string(player.size()));
}

TEST(Bundle, BadInputLeavesNoProgramBehind) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("player"), PlayerLikeElf());
  vtest::WriteFile(dir.File("plain"), MakeElf({{".text", std::vector<uint8_t>(64)}}));
  vtest::WriteFile(dir.File("movie.vel"), Movie());
  vtest::WriteFile(dir.File("notes.txt"), std::vector<uint8_t>(4000, 'n'));
  struct Case {
    const char* what;
    std::string player, movie, output, message;
  } cases[] = {
      {"a movie that is not a Vell file", "player", "notes.txt", "out", "Not a Vell file."},
      {"a missing movie", "player", "missing.vel", "out", "Error opening file."},
      {"a program without a stored command line", "plain", "movie.vel", "out", "stored command line"},
      {"an output in a missing folder", "player", "movie.vel", "no/such/out", "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(WriteBundle(dir.File(c.player), dir.File(c.movie), dir.File(c.output), "", &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  int entries = 0;
  // Counts regular files after all the failures. The four inputs and no partial output may remain.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 4);  // the four inputs and nothing else
}

}  // namespace
