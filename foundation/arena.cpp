// The block arena: many buffers and one leading record from a single allocation.
#include <cstring>

#include "foundation/memory.h"

namespace vell {
namespace {

constexpr uint32_t kInitialCapacity = 32;

// Registration and commit happen on one thread without interleaving, so each thread
// keeps its own arena; the first arrays live in static (per-thread) storage.
struct Arena {
  void** static_slots[kInitialCapacity];
  uint32_t static_sizes[kInitialCapacity];
  void*** slots = static_slots;
  uint32_t* sizes = static_sizes;
  uint32_t count = 0;
  uint32_t capacity = kInitialCapacity;
  uint64_t pending_total = 0;

  ~Arena() {
    if (slots != static_slots) kepfree(slots);
  }
};

thread_local Arena g_arena;

uint64_t RoundUp32(uint64_t n) { return (n + 31) & ~uint64_t(31); }

}  // namespace

void ArenaAdd(void** slot, uint32_t size) {
  Arena& a = g_arena;
  if (a.count == a.capacity) {
    // One block holds both arrays at twice the capacity: slots first, then sizes.
    uint32_t grown = a.capacity * 2;
    uint8_t* block = static_cast<uint8_t*>(kepmalloc(grown * uint32_t(sizeof(void**) + sizeof(uint32_t))));
    if (!block) {
      // Nowhere to record the request: poison the commit so that it fails cleanly.
      a.pending_total = ~uint64_t(0) >> 1;
      return;
    }
    void*** slots = reinterpret_cast<void***>(block);
    uint32_t* sizes = reinterpret_cast<uint32_t*>(block + sizeof(void**) * grown);
    std::memcpy(slots, a.slots, sizeof(void**) * a.count);
    std::memcpy(sizes, a.sizes, sizeof(uint32_t) * a.count);
    if (a.slots != a.static_slots) kepfree(a.slots);
    a.slots = slots;
    a.sizes = sizes;
    a.capacity = grown;
  }
  // Stagger consecutive buffers by whole 32-byte lines within a 1024-byte window.
  uint64_t r = RoundUp32(size);
  uint32_t t = uint32_t(a.pending_total / 32);
  uint64_t padded = r + 32 * ((t - uint32_t(r / 32) + 1) & 31);
  if (padded > 0xFFFFFFFFu) {
    // No 32-bit block can hold it: poison the commit so that it fails cleanly instead
    // of handing out a wrapped, far too small buffer.
    a.pending_total = ~uint64_t(0) >> 1;
    return;
  }
  a.pending_total += padded;
  a.slots[a.count] = slot;
  a.sizes[a.count] = uint32_t(padded);
  a.count++;
}

uint32_t ArenaPending() {
  uint64_t t = g_arena.pending_total;
  return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(t);
}

uint32_t ArenaCount() { return g_arena.count; }
uint32_t ArenaCapacity() { return g_arena.capacity; }

void* ArenaAlloc(uint32_t lead_size) {
  Arena& a = g_arena;
  uint64_t lead = RoundUp32(lead_size);
  uint64_t total = a.pending_total + lead;
  a.pending_total = 0;
  // kepmalloc takes a 32-bit size; a larger total cannot be satisfied.
  uint8_t* block = total < 0xFFFFFFFFu ? static_cast<uint8_t*>(kepmalloc(uint32_t(total))) : nullptr;
  if (block) {
    uint8_t* p = block + lead;
    for (uint32_t i = 0; i < a.count; ++i) {
      *a.slots[i] = p;
      p += a.sizes[i];
    }
  }
  a.count = 0;
  return block;
}

}  // namespace vell
