// Worker passes: items of a pass go to whichever thread is free, in index order.
#pragma once

#include <cstdint>

namespace vell {

// Current processor setting (1..32); the first call of any encoder entry point sets it once
// to the processor count the system reports.
uint32_t WorkerCount();
// Replaces the setting when count is 1..32; returns the previous one.
uint32_t SetWorkerCount(uint32_t count);
// Sets the processor setting from the system on first use in the process.
void InitWorkerCount();

// Runs fn(ctx, i) for i = 0..items-1 on the calling thread and up to WorkerCount() - 1 extra
// threads, joined before returning. fn must write only what item i owns.
void RunPass(uint32_t items, void (*fn)(void* ctx, uint32_t item), void* ctx);

}  // namespace vell
