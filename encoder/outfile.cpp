// Output stream of the encoder over POSIX files.
#include "encoder/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/container.h"
#include "kepmem.h"

namespace vell {

// Position state: the next logical byte goes to file_pos + held, and the buffer's bytes belong at
// file_pos. A capacity of 0 (size 0 requested, or allocation failed) makes every write go straight
// to the file.
struct OutFile {
  int fd;
  int write_error;
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t held;       // bytes pending in the buffer
  uint64_t file_pos;   // offset of the buffer's first byte
  uint64_t furthest;   // furthest position written
};

namespace {

// Writes at file_pos with pwrite, at most 1 GiB per call, and advances file_pos by what was
// accepted. EINTR retries, but any other failure or a zero-byte write sets write_error and stops
// with the rest unwritten.
void WriteAll(OutFile* f, const uint8_t* p, uint64_t n) {
  while (n > 0) {
    ssize_t w = pwrite(f->fd, p, n > (1u << 30) ? (1u << 30) : size_t(n), off_t(f->file_pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      f->write_error = 1;
      return;
    }
    f->file_pos += uint64_t(w);
    p += w;
    n -= uint64_t(w);
  }
}

void Drain(OutFile* f) {
  if (f->held) {
    uint64_t start = f->file_pos;
    WriteAll(f, f->buffer, f->held);
    // A short write leaves the position where the data was meant to end, so later
    // offsets stay consistent; the error flag tells the writer.
    f->file_pos = start + f->held;
    f->held = 0;
  }
}

}  // namespace

OutFile* OutCreate(const char* path, uint32_t buffer_size) {
  if (!path) return nullptr;
  OutFile* f = static_cast<OutFile*>(kepmalloc(sizeof(OutFile)));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof(*f));
  f->fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f->fd < 0) {
    kepfree(f);
    return nullptr;
  }
  if (buffer_size) {
    f->buffer = static_cast<uint8_t*>(kepmalloc(buffer_size));
    if (f->buffer) f->capacity = buffer_size;
  }
  return f;
}

void OutClose(OutFile* f) {
  if (!f) return;
  Drain(f);
  close(f->fd);
  kepfree(f->buffer);
  kepfree(f);
}

uint64_t OutGetPos(OutFile* f) { return f->file_pos + f->held; }

// Seeking to the current position keeps the buffer. Any other seek writes it out first, because
// its bytes belong at the old file_pos.
void OutSetPos(OutFile* f, uint64_t pos) {
  if (pos == OutGetPos(f)) return;
  Drain(f);
  f->file_pos = pos;
}

// After seeking past the end without writing, the position can exceed furthest, and it is reported
// as the size.
uint64_t OutSize(OutFile* f) {
  uint64_t p = OutGetPos(f);
  return p > f->furthest ? p : f->furthest;
}

// With capacity 4096 and held 4000, a 200-byte write misses the 96 free bytes. It drains the 4000
// and starts the buffer with the 200; a 4096-byte write after the drain bypasses the buffer.
void OutPut(OutFile* f, const void* data, uint32_t bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (f->capacity && bytes <= f->capacity - f->held) {
    std::memcpy(f->buffer + f->held, p, bytes);
    f->held += bytes;
  } else {
    Drain(f);
    if (f->capacity && bytes < f->capacity) {
      std::memcpy(f->buffer, p, bytes);
      f->held = bytes;
    } else {
      WriteAll(f, p, bytes);
    }
  }
  uint64_t end = OutGetPos(f);
  if (end > f->furthest) f->furthest = end;
}

void OutPut32(OutFile* f, uint32_t value) {
  uint8_t b[4];
  WriteLE32(b, value);
  OutPut(f, b, 4);
}

void OutFlush(OutFile* f, int commit) {
  Drain(f);
  if (commit) fdatasync(f->fd);
}

int OutWriteError(OutFile* f) { return f->write_error; }

// ENOENT comes back as 1 so a caller can tell a file that was already gone from a real failure.
int OutErase(const char* path) {
  if (unlink(path) == 0) return 0;
  return errno == ENOENT ? 1 : 2;
}

int OutRename(const char* new_path, const char* existing_path) {
  if (rename(existing_path, new_path) == 0) return 0;
  return errno == ENOENT ? 1 : 2;
}

}  // namespace vell
