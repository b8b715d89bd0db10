// Helpers shared by the fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vfuzz {

// Stops the run with a finding when a property the target checks does not hold.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// The input as a file in memory, with a path (/proc/self/fd/N) that file layers can open.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size, const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ >= 0 && size && write(fd_, data, size) != ssize_t(size)) {
      close(fd_);
      fd_ = -1;
    }
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const char* path() const { return path_; }

 private:
  int fd_;
  char path_[64];
};

// For readers that want a name with an extension: the input written to a per-process file
// in /dev/shm (or /tmp) ending in `extension`; returns its path.
inline std::string ScratchFile(const uint8_t* data, size_t size, const char* extension) {
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string path = dir + "/vell_fuzz_" + std::to_string(getpid()) + extension;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return path;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace vfuzz
