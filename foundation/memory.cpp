// Both allocator flavours. Blocks are over-allocated and the returned pointer is placed
// on a 32-byte boundary; the bytes just below it say how to free the block.
#include "foundation/memory.h"

#include <atomic>
#include <cstdlib>

#include "platform/message.h"

namespace vell {
namespace {

constexpr uint8_t kOriginSystem = 0;
constexpr uint8_t kOriginHook = 3;
constexpr uintptr_t kHookFailure = ~uintptr_t(0);

std::atomic<KEPAllocHook> g_alloc_hook{nullptr};
std::atomic<KEPFreeHook> g_free_hook{nullptr};

}  // namespace

// Hooked flavour layout: raw .. p, p = raw + 33..64 bytes; p[-1] = distance,
// p[-2] = origin, and for hook blocks the free hook at p - 16 (pointer-sized).
void* HookedMalloc(uint32_t size) {
  if (size == 0 || size == 0xFFFFFFFFu) return nullptr;
  uint8_t* raw = nullptr;
  uint8_t origin = kOriginSystem;
  KEPFreeHook free_hook = nullptr;
  if (KEPAllocHook hook = g_alloc_hook.load()) {
    free_hook = g_free_hook.load();
    // The hook takes a 32-bit count: a request that does not fit fails outright.
    if (uint64_t(size) + 64 > 0xFFFFFFFFu) return nullptr;
    void* r = hook(size + 64);
    if (reinterpret_cast<uintptr_t>(r) == kHookFailure) return nullptr;
    if (r) {
      raw = static_cast<uint8_t*>(r);
      origin = kOriginHook;
    }
  }
  if (!raw) {
    raw = static_cast<uint8_t*>(std::malloc(size_t(size) + 64));
    if (!raw) return nullptr;
  }
  uint8_t* p = raw + (64 - reinterpret_cast<uintptr_t>(raw) % 32);
  p[-1] = uint8_t(p - raw);
  p[-2] = origin;
  if (origin == kOriginHook) *reinterpret_cast<KEPFreeHook*>(p - 16) = free_hook;
  return p;
}

void HookedFree(void* ptr) {
  if (!ptr) return;
  uint8_t* p = static_cast<uint8_t*>(ptr);
  uint8_t* raw = p - p[-1];
  if (p[-2] == kOriginHook) {
    KEPFreeHook hook = *reinterpret_cast<KEPFreeHook*>(p - 16);
    if (hook) hook(raw);
    return;
  }
  std::free(raw);
}

// Utility flavour layout: p = raw + 1..32 bytes, p[-1] = distance.
void* UtilMalloc(uint32_t size) {
  if (size == 0 || size == 0xFFFFFFFFu) return nullptr;
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(size_t(size) + 32));
  if (!raw) {
    PlatformMessageBox("Error: ran out of memory!", "Memory Error", MESSAGE_ERROR);
    return nullptr;
  }
  uint8_t* p = raw + (32 - reinterpret_cast<uintptr_t>(raw) % 32);
  p[-1] = uint8_t(p - raw);
  return p;
}

void UtilFree(void* ptr) {
  if (!ptr) return;
  uint8_t* p = static_cast<uint8_t*>(ptr);
  std::free(p - p[-1]);
}

}  // namespace vell

extern "C" KEPAllocHook KEPSetMemory(KEPAllocHook alloc_hook, KEPFreeHook free_hook) {
  vell::g_free_hook.store(free_hook);
  vell::g_alloc_hook.store(alloc_hook);
  return alloc_hook;
}
