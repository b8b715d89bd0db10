// The built-in reader: a file descriptor read with pread, and a ring buffer that the
// background read task fills in 8192-byte blocks ahead of the frames the decoder asks for.
#include "playback/read_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kepmem.h"

namespace vell {
namespace {

uint32_t Now(ReadBuffer* r) { return r->now_ms ? r->now_ms(r) : KEPTimerRead(); }

void Sleep0(ReadBuffer* r) {
  if (r->sleep0)
    r->sleep0(r);
  else
    std::this_thread::yield();
}

void Lock(ReadBuffer* r) {
  if (r->lock) r->lock(r);
}
void Unlock(ReadBuffer* r) {
  if (r->unlock) r->unlock(r);
}

// Reads up to `size` bytes at `pos` (relative to the Vell data); fewer only at the end
// of the file or on an error.
uint32_t ReadAt(ReadBuffer* r, uint64_t pos, void* destination, uint32_t size) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  if (r->handle < 0) return 0;
  while (done < size) {
    ssize_t n = pread(r->handle, d + done, size - done, off_t(r->base_offset + pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint32_t(n);
  }
  return done;
}

uint64_t BytesLeft(const ReadBuffer* r, uint64_t pos) { return r->file_size > pos ? r->file_size - pos : 0; }

uint32_t TargetFor(const ReadBuffer* r) {
  uint64_t left = BytesLeft(r, r->stream_pos);
  return uint32_t(left < r->capacity ? left : r->capacity);
}

void EmptyRing(ReadBuffer* r) {
  AtomicSet(r->free, r->capacity);
  AtomicSet(r->filled, 0u);
  r->read_ptr = r->write_ptr = r->buffer_start;
}

// The simulated medium: after a system read of n bytes that started at t0, wait until
// the read has taken n / read_rate seconds, carrying an early or late finish over to the
// next read.
void ApplyReadRate(ReadBuffer* r, uint32_t n, uint32_t t0) {
  if (!r->read_rate) return;
  uint32_t now = Now(r);
  r->rate_debt += int64_t(n) * 1000 / r->read_rate - int64_t(uint32_t(now - t0));
  uint32_t last = now;
  while (r->rate_debt > 0) {
    uint32_t t;
    do {
      Sleep0(r);
      t = Now(r);
    } while (int64_t(uint32_t(t - last)) < r->rate_debt);
    r->rate_debt -= uint32_t(t - last);
    last = t;
  }
}

uint32_t BuiltinReadHeader(ReadBuffer* r, int64_t offset, void* destination, uint32_t size) {
  Lock(r);
  if (offset >= 0) r->file_pos = uint64_t(offset);
  // An unbuffered read repositions the stream: whatever the ring held no longer follows it.
  EmptyRing(r);
  uint32_t n = ReadAt(r, r->file_pos, destination, size);
  if (n < size) AtomicSet(r->read_error, 1u);
  r->file_pos += n;
  r->stream_pos = r->file_pos;
  AtomicSet(r->fill_target, TargetFor(r));
  Unlock(r);
  return n;
}

uint32_t BuiltinReadFrame(ReadBuffer* r, uint32_t frame, int64_t offset, void* destination, uint32_t size) {
  if (AtomicGet(r->read_error)) return 0;
  uint32_t start = Now(r);
  bool locked = false;
  uint8_t* d = static_cast<uint8_t*>(destination);

  if (offset >= 0 && uint64_t(offset) != r->stream_pos) {
    Lock(r);
    locked = true;
    uint64_t want = uint64_t(offset);
    if (want > r->stream_pos && want <= r->file_pos) {
      // The bytes are in the ring: skip forward to them.
      uint32_t skip = uint32_t(want - r->stream_pos);
      uint64_t at = uint64_t(r->read_ptr - r->buffer_start) + skip;
      if (r->capacity) at %= r->capacity;
      r->read_ptr = r->buffer_start + at;
      AtomicSub(r->filled, skip);
      AtomicAdd(r->free, skip);
    } else {
      r->file_pos = want;
      EmptyRing(r);
    }
    r->stream_pos = want;
  }

  uint32_t done = 0;
  for (;;) {
    uint32_t take = AtomicGet(r->filled);
    if (take > size - done) take = size - done;
    while (take) {
      uint32_t piece = uint32_t(r->buffer_end - r->read_ptr);
      if (piece > take) piece = take;
      std::memcpy(d + done, r->read_ptr, piece);
      r->read_ptr += piece;
      if (r->read_ptr == r->buffer_end) r->read_ptr = r->buffer_start;
      AtomicSub(r->filled, piece);
      AtomicAdd(r->free, piece);
      r->stream_pos += piece;
      done += piece;
      take -= piece;
    }
    if (done == size || locked) break;
    // The background task may have added data meanwhile; look again under the lock.
    Lock(r);
    locked = true;
  }

  if (done < size) {
    // The ring is empty now, so the file position is the stream position.
    uint32_t missing = size - done;
    uint32_t t0 = Now(r);
    uint32_t n = ReadAt(r, r->file_pos, d + done, missing);
    if (n < missing) AtomicSet(r->read_error, 1u);
    r->file_pos += n;
    r->stream_pos = r->file_pos;
    AtomicAdd(r->total_bytes, uint64_t(n));
    ApplyReadRate(r, n, t0);
    AtomicAdd(r->read_ms, uint32_t(Now(r) - t0));
    done += n;
  }

  r->frame_read_ms += uint32_t(Now(r) - start);
  uint32_t target = TargetFor(r);
  uint32_t filled = AtomicGet(r->filled);
  AtomicSet(r->fill_target, uint64_t(filled) + kReadBlock > target ? filled : target);
  if (locked) Unlock(r);
  return done;
}

uint32_t BuiltinRoundBufferSize(ReadBuffer* r, uint32_t size) {
  uint64_t rounded = (uint64_t(size) + kReadBlock - 1) / kReadBlock * kReadBlock;
  constexpr uint64_t kLargest = 0xFFFFFFFFull / kReadBlock * kReadBlock;
  return uint32_t(rounded > kLargest ? kLargest : rounded);
}

void BuiltinSetBuffer(ReadBuffer* r, void* buffer, uint32_t size, uint64_t file_size, uint32_t read_rate) {
  Lock(r);
  uint32_t capacity = buffer ? size / kReadBlock * kReadBlock : 0;
  r->buffer_start = static_cast<uint8_t*>(buffer);
  r->buffer_end = r->buffer_start + capacity;
  r->capacity = capacity;
  EmptyRing(r);
  // The ring starts empty, so the next file byte is the next byte to deliver.
  r->file_pos = r->stream_pos;
  r->file_size = file_size;
  r->read_rate = read_rate;
  r->rate_debt = 0;
  AtomicSet(r->fill_target, TargetFor(r));
  Unlock(r);
}

int32_t BuiltinIdle(ReadBuffer* r) {
  if (AtomicGet(r->read_error)) return 0;
  if (!r->try_lock || !r->try_lock(r)) {
    if (r->yield) r->yield(r);
    return -1;
  }
  uint32_t copying = AtomicGet(r->copying);
  int32_t result = 0;
  if (AtomicGet(r->free) >= kReadBlock && BytesLeft(r, r->file_pos) >= kReadBlock && r->write_ptr) {
    uint32_t t0 = Now(r);
    AtomicSet(r->reading, 1u);
    uint32_t n = ReadAt(r, r->file_pos, r->write_ptr, kReadBlock);
    AtomicSet(r->reading, 0u);
    if (n < kReadBlock) {
      AtomicSet(r->read_error, 1u);
    } else {
      AtomicAdd(r->total_bytes, uint64_t(n));
      r->file_pos += n;
      r->write_ptr += n;
      if (r->write_ptr == r->buffer_end) r->write_ptr = r->buffer_start;
      AtomicSub(r->free, n);
      AtomicAdd(r->filled, n);
      uint32_t filled = AtomicGet(r->filled);
      if (filled > AtomicGet(r->max_fill)) AtomicSet(r->max_fill, filled);
    }
    ApplyReadRate(r, n, t0);
    uint32_t elapsed = uint32_t(Now(r) - t0);
    AtomicAdd(r->read_ms, elapsed);
    if (copying || AtomicGet(r->copying))
      AtomicAdd(r->idle_ms_background, elapsed);
    else
      AtomicAdd(r->idle_ms_foreground, elapsed);
    result = int32_t(n);
  } else {
    AtomicSet(r->fill_target, AtomicGet(r->filled));
  }
  Unlock(r);
  return result;
}

void BuiltinClose(ReadBuffer* r) {
  Lock(r);
  if (r->handle >= 0 && !r->borrowed_handle) ::close(r->handle);
  r->handle = -1;
  Unlock(r);
}

}  // namespace

bool ReadBufferOpen(ReadBuffer* r, const void* source, bool borrowed) {
  std::memset(r, 0, sizeof *r);
  r->handle = -1;
  if (!source) return false;
  int fd;
  struct stat st;
  if (borrowed) {
    fd = *static_cast<const int*>(source);
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || fstat(fd, &st) != 0) return false;
    r->base_offset = uint64_t(pos);
    r->borrowed_handle = 1;
  } else {
    fd = ::open(static_cast<const char*>(source), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
  }
  r->handle = fd;
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > r->base_offset)
    r->source_size = uint64_t(st.st_size) - r->base_offset;
  else if (S_ISREG(st.st_mode))
    r->source_size = 0;
  r->read_header = BuiltinReadHeader;
  r->read_frame = BuiltinReadFrame;
  r->round_buffer_size = BuiltinRoundBufferSize;
  r->set_buffer = BuiltinSetBuffer;
  r->idle = BuiltinIdle;
  r->close = BuiltinClose;
  return true;
}

}  // namespace vell

namespace vell {
namespace {

ServiceTask* TaskOf(ReadBuffer* r) { return static_cast<ServiceTask*>(r->lock_context); }
void TaskLockCb(ReadBuffer* r) { TaskLock(TaskOf(r)); }
int TaskTryLockCb(ReadBuffer* r) { return TaskTryLock(TaskOf(r)) ? 1 : 0; }
void TaskUnlockCb(ReadBuffer* r) { TaskUnlock(TaskOf(r)); }
void TaskYieldCb(ReadBuffer*) { TaskYield(); }

}  // namespace

void ReaderUseTaskLocks(ReadBuffer* r, ServiceTask* task) {
  r->lock_context = task;
  r->lock = TaskLockCb;
  r->try_lock = TaskTryLockCb;
  r->unlock = TaskUnlockCb;
  r->yield = TaskYieldCb;
}

uint32_t ReadTaskPriority(ServiceTask* task, uint32_t tick) {
  ReadBuffer* r = static_cast<ReadBuffer*>(task->owner);
  // A failed reader has nothing more to read; asking it again would spin the thread.
  if (AtomicGet(r->read_error)) return 0;
  uint32_t fill = ReaderFillPercent(r);
  if (fill < 50) return 0xFFFFFFFFu - fill;
  return task->last_tick != tick ? 0x80000000u - task->last_tick : 0;
}

void ReadTaskWork(uint32_t tick, ServiceTask* task) {
  ReadBuffer* r = static_cast<ReadBuffer*>(task->owner);
  r->idle(r);
  task->last_tick = tick;
}

}  // namespace vell
