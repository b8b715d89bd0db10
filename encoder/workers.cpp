// Per-pass worker threads and the process-wide processor setting.
#include "encoder/workers.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vell {

namespace {

// Starts at 1, so a pass runs on the calling thread alone until InitWorkerCount or SetWorkerCount
// changes the setting.
std::atomic<uint32_t> g_setting{1};
std::once_flag g_init_once;

struct Pass {
  uint32_t items;
  std::atomic<uint32_t> next{0};
  void (*fn)(void*, uint32_t);
  void* ctx;
};

void PassRoutine(Pass* p) {
  for (;;) {
    // fetch_add hands each index to exactly one thread; a thread stops at its first index past the
    // end.
    uint32_t i = p->next.fetch_add(1);
    if (i >= p->items) return;
    p->fn(p->ctx, i);
  }
}

}  // namespace

void InitWorkerCount() {
  std::call_once(g_init_once, [] {
    unsigned n = std::thread::hardware_concurrency();
    // A report of zero keeps the setting at 1; larger counts are capped at 32.
    if (n) g_setting = n > 32 ? 32 : n;
  });
}

uint32_t WorkerCount() { return g_setting; }

uint32_t SetWorkerCount(uint32_t count) {
  // Using up the once flag here means a later InitWorkerCount cannot overwrite the count set below
  // with the system's count.
  InitWorkerCount();
  uint32_t prev = g_setting;
  if (count >= 1 && count <= 32) g_setting = count;
  return prev;
}

void RunPass(uint32_t items, void (*fn)(void* ctx, uint32_t item), void* ctx) {
  Pass p;
  p.items = items;
  p.fn = fn;
  p.ctx = ctx;
  uint32_t n = g_setting;
  if (n > 32) n = 32;
  std::vector<std::thread> extra;
  for (uint32_t t = 1; t < n; ++t) {
    try {
      extra.emplace_back(PassRoutine, &p);
    } catch (...) {
      break;  // fewer threads; the calling thread still does every remaining item
    }
  }
  // The calling thread works too; every extra thread is joined before p, which lives on this
  // stack, goes out of scope.
  PassRoutine(&p);
  for (auto& t : extra) t.join();
}

}  // namespace vell
