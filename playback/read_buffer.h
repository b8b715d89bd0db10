// The reader record through which the decoder reads a Vell file, and the built-in reader:
// a file descriptor with a ring buffer that a background task fills ahead of playback.
//
// All positions are relative to the start of the Vell data (`base_offset` in the file).
// Two threads touch a reader: the owner (every operation) and the read service thread
// (`idle` only, under the owner's lock callbacks). Fields that both touch are plain
// integers accessed through the atomic helpers below, which keeps the record trivially
// copyable (the decoder builds it on the stack and then moves it into its handle).
#pragma once

#include <atomic>
#include <cstdint>

#include "playback/service_thread.h"

namespace vell {

struct ReadBuffer;

// The six operations, in record order.
//
// read_header: unbuffered read of `size` bytes at `offset` (-1: at the current position);
//   returns the bytes read.
// read_frame: read of one frame packet of `size` bytes at `offset` (-1: current position),
//   served from the ring when the bytes are there; returns the bytes delivered (0 once
//   `read_error` is set). `frame` is the 0-based frame number, for readers that want it.
// round_buffer_size: the ring size the reader will really use for a requested size.
// set_buffer: attaches a ring buffer (null / 0 for none), the total size of the Vell data
//   and a simulated read rate in bytes per second (0 = full speed).
// idle: reads one block ahead into the ring; returns the bytes read, 0 when there was
//   nothing to do, -1 when the reader was busy (its lock was taken).
// close: releases the source (a borrowed descriptor stays open).
using ReadHeaderFn = uint32_t (*)(ReadBuffer* r, int64_t offset, void* destination, uint32_t size);
using ReadFrameFn = uint32_t (*)(ReadBuffer* r, uint32_t frame, int64_t offset, void* destination,
                                 uint32_t size);
using RoundBufferSizeFn = uint32_t (*)(ReadBuffer* r, uint32_t size);
using SetBufferFn = void (*)(ReadBuffer* r, void* buffer, uint32_t size, uint64_t file_size,
                             uint32_t read_rate);
using IdleFn = int32_t (*)(ReadBuffer* r);
using CloseFn = void (*)(ReadBuffer* r);

// Lock callbacks installed by the owner; `try_lock` returns non-zero when the lock was taken.
// The locks are re-entrant for the thread that holds them. Any of them may be null (then
// the reader runs unlocked and `idle` refuses to run).
using ReaderLockFn = void (*)(ReadBuffer* r);
using ReaderTryLockFn = int (*)(ReadBuffer* r);

// Block size of background reads and granularity of the ring.
constexpr uint32_t kReadBlock = 8192;

struct ReadBuffer {
  // Operations.
  ReadHeaderFn read_header;
  ReadFrameFn read_frame;
  RoundBufferSizeFn round_buffer_size;
  SetBufferFn set_buffer;
  IdleFn idle;
  CloseFn close;

  // State. Fields marked (shared) are touched by both threads: use the helpers below.
  uint32_t read_error;          // (shared) set for good after a short read
  uint32_t reading;             // (shared) 1 while a background block read is in the system call
  uint64_t total_bytes;         // (shared) bytes read from the file so far
  uint32_t copying;             // (shared) set by the decoder while it converts a frame
  uint32_t read_ms;             // (shared) ms inside system reads
  uint32_t frame_read_ms;       // ms inside read_frame
  uint32_t idle_ms_foreground;  // (shared) ms in idle outside a conversion
  uint32_t idle_ms_background;  // (shared) ms in idle during a conversion
  uint32_t capacity;            // ring size, a multiple of kReadBlock (0: no ring)
  uint32_t max_fill;            // (shared) highest fill seen
  uint32_t fill_target;         // (shared) how full the ring should be
  uint32_t filled;              // (shared) bytes in the ring
  int handle;                   // the file descriptor (-1: none)
  uint64_t file_pos;            // next byte to read from the file
  uint64_t stream_pos;          // next byte to deliver
  uint8_t* read_ptr;            // owner side of the ring
  uint8_t* write_ptr;           // reader-thread side of the ring
  uint32_t free;                // (shared) free bytes in the ring
  uint8_t* buffer_start;
  uint8_t* buffer_end;
  uint32_t borrowed_handle;     // 1: the descriptor belongs to the caller
  uint64_t base_offset;         // file offset of the Vell data
  uint64_t file_size;           // size of the Vell data given to set_buffer
  uint32_t read_rate;           // simulated bytes per second, 0 = none
  int64_t rate_debt;            // ms still owed to the simulated rate (negative: credit)

  // Lock callbacks and the value they work on (the owner's read task).
  ReaderLockFn lock;
  ReaderTryLockFn try_lock;
  ReaderLockFn unlock;
  ReaderLockFn yield;
  void* lock_context;

  // Bytes of Vell data the source holds from `base_offset` on, filled by the constructor
  // (0: unknown). The decoder checks the header and index against it.
  uint64_t source_size;
  // A host reader's own state.
  void* host;
  // Clock and zero-timeout sleep of the read-rate simulation; null means KEPTimerRead and
  // a processor yield. Tests install their own to run the simulation deterministically.
  uint32_t (*now_ms)(ReadBuffer* r);
  void (*sleep0)(ReadBuffer* r);
};

// Atomic access to the (shared) fields.
template <typename T>
inline T AtomicGet(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
inline void AtomicSet(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <typename T>
inline void AtomicAdd(T& field, T delta) {
  std::atomic_ref<T>(field).fetch_add(delta, std::memory_order_acq_rel);
}
template <typename T>
inline void AtomicSub(T& field, T delta) {
  std::atomic_ref<T>(field).fetch_sub(delta, std::memory_order_acq_rel);
}

// Fill level in per cent as the decoder and the read task see it:
// (filled + 1) * 100 / (fill_target + 1).
inline uint32_t ReaderFillPercent(const ReadBuffer* r) {
  uint64_t filled = AtomicGet(r->filled);
  uint64_t target = AtomicGet(r->fill_target);
  return uint32_t((filled + 1) * 100 / (target + 1));
}

// Builds the built-in reader into `r` (zero-filled first). Without `borrowed`, `source` is
// a file name, opened read-only. With `borrowed`, `source` points to an int holding an
// open descriptor, used from its current position and never closed. Returns false when
// the source cannot be opened or is not a seekable file; `r` is then left closed.
bool ReadBufferOpen(ReadBuffer* r, const void* source, bool borrowed);

// Installs lock callbacks that take `task`'s lock (the owner's reader lock): `lock` waits,
// `try_lock` does not, `yield` gives up the processor.
void ReaderUseTaskLocks(ReadBuffer* r, ServiceTask* task);

// The read task of the background reading thread; its `owner` is the ReadBuffer.
// Priority: with fill = ReaderFillPercent, below 50 % it is 0xFFFFFFFF - fill (the emptier,
// the more urgent, every time it is asked); otherwise 0x80000000 - the tick of its last
// run once per tick, and 0 when it already ran in this tick or the reader has failed.
uint32_t ReadTaskPriority(ServiceTask* task, uint32_t tick);
// Work: one `idle` step; records the tick.
void ReadTaskWork(uint32_t tick, ServiceTask* task);

// Host reader constructor (used by the decoder with OPEN_PRESET_READER): builds a reader
// for `source` and the decoder's open `flags` into the zero-filled record `r` and returns
// non-zero on success. It must fill the six operations and should fill `source_size`;
// on failure it may leave its own message with SetDecoderError. The decoder moves the
// record into its handle (a plain copy) after the header is read, so a reader must not
// keep the record's own address; it later installs the lock callbacks and calls `close`
// exactly once.
using ReaderConstructor = int (*)(ReadBuffer* r, const void* source, uint32_t flags);

}  // namespace vell
