// KEPTimerRead: milliseconds from a high-resolution counter, kept in step with the
// system's millisecond clock and never running backwards.
#include <ctime>
#include <mutex>

#include "foundation/memory.h"

namespace vell {
namespace {

bool DefaultFrequency(uint64_t* frequency) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return false;
  *frequency = 1000000000ull;
  return true;
}

uint64_t DefaultCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t DefaultSystemMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

constexpr TimerClocks kDefaultClocks = {DefaultFrequency, DefaultCounter, DefaultSystemMs};

struct TimerState {
  std::mutex lock;
  TimerClocks clocks = kDefaultClocks;
  bool first_call = true;
  uint64_t frequency = 0;
  uint64_t base = 0;
  uint32_t last_ms = 0;
  uint32_t last_system_ms = 0;
  uint32_t drift_ms = 0;
};

TimerState& State() {
  static TimerState state;
  return state;
}

}  // namespace

void TimerSetClocks(const TimerClocks* clocks) {
  TimerState& t = State();
  std::lock_guard<std::mutex> g(t.lock);
  t.clocks = clocks ? *clocks : kDefaultClocks;
  t.first_call = true;
  t.frequency = 0;
  t.base = 0;
  t.last_ms = t.last_system_ms = t.drift_ms = 0;
}

}  // namespace vell

extern "C" uint32_t KEPTimerRead(void) {
  vell::TimerState& t = vell::State();
  std::lock_guard<std::mutex> g(t.lock);
  if (t.first_call) {
    t.first_call = false;
    if (t.clocks.counter_frequency(&t.frequency) && t.frequency != 0) {
      t.base = t.clocks.counter();
      t.last_ms = 0;
      t.last_system_ms = t.clocks.system_ms();
      return 0;
    }
    t.frequency = 0;
    return t.clocks.system_ms();
  }
  if (t.frequency == 0) return t.clocks.system_ms();

  uint64_t c = t.clocks.counter();
  uint32_t s = t.clocks.system_ms();
  // 64-bit unsigned, truncated; split the multiply so that long runs cannot overflow it.
  uint64_t ticks = c - t.base;
  uint64_t ms = (ticks / t.frequency) * 1000 + (ticks % t.frequency) * 1000 / t.frequency;
  uint32_t r = uint32_t(ms) + t.drift_ms;

  // The counter jumped against the system clock: trust the system clock.
  int32_t d = int32_t((s - t.last_system_ms) - (r - t.last_ms));
  if (d > 200 || d < -200) {
    t.drift_ms += uint32_t(d);
    r += uint32_t(d);
  }
  // r lies behind the last value returned: keep returning that value.
  if (r - t.last_ms > 0xC0000000u) return t.last_ms;
  t.last_system_ms = s;
  t.last_ms = r;
  return r;
}
