// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

// A fresh empty directory for one test, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a shell command, returns its exit status and (optionally) what it printed on stdout.
int RunCommand(const std::string& command, std::string* output = nullptr);

// A small moving gradient as YUV4MPEG2 (30 fps) of colour space 420jpeg, 422, 444,
// 444alpha or mono; returns the path.
std::string WriteY4m(const std::string& path, const std::string& colour, uint32_t w, uint32_t h, uint32_t frames);
// A PCM WAV file of `samples` sample frames (8- or 16-bit) holding a smooth byte pattern.
std::string WriteWav(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t samples);

// Runs `body` in a child process whose files cannot grow past `limit` bytes, so that writes
// beyond it fail as on a full disk; returns body's result as the child's exit status, or -1
// when the child did not exit normally.
int RunWithFileSizeLimit(uint64_t limit, const std::function<int()>& body);

// Path of a program built alongside the tests (for example "tools/velldump").
std::string BuiltProgram(const std::string& relative);

}  // namespace vtest
