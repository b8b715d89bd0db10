// Internal side of the allocator, block arena and timer.
#pragma once

#include <cstdint>

#include "kepmem.h"

namespace vell {

// The allocator flavour of the player and the encoder library: host hooks, origin byte
// and the free hook remembered in each block. kepmalloc/kepfree forward here in those
// deliverables.
void* HookedMalloc(uint32_t size);
void HookedFree(void* p);

// The simpler flavour of the utility library: the C heap only, and an out-of-memory
// message box on failure.
void* UtilMalloc(uint32_t size);
void UtilFree(void* p);

// Block arena: queue (slot, size) requests, then satisfy them together with one leading
// record from a single kepmalloc block. Registrations and the commit that ends them run
// on one thread; each thread has its own arena.
void ArenaAdd(void** slot, uint32_t size);
uint32_t ArenaPending();
void* ArenaAlloc(uint32_t lead_size);
// Registrations currently queued and the capacity of the registration arrays (for tests).
uint32_t ArenaCount();
uint32_t ArenaCapacity();

template <typename T>
inline void ArenaAddT(T** slot, uint32_t size) {
  ArenaAdd(reinterpret_cast<void**>(slot), size);
}

// The timer's two clocks. The default is CLOCK_MONOTONIC_RAW for the high-resolution
// counter and CLOCK_MONOTONIC in milliseconds for the system clock. Tests install their
// own to make the counter jump or run backwards; installing (or passing null to restore
// the defaults) also resets the timer to its first-call state.
struct TimerClocks {
  // Returns false when there is no high-resolution counter; else stores its frequency.
  bool (*counter_frequency)(uint64_t* frequency);
  uint64_t (*counter)();
  uint32_t (*system_ms)();
};
void TimerSetClocks(const TimerClocks* clocks);

}  // namespace vell
