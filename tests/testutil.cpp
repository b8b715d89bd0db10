/*
 * Test helpers: throwaway directories made with mkdtemp and removed recursively, whole-file binary
 * reads and writes, shell commands run through popen with their stdout and exit status, generated
 * YUV4MPEG2 and PCM WAV inputs, and a forked child whose file size is capped by RLIMIT_FSIZE. The
 * helpers share no state. WriteY4m and WriteWav build the whole file in memory and write it with
 * WriteFile.
 */
#include "tests/testutil.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/container.h"

namespace vtest {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which works because data() of a std::string is
  // writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velltest-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // When mkdtemp fails, path_ stays empty and the destructor then removes nothing.
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads up to end of file. A file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose waits for the command and returns its wait status.
  int status = pclose(p);
  if (output) *output = text;
  // A command killed by a signal gives -1, the same value as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WriteY4m(const std::string& path, const std::string& colour, uint32_t w, uint32_t h, uint32_t frames) {
  std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F30:1 Ip A1:1 C" + colour + "\n";
  // cw and ch divide the luma size to get the chroma plane size, and 0 means no chroma planes
  // (mono). For example, 420jpeg at 33x17 gives 17x9 chroma, 422 gives 17x17, and 444 or any other
  // name gives full size.
  int cw = colour.rfind("420", 0) == 0 ? 2 : colour == "422" ? 2 : colour == "mono" ? 0 : 1;
  int ch = colour.rfind("420", 0) == 0 ? 2 : colour == "mono" ? 0 : 1;
  for (uint32_t f = 0; f < frames; ++f) {
    s += "FRAME\n";
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) s.push_back(char(16 + (x * 3 + y * 2 + f * 4) % 200));
    if (cw) {
      uint32_t cwid = (w + cw - 1) / cw, chei = (h + ch - 1) / ch;
      // Two chroma planes: the first varies with the row, the second with the column.
      for (int p = 0; p < 2; ++p)
        for (uint32_t y = 0; y < chei; ++y)
          for (uint32_t x = 0; x < cwid; ++x) s.push_back(char(p ? 100 + x % 50 : 160 - y % 40));
    }
    // The alpha plane is full size and follows the chroma planes.
    if (colour == "444alpha")
      for (uint32_t i = 0; i < w * h; ++i) s.push_back(char(i % 256));
  }
  vtest::WriteFile(path, std::vector<uint8_t>(s.begin(), s.end()));
  return path;
}

std::string WriteWav(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t samples) {
  // For example, 100 samples of 16-bit stereo give 400 data bytes and a 444-byte file.
  uint32_t bytes = samples * channels * bits / 8;
  std::vector<uint8_t> f(44 + bytes);
  auto put32 = [&](size_t at, uint32_t v) { vell::WriteLE32(&f[at], v); };
  std::memcpy(&f[0], "RIFF", 4), put32(4, 36 + bytes), std::memcpy(&f[8], "WAVEfmt ", 8);
  // The fmt body is 16 bytes with tag 1 (PCM). The high bytes of the 16-bit fields stay 0 from the
  // vector's zero fill.
  put32(16, 16), f[20] = 1, f[22] = uint8_t(channels), put32(24, rate), put32(28, rate * channels * bits / 8);
  f[32] = uint8_t(channels * bits / 8), f[34] = uint8_t(bits);
  std::memcpy(&f[36], "data", 4), put32(40, bytes);
  // Each byte gets the same sine pattern (28..228) whatever the width, so 16-bit samples are just
  // smooth byte pairs.
  for (uint32_t i = 0; i < bytes; ++i) f[44 + i] = uint8_t(128 + 100 * std::sin(i * 0.05));
  vtest::WriteFile(path, f);
  return path;
}

int RunWithFileSizeLimit(uint64_t limit, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limit, limit};
    setrlimit(RLIMIT_FSIZE, &lim);
    // _exit skips exit handlers and static destructors in the forked copy. The OS keeps only the
    // low 8 bits of body's result.
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// VELL_BINARY_DIR must be defined when this file is compiled.
std::string BuiltProgram(const std::string& relative) { return std::string(VELL_BINARY_DIR) + "/" + relative; }

}  // namespace vtest
