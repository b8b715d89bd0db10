#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/memory.h"

namespace {

using namespace vell;

int g_hook_allocs = 0;
int g_hook_frees = 0;
uintptr_t g_hook_result = 0;  // 0: really allocate; else return this value

void* TestAlloc(uint32_t size) {
  ++g_hook_allocs;
  if (g_hook_result) return reinterpret_cast<void*>(g_hook_result);
  return std::malloc(size);
}
void TestFree(void* raw) {
  ++g_hook_frees;
  std::free(raw);
}

struct HookGuard {
  HookGuard() { g_hook_allocs = g_hook_frees = 0, g_hook_result = 0; }
  ~HookGuard() { KEPSetMemory(nullptr, nullptr); }
};

TEST(Allocator, AlignmentAndLayoutOfBothFlavours) {
  for (uint32_t size : {1u, 7u, 32u, 1000u, 65536u}) {
    uint8_t* p = static_cast<uint8_t*>(HookedMalloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    EXPECT_GE(p[-1], 33);
    EXPECT_LE(p[-1], 64);
    EXPECT_EQ(p[-2], 0);  // system origin
    std::memset(p, 0xAB, size);
    HookedFree(p);

    uint8_t* q = static_cast<uint8_t*>(UtilMalloc(size));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 32, 0u);
    EXPECT_GE(q[-1], 1);
    EXPECT_LE(q[-1], 32);
    std::memset(q, 0xCD, size);
    UtilFree(q);
  }
  HookedFree(nullptr);
  UtilFree(nullptr);
}

TEST(Allocator, ZeroAndAllOnesFailWithoutTouchingHooks) {
  HookGuard guard;
  KEPSetMemory(TestAlloc, TestFree);
  EXPECT_EQ(HookedMalloc(0), nullptr);
  EXPECT_EQ(HookedMalloc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(UtilMalloc(0), nullptr);
  EXPECT_EQ(UtilMalloc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(g_hook_allocs, 0);
}

TEST(Allocator, HookResultsChooseOriginFallbackOrFailure) {
  HookGuard guard;
  EXPECT_EQ(KEPSetMemory(TestAlloc, TestFree), &TestAlloc);

  uint8_t* p = static_cast<uint8_t*>(HookedMalloc(100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[-2], 3);
  EXPECT_EQ(g_hook_allocs, 1);

  g_hook_result = 0;  // hook allocates; now make it decline
  g_hook_result = ~uintptr_t(0);
  EXPECT_EQ(HookedMalloc(100), nullptr);  // all ones: failure, no fallback
  EXPECT_EQ(g_hook_allocs, 2);

  // A hook returning 0 falls back to the system allocator.
  g_hook_result = 0;
  auto decline = [](uint32_t) -> void* { return nullptr; };
  KEPSetMemory(decline, TestFree);
  uint8_t* q = static_cast<uint8_t*>(HookedMalloc(100));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[-2], 0);
  HookedFree(q);
  EXPECT_EQ(g_hook_frees, 0);

  // The hooked block remembers its free hook even after the hooks are removed.
  KEPSetMemory(nullptr, nullptr);
  HookedFree(p);
  EXPECT_EQ(g_hook_frees, 1);
}

TEST(Arena, LayoutPaddingAndGrowth) {
  // Nothing queued: a block of just the rounded lead size.
  EXPECT_EQ(ArenaPending(), 0u);
  void* lone = ArenaAlloc(10);
  ASSERT_NE(lone, nullptr);
  kepfree(lone);

  constexpr int kCount = 70;  // crosses both growth points (32 and 64)
  std::vector<void*> slots(kCount, nullptr);
  std::vector<uint32_t> sizes(kCount), padded(kCount);
  uint64_t expected_total = 0;
  for (int i = 0; i < kCount; ++i) {
    sizes[i] = uint32_t(1 + i * 37);
    uint32_t r = (sizes[i] + 31) & ~31u;
    uint32_t t = uint32_t(expected_total / 32);
    padded[i] = r + 32 * ((t - r / 32 + 1) & 31);
    EXPECT_LT(padded[i] - r, 1024u);
    expected_total += padded[i];
    ArenaAdd(&slots[i], sizes[i]);
    EXPECT_EQ(ArenaPending(), expected_total);
    if (i == 32) { EXPECT_EQ(ArenaCapacity(), 64u); }
    if (i == 64) { EXPECT_EQ(ArenaCapacity(), 128u); }
  }
  // The staggering makes consecutive start offsets differ modulo 1024.
  EXPECT_NE(padded[1] % 1024, 0u);
  uint8_t* block = static_cast<uint8_t*>(ArenaAlloc(100));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ArenaPending(), 0u);
  EXPECT_EQ(ArenaCount(), 0u);
  // Buffers follow the 128-byte lead in the order added, each at its padded size.
  uint8_t* expect = block + 128;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(slots[i], expect) << i;
    std::memset(slots[i], i, sizes[i]);
    expect += padded[i];
  }
  kepfree(block);
}

TEST(Arena, FailedCommitDropsRequests) {
  void* slot = reinterpret_cast<void*>(1);
  ArenaAdd(&slot, 0xF0000000u);
  ArenaAdd(&slot, 0xF0000000u);
  EXPECT_EQ(ArenaAlloc(32), nullptr);
  EXPECT_EQ(ArenaCount(), 0u);
  EXPECT_EQ(ArenaPending(), 0u);
  EXPECT_EQ(slot, reinterpret_cast<void*>(1));
}

TEST(Arena, SizesNearTheTopOfTheRangeFailTheCommit) {
  // Rounding and staggering such a size overflow 32 bits; the commit must fail rather
  // than hand out a small buffer for a huge request.
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFF00u, 0xFFFFFC40u}) {
    void* slot = reinterpret_cast<void*>(1);
    ArenaAdd(&slot, size);
    EXPECT_GE(uint64_t(ArenaPending()), uint64_t(size)) << size;
    EXPECT_EQ(ArenaAlloc(32), nullptr) << size;
    EXPECT_EQ(slot, reinterpret_cast<void*>(1)) << size;
    EXPECT_EQ(ArenaPending(), 0u);
    EXPECT_EQ(ArenaCount(), 0u);
  }
  // The same for a lead record that rounds past 32 bits.
  void* slot = reinterpret_cast<void*>(1);
  ArenaAdd(&slot, 16);
  EXPECT_EQ(ArenaAlloc(0xFFFFFFF0u), nullptr);
  EXPECT_EQ(slot, reinterpret_cast<void*>(1));
  EXPECT_EQ(ArenaCount(), 0u);
}

TEST(Arena, GrowthFreesTheEarlierGrownArrays) {
  // A fresh thread has a fresh arena with its arrays in static storage. Count the
  // allocator traffic through the hooks: the 33rd registration allocates grown arrays,
  // the 65th allocates again and frees the previous grown arrays, never the static ones.
  HookGuard guard;
  KEPSetMemory(TestAlloc, TestFree);
  std::thread worker([] {
    void* slots[65];
    for (int i = 0; i < 32; ++i) ArenaAdd(&slots[i], 16);
    EXPECT_EQ(g_hook_allocs, 0);
    ArenaAdd(&slots[32], 16);
    EXPECT_EQ(g_hook_allocs, 1);
    EXPECT_EQ(g_hook_frees, 0);
    EXPECT_EQ(ArenaCapacity(), 64u);
    for (int i = 33; i < 64; ++i) ArenaAdd(&slots[i], 16);
    EXPECT_EQ(g_hook_allocs, 1);
    ArenaAdd(&slots[64], 16);
    EXPECT_EQ(g_hook_allocs, 2);
    EXPECT_EQ(g_hook_frees, 1);
    EXPECT_EQ(ArenaCapacity(), 128u);
    uint8_t* block = static_cast<uint8_t*>(ArenaAlloc(32));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_hook_allocs, 3);
    EXPECT_EQ(slots[0], block + 32);
    EXPECT_EQ(slots[1], block + 64);  // the first 16-byte request was padded to 32
    kepfree(block);
    EXPECT_EQ(g_hook_frees, 2);
  });
  worker.join();
}

// A scripted pair of clocks for the timer.
uint64_t g_counter = 0;      // microseconds
uint32_t g_system_ms = 0;
bool g_has_counter = true;
bool FakeFrequency(uint64_t* f) {
  *f = 1000000;
  return g_has_counter;
}
uint64_t FakeCounter() { return g_counter; }
uint32_t FakeSystem() { return g_system_ms; }

struct FakeClocks {
  FakeClocks(bool has_counter, uint32_t system_start) {
    g_counter = 5000000;
    g_system_ms = system_start;
    g_has_counter = has_counter;
    TimerClocks c{FakeFrequency, FakeCounter, FakeSystem};
    TimerSetClocks(&c);
  }
  ~FakeClocks() { TimerSetClocks(nullptr); }
  void Advance(uint64_t counter_us, uint32_t system_ms) {
    g_counter += counter_us;
    g_system_ms += system_ms;
  }
};

TEST(Timer, StartsAtZeroAndFollowsCounter) {
  FakeClocks clocks(true, 123456);
  EXPECT_EQ(KEPTimerRead(), 0u);
  clocks.Advance(40000, 40);
  EXPECT_EQ(KEPTimerRead(), 40u);
  clocks.Advance(1500, 2);  // counter resolution beats the system clock
  EXPECT_EQ(KEPTimerRead(), 41u);
}

TEST(Timer, WithoutCounterReturnsSystemClock) {
  FakeClocks clocks(false, 777);
  EXPECT_EQ(KEPTimerRead(), 777u);
  clocks.Advance(0, 10);
  EXPECT_EQ(KEPTimerRead(), 787u);
}

TEST(Timer, CounterJumpIsAbsorbedAndBackwardsStepIsHeld) {
  FakeClocks clocks(true, 1000);
  EXPECT_EQ(KEPTimerRead(), 0u);
  clocks.Advance(100000, 100);
  EXPECT_EQ(KEPTimerRead(), 100u);
  // Counter leaps 10 s while the system clock moves 50 ms: trust the system clock.
  clocks.Advance(10000000, 50);
  EXPECT_EQ(KEPTimerRead(), 150u);
  clocks.Advance(20000, 20);
  EXPECT_EQ(KEPTimerRead(), 170u);
  // Counter runs back 100 ms (below the jump threshold) while the system stands still:
  // the timer keeps its last value instead of going backwards.
  g_counter -= 100000;
  EXPECT_EQ(KEPTimerRead(), 170u);
}

TEST(Timer, WrapsAsSmallForwardStep) {
  FakeClocks clocks(true, 0xFFFFFF00u);
  EXPECT_EQ(KEPTimerRead(), 0u);
  // Run close to 2^32 ms in steps that keep both clocks agreeing.
  for (int i = 0; i < 4; ++i) {
    clocks.Advance(uint64_t(0x3FFFFFFFu) * 1000, 0x3FFFFFFFu);
    KEPTimerRead();
  }
  uint32_t before = KEPTimerRead();
  EXPECT_GT(before, 0xFFFF0000u);
  clocks.Advance(300000, 300);
  uint32_t after = KEPTimerRead();
  EXPECT_EQ(after, before + 300u);  // wrapped past zero
  EXPECT_LT(after, 1000u);
}

}  // namespace
