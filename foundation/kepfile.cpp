// Buffered file and bit I/O over POSIX files.
//
// One buffer serves both directions. In the reading state buffer[0..buffer_end) holds the
// bytes of the last fill, which end at file_pos; in the writing state buffer[0..buffer_pos)
// holds bytes to be written at file_pos. The stream flips between the two states on demand
// and always keeps its logical position across a flip.
#include "kepfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kepmem.h"

namespace {

constexpr uint64_t kUnknown = ~uint64_t(0);

bool Valid(const KEPFILE* f) { return f && f->handle != KEPFILE_INVALID_HANDLE; }

// read()/write() until the count is done, the end of the file or an error; EINTR retried.
// A short result therefore always means end of file or a real failure.
uint32_t SysRead(int fd, void* dst, uint32_t count, bool* at_eof) {
  uint8_t* p = static_cast<uint8_t*>(dst);
  uint32_t done = 0;
  *at_eof = false;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *at_eof = n == 0;
      break;
    }
    done += uint32_t(n);
  }
  return done;
}

uint32_t SysWrite(int fd, const void* src, uint32_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(src);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint32_t(n);
  }
  return done;
}

uint64_t LogicalPos(const KEPFILE* f) {
  if (f->writing && f->buffer_pos <= f->buffer_end) return f->file_pos + f->buffer_pos;
  return f->file_pos - (f->buffer_end - f->buffer_pos) - (f->bit_count ? 1 : 0);
}

// Written data may reach beyond a size measured earlier; keep the measurement honest so
// that KEPFileSize and KEPFileAlign never place data over bytes already in the file.
void NoteWrittenEnd(KEPFILE* f) {
  if (f->known_size != kUnknown && f->file_pos > f->known_size) f->known_size = f->file_pos;
}

// Writes straight to the system at file_pos; advances file_pos by what was accepted.
uint32_t WriteThrough(KEPFILE* f, const void* src, uint32_t count) {
  uint32_t w = SysWrite(f->handle, src, count);
  if (w < count) f->write_error = 1;
  f->file_pos += w;
  NoteWrittenEnd(f);
  return w;
}

// Writing state: writes the buffered bytes out and empties the buffer.
void WriteOutBuffer(KEPFILE* f) {
  if (f->buffer_pos) {
    WriteThrough(f, f->buffer, f->buffer_pos);
    f->buffer_pos = 0;
  }
}

uint64_t MeasuredSize(KEPFILE* f) {
  if (f->known_size == kUnknown) {
    struct stat st;
    if (fstat(f->handle, &st) != 0) return 0;
    f->known_size = uint64_t(st.st_size);
  }
  return f->known_size;
}

// A read that met the end of the file at file_pos shows that the file is no longer than
// that. A size raised by moves past the end without writing is lowered again, so that a
// reader looping until KEPFileAtEnd gets there instead of spinning on empty reads.
void NoteEndOfFile(KEPFILE* f) {
  if (f->known_size != kUnknown && f->known_size > f->file_pos) f->known_size = f->file_pos;
}

// Sets the system offset; file_pos becomes the result, all ones when refused.
void SystemSeek(KEPFILE* f, uint64_t pos) {
  off_t r = pos > uint64_t(INT64_MAX) ? off_t(-1) : lseek(f->handle, off_t(pos), SEEK_SET);
  f->file_pos = r < 0 ? kUnknown : uint64_t(r);
  f->bit_count = 0;
}

void EnsureBuffer(KEPFILE* f) {
  if (f->buffer || f->buffer_size == 0) return;
  f->buffer = static_cast<uint8_t*>(kepmalloc(f->buffer_size));
  if (!f->buffer) f->buffer_size = f->buffer_end = f->buffer_pos = 0;
}

// Writing state: pads pending bits with zero bits and writes that byte.
void PadPendingBits(KEPFILE* f) {
  if (f->bit_count) {
    uint8_t b = uint8_t(f->bit_byte);
    f->bit_count = 0;
    f->bit_byte = 0;
    KEPFilePutNB(f, &b, 1);
  }
  f->bit_byte = 0;
}

void SwitchToReading(KEPFILE* f) {
  uint64_t pos = LogicalPos(f);
  PadPendingBits(f);
  WriteOutBuffer(f);
  f->writing = 0;
  f->buffer_pos = f->buffer_end;
  SystemSeek(f, pos);
}

// Also used for unbuffered streams: pending write bits need the writing state so that
// they are padded and written at the right place rather than dropped as read bits.
void SwitchToWriting(KEPFILE* f) {
  uint64_t pos = LogicalPos(f);
  f->buffer_pos = 0;
  f->buffer_end = f->buffer_size;
  f->bit_count = 0;
  f->bit_byte = 0;
  f->writing = 1;
  SystemSeek(f, pos);
}

bool CanReadFromBuffer(const KEPFILE* f, uint32_t n) {
  return f->buffer && !f->writing && f->bit_count == 0 && f->buffer_end - f->buffer_pos >= n &&
         f->buffer_pos <= f->buffer_end;
}

bool CanWriteToBuffer(const KEPFILE* f, uint32_t n) {
  return f->buffer && f->writing && f->bit_count == 0 && f->buffer_pos <= f->buffer_end &&
         f->buffer_end - f->buffer_pos >= n;
}

uint32_t GetLE(KEPFILE* f, uint32_t n) {
  uint8_t b[4] = {0, 0, 0, 0};
  if (CanReadFromBuffer(f, n)) {
    std::memcpy(b, f->buffer + f->buffer_pos, n);
    f->buffer_pos += n;
  } else {
    KEPFileGet(f, b, n);
  }
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void PutLE(KEPFILE* f, uint32_t value, uint32_t n) {
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  if (CanWriteToBuffer(f, n)) {
    std::memcpy(f->buffer + f->buffer_pos, b, n);
    f->buffer_pos += n;
  } else {
    KEPFilePut(f, b, n);
  }
}

KEPFILE* NewStream(const char* path, uint32_t buffer_size) {
  if (!path || std::strlen(path) >= KEPFILE_NAME_SIZE) return nullptr;
  KEPFILE* f = static_cast<KEPFILE*>(kepmalloc(sizeof(KEPFILE)));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof *f);
  f->handle = KEPFILE_INVALID_HANDLE;
  std::strcpy(f->name, path);
  f->buffer_size = buffer_size;
  f->known_size = kUnknown;
  return f;
}

uint32_t Magnitude(int32_t size) { return size < 0 ? 0u - uint32_t(size) : uint32_t(size); }

// The share modes, over two kinds of advisory lock:
// - flock: exclusive for "no sharing" (KEPFileCreate), shared for every other stream;
// - open-file-description record locks on two bytes far past any data: every stream with
//   write access holds the writer byte exclusively (a stream that shares the file for
//   reading only lets nobody else write to it), every KEPFileOpen stream holds the reader
//   byte shared, and a stream asking for write access first checks that no reader holds
//   it, so that nothing is truncated or overwritten under a reader.
enum class Access { kRead, kReadWrite, kCreate, kCreateWithRead };

constexpr off_t kWriterByte = INT64_MAX - 2;
constexpr off_t kReaderByte = INT64_MAX - 1;

// False only when another stream's lock is in the way; file systems without record
// locks do without them.
bool RecordLock(int fd, short type, off_t at) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = at;
  lk.l_len = 1;
  int r;
  do r = fcntl(fd, F_OFD_SETLK, &lk);
  while (r != 0 && errno == EINTR);
  return r == 0 || (errno != EAGAIN && errno != EACCES);
}

bool TakeShareLocks(int fd, Access access) {
  bool exclusive = access == Access::kCreate;
  int r;
  do r = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  if (access != Access::kRead && !RecordLock(fd, F_WRLCK, kWriterByte)) return false;
  if (access == Access::kRead) return RecordLock(fd, F_RDLCK, kReaderByte);
  // Write access is refused while a reader that shares the file for reading only has it
  // open: take the reader byte exclusively for a moment, then keep it shared (opened
  // streams) or let it go (creates, which let readers in).
  if (!RecordLock(fd, F_WRLCK, kReaderByte)) return false;
  return RecordLock(fd, access == Access::kReadWrite ? F_RDLCK : F_UNLCK, kReaderByte);
}

// Opens and takes the locks of the access; fails when another stream's locks are in the
// way. Creates truncate only once the locks are held.
int OpenLocked(const char* path, int flags, Access access) {
  // Non-blocking only for the open itself, so that a FIFO without a writer cannot hang it.
  int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  bool truncate = access == Access::kCreate || access == Access::kCreateWithRead;
  if (!TakeShareLocks(fd, access) || (truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

KEPFILE* CreateStream(int32_t buffer_size, const char* path, bool exclusive) {
  KEPFILE* f = NewStream(path, Magnitude(buffer_size));
  if (!f) return nullptr;
  // Truncate only after the lock is held, so a refused create leaves the file alone.
  f->handle = OpenLocked(path, O_RDWR | O_CREAT, exclusive ? Access::kCreate : Access::kCreateWithRead);
  if (f->handle < 0) {
    kepfree(f);
    return nullptr;
  }
  f->buffer_end = f->buffer_size;
  f->buffer_pos = 0;
  f->writing = 1;
  return f;
}

// Moves within the file by writing zero bytes (used by KEPFileAlign past the end).
void PutZeros(KEPFILE* f, uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count) {
    uint32_t n = count < sizeof zeros ? uint32_t(count) : uint32_t(sizeof zeros);
    if (KEPFilePut(f, zeros, n) != n) break;
    count -= n;
  }
}

// FILETIME epoch (1601) to Unix epoch (1970), in 100-ns units.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;

}  // namespace

extern "C" {

KEPFILE* KEPFileOpen(int32_t buffer_size, const char* path, int32_t mode) {
  if (mode != KEPFILE_READ && mode != KEPFILE_READWRITE) return nullptr;
  KEPFILE* f = NewStream(path, Magnitude(buffer_size));
  if (!f) return nullptr;
  f->handle = mode == KEPFILE_READ ? OpenLocked(path, O_RDONLY, Access::kRead)
                                   : OpenLocked(path, O_RDWR, Access::kReadWrite);
  if (f->handle < 0) {
    kepfree(f);
    return nullptr;
  }
  f->buffer_end = f->buffer_pos = f->buffer_size;
  return f;
}

KEPFILE* KEPFileCreate(int32_t buffer_size, const char* path) {
  return CreateStream(buffer_size, path, true);
}

KEPFILE* KEPFileCreateWithRead(int32_t buffer_size, const char* path) {
  return CreateStream(buffer_size, path, false);
}

void KEPFileClose(KEPFILE* f) {
  if (!Valid(f)) return;
  if (f->writing) {
    PadPendingBits(f);
    WriteOutBuffer(f);
  }
  ::close(f->handle);
  f->handle = KEPFILE_INVALID_HANDLE;
  kepfree(f->buffer);
  kepfree(f);
}

int32_t KEPFileBitPos(KEPFILE* f) { return Valid(f) ? f->bit_count : 0; }

uint64_t KEPFileGetPos(KEPFILE* f) { return Valid(f) ? LogicalPos(f) : 0; }

uint64_t KEPFileSize(KEPFILE* f) {
  if (!Valid(f)) return 0;
  uint64_t size = MeasuredSize(f);
  uint64_t pos = LogicalPos(f);
  return pos > size ? pos : size;
}

int32_t KEPFileAtEnd(KEPFILE* f) {
  if (!Valid(f)) return 1;
  return LogicalPos(f) >= MeasuredSize(f);
}

static bool InLastFill(const KEPFILE* f, uint64_t pos) {
  return !f->writing && f->buffer_pos < f->buffer_end && pos < f->file_pos &&
         f->file_pos - pos <= f->buffer_end;
}

int32_t KEPFileIsInBuffer(KEPFILE* f, uint64_t pos) {
  return Valid(f) && InLastFill(f, pos) ? 1 : 0;
}

uint64_t KEPFileSetPos(KEPFILE* f, uint64_t pos) {
  if (!Valid(f)) return 0;
  uint64_t cur = LogicalPos(f);
  if (pos == cur) return cur;
  if (f->known_size != kUnknown && f->known_size < cur) f->known_size = cur;
  if (f->writing) {
    PadPendingBits(f);
    WriteOutBuffer(f);
  } else {
    if (InLastFill(f, pos)) {
      f->buffer_pos = f->buffer_end - uint32_t(f->file_pos - pos);
      f->bit_count = 0;
      return cur;
    }
    f->buffer_pos = f->buffer_end;
  }
  SystemSeek(f, pos);
  return cur;
}

void KEPFileByteAlign(KEPFILE* f) {
  if (!Valid(f)) return;
  if (f->writing) PadPendingBits(f);
  f->bit_count = 0;
}

void KEPFileAlign(KEPFILE* f, uint32_t alignment) {
  if (!Valid(f)) return;
  KEPFileByteAlign(f);
  if (alignment <= 1) return;
  uint64_t pos = LogicalPos(f);
  uint64_t rem = pos % alignment;
  if (rem == 0) return;
  uint64_t target = pos + alignment - rem;
  uint64_t size = KEPFileSize(f);
  if (target <= size) {
    KEPFileSetPos(f, target);
  } else {
    KEPFileSetPos(f, size);
    PutZeros(f, target - size);
  }
}

void KEPFileFlush(KEPFILE* f, int32_t commit) {
  if (!Valid(f)) return;
  if (f->writing) {
    PadPendingBits(f);
    WriteOutBuffer(f);
  }
  if (commit) fsync(f->handle);
}

uint32_t KEPFileGetNB(KEPFILE* f, void* dst, uint32_t count) {
  if (!Valid(f) || !dst) return 0;
  if (f->writing) SwitchToReading(f);
  EnsureBuffer(f);
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t done = 0;
  for (;;) {
    if (f->buffer_pos < f->buffer_end) {
      uint32_t n = f->buffer_end - f->buffer_pos;
      if (n > count - done) n = count - done;
      std::memcpy(out + done, f->buffer + f->buffer_pos, n);
      f->buffer_pos += n;
      done += n;
    }
    if (done == count) return done;
    uint32_t rest = count - done;
    if (rest < f->buffer_end) {
      // Refill: one read of the whole buffer.
      bool eof;
      uint32_t got = SysRead(f->handle, f->buffer, f->buffer_size, &eof);
      f->buffer_end = got;
      f->buffer_pos = 0;
      f->file_pos += got;
      if (eof) NoteEndOfFile(f);
      continue;
    }
    bool eof;
    uint32_t got = SysRead(f->handle, out + done, rest, &eof);
    f->file_pos += got;
    if (eof) NoteEndOfFile(f);
    return done + got;
  }
}

uint32_t KEPFileGet(KEPFILE* f, void* dst, uint32_t count) {
  if (!Valid(f) || !dst) return 0;
  uint32_t n = KEPFileGetNB(f, dst, count);
  if (uint32_t k = uint32_t(f->bit_count)) {
    uint8_t* p = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t raw = p[i];
      p[i] = uint8_t(((f->bit_byte & 0xFF) >> k) | (uint32_t(raw) << (8 - k)));
      f->bit_byte = raw;
    }
  }
  return n;
}

uint32_t KEPFileGet8(KEPFILE* f) {
  if (!Valid(f)) return 0;
  if (CanReadFromBuffer(f, 1)) return f->buffer[f->buffer_pos++];
  return GetLE(f, 1);
}

uint32_t KEPFileGet16(KEPFILE* f) { return Valid(f) ? GetLE(f, 2) : 0; }

uint32_t KEPFileGet32(KEPFILE* f) { return Valid(f) ? GetLE(f, 4) : 0; }

uint32_t KEPFileGetBits(KEPFILE* f, uint32_t count) {
  if (!Valid(f) || count == 0) return 0;
  if (f->writing) SwitchToReading(f);
  uint32_t n = ((count - 1) & 31) + 1;
  uint32_t whole = n / 8;
  uint32_t r = n % 8;
  uint32_t result = whole ? GetLE(f, whole) : 0;
  if (r) {
    uint32_t k = uint32_t(f->bit_count);
    uint32_t left = k ? 8 - k : 0;  // unread bits still in bit_byte
    uint32_t bits;
    if (r > left) {
      uint8_t next = 0;
      bool got;
      if (CanReadFromBuffer(f, 1)) {
        next = f->buffer[f->buffer_pos++];
        got = true;
      } else {
        got = KEPFileGetNB(f, &next, 1) == 1;
      }
      bits = (k ? (f->bit_byte & 0xFF) >> k : 0) | (uint32_t(next) << left);
      if (got) {
        f->bit_byte = next;
        f->bit_count = int32_t((k + r) & 7);
      } else {
        // No byte left: the field ends with zero bits and the stream stays at the end,
        // rather than pointing back into the last byte as though it were partly unread.
        f->bit_byte = 0;
        f->bit_count = 0;
      }
    } else {
      bits = (f->bit_byte & 0xFF) >> k;
      f->bit_count = int32_t((k + r) & 7);
    }
    result |= (bits & ((1u << r) - 1)) << (whole * 8);
  }
  return result;
}

uint32_t KEPFilePutNB(KEPFILE* f, const void* src, uint32_t count) {
  if (!Valid(f) || !src) return 0;
  EnsureBuffer(f);
  if (!f->writing) SwitchToWriting(f);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint32_t done = 0;
  for (;;) {
    if (f->buffer && f->buffer_pos < f->buffer_end) {
      uint32_t room = f->buffer_end - f->buffer_pos;
      uint32_t rest = count - done;
      // An empty buffer takes data only when the whole remainder fits; larger writes
      // bypass it.
      if (f->buffer_pos || rest <= room) {
        uint32_t n = rest < room ? rest : room;
        std::memcpy(f->buffer + f->buffer_pos, in + done, n);
        f->buffer_pos += n;
        done += n;
      }
    }
    if (done == count) return done;
    WriteOutBuffer(f);
    uint32_t rest = count - done;
    if (rest < f->buffer_end) continue;
    return done + WriteThrough(f, in + done, rest);
  }
}

uint32_t KEPFilePut(KEPFILE* f, const void* src, uint32_t count) {
  if (!Valid(f) || !src) return 0;
  if (!f->writing) {
    EnsureBuffer(f);
    SwitchToWriting(f);
  }
  uint32_t k = uint32_t(f->bit_count);
  if (k == 0) return KEPFilePutNB(f, src, count);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t chunk[256];
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = count - done < sizeof chunk ? count - done : uint32_t(sizeof chunk);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t t = (f->bit_byte & 0xFF) | (uint32_t(in[done + i]) << k);
      chunk[i] = uint8_t(t);
      f->bit_byte = (t >> 8) & 0xFF;
    }
    uint32_t w = KEPFilePutNB(f, chunk, n);
    done += w;
    if (w < n) break;
  }
  return done;
}

uint32_t KEPFilePut8(KEPFILE* f, uint32_t value) {
  if (!Valid(f)) return 0;
  if (CanWriteToBuffer(f, 1)) {
    f->buffer[f->buffer_pos++] = uint8_t(value);
  } else {
    uint8_t b = uint8_t(value);
    KEPFilePut(f, &b, 1);
  }
  return value;
}

uint32_t KEPFilePut16(KEPFILE* f, uint32_t value) {
  if (!Valid(f)) return 0;
  PutLE(f, value, 2);
  return value;
}

uint32_t KEPFilePut32(KEPFILE* f, uint32_t value) {
  if (!Valid(f)) return 0;
  PutLE(f, value, 4);
  return value;
}

void KEPFilePutBits(KEPFILE* f, uint32_t value, uint32_t count) {
  if (!Valid(f) || count == 0) return;
  if (!f->writing) {
    EnsureBuffer(f);
    SwitchToWriting(f);
  }
  uint32_t n = ((count - 1) & 31) + 1;
  uint32_t whole = n / 8;
  uint32_t r = n % 8;
  if (whole) PutLE(f, value, whole);
  if (r) {
    uint32_t bits = (value >> (whole * 8)) & ((1u << r) - 1);
    uint32_t k = uint32_t(f->bit_count);
    uint32_t pending = (f->bit_byte & ((1u << k) - 1)) | (bits << k);
    k += r;
    if (k >= 8) {
      uint8_t b = uint8_t(pending);
      f->bit_count = 0;  // the byte goes out at the byte level
      if (CanWriteToBuffer(f, 1)) {
        f->buffer[f->buffer_pos++] = b;
      } else {
        KEPFilePutNB(f, &b, 1);
      }
      pending >>= 8;
      k -= 8;
    }
    f->bit_byte = pending;
    f->bit_count = int32_t(k);
  }
}

char* KEPFileGetName(KEPFILE* f, char* dst) {
  if (!Valid(f)) return nullptr;
  if (dst) std::strcpy(dst, f->name);
  return f->name;
}

char* KEPFileGetLine(KEPFILE* f, char* dst, uint32_t size) {
  if (!dst || size == 0) return dst;
  dst[0] = 0;
  if (!Valid(f)) return nullptr;
  if (size == 1) return dst;
  if (f->writing) SwitchToReading(f);
  uint64_t end = MeasuredSize(f);
  uint32_t n = 0;
  while (n < size - 1 && LogicalPos(f) < end) {
    uint8_t b;
    if (CanReadFromBuffer(f, 1)) b = f->buffer[f->buffer_pos++];
    else if (KEPFileGet(f, &b, 1) != 1) break;
    dst[n++] = char(b);
    if (b == '\n') break;
  }
  while (n && (dst[n - 1] == '\r' || dst[n - 1] == '\n')) --n;
  dst[n] = 0;
  return dst;
}

uint32_t KEPFileGetTime(KEPFILE* f) {
  if (!Valid(f)) return 0;
  struct stat st;
  if (fstat(f->handle, &st) != 0) return 0;
  // Unsigned (modulo 2^64) so that far-future times on file systems with 64-bit seconds
  // cannot overflow.
  uint64_t t = uint64_t(int64_t(st.st_mtim.tv_sec)) * 10000000u + uint64_t(st.st_mtim.tv_nsec / 100) +
               uint64_t(kEpochDelta100ns);
  return uint32_t(t >> 32);
}

void KEPFileSetTime(KEPFILE* f, uint32_t value) {
  if (!Valid(f)) return;
  if (f->writing) {
    PadPendingBits(f);
    WriteOutBuffer(f);
  }
  // The value's range reaches beyond 2^63 units: convert in unsigned arithmetic on each
  // side of the Unix epoch.
  uint64_t units = uint64_t(value) << 32;
  uint64_t delta = uint64_t(kEpochDelta100ns);
  int64_t sec, frac;
  if (units >= delta) {
    sec = int64_t((units - delta) / 10000000);
    frac = int64_t((units - delta) % 10000000);
  } else {
    uint64_t before = delta - units;  // units before 1970
    sec = -int64_t(before / 10000000);
    frac = -int64_t(before % 10000000);
    if (frac < 0) {
      frac += 10000000;
      sec -= 1;
    }
  }
  struct timespec times[2];
  times[0].tv_sec = time_t(sec);
  times[0].tv_nsec = long(frac * 100);
  times[1] = times[0];
  futimens(f->handle, times);
}

int32_t KEPFileErase(const char* path) {
  if (!path || !*path) return 2;
  if (unlink(path) == 0) return 0;
  return errno == ENOENT ? 1 : 2;
}

int32_t KEPFileRename(const char* new_path, const char* existing_path) {
  if (!new_path || !existing_path || !*new_path || !*existing_path) return 2;
  struct stat st;
  if (lstat(existing_path, &st) != 0) return errno == ENOENT ? 1 : 2;
  // A move never replaces a file that is already there.
  if (renameat2(AT_FDCWD, existing_path, AT_FDCWD, new_path, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno == ENOENT && lstat(existing_path, &st) != 0 ? 1 : 2;
  // File systems without RENAME_NOREPLACE: hard-link then unlink (fails if new_path
  // exists); directories and link-less file systems fall back to a checked rename.
  if (link(existing_path, new_path) == 0) {
    unlink(existing_path);
    return 0;
  }
  if (errno == EEXIST) return 2;
  if (lstat(new_path, &st) == 0) return 2;
  return rename(existing_path, new_path) == 0 ? 0 : 2;
}

uint64_t kepfilesize(const char* path) {
  KEPFILE* f = KEPFileOpen(0, path, KEPFILE_READ);
  if (!f) return 0;
  uint64_t size = KEPFileSize(f);
  KEPFileClose(f);
  return size;
}

}  // extern "C"
