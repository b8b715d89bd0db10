/* Allocator and millisecond timer shared by the Vell toolkit's libraries.
 *
 * kepmalloc returns 32-byte aligned blocks; every block must be released with kepfree.
 * A host may route allocations through its own functions with KEPSetMemory
 * (exported by libvellmake only). */
#ifndef KEPMEM_H
#define KEPMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host allocation hook: receives a byte count and returns a pointer. Returning 0 asks
 * for the system allocator instead; returning (void*)~0 makes the allocation fail. */
typedef void* (*KEPAllocHook)(uint32_t size);
/* Host free hook: receives the pointer that its allocation hook returned. */
typedef void (*KEPFreeHook)(void* raw);

/* Installs both hooks (nulls restore the system allocator); returns the allocation hook.
 * A block always goes back to the free hook that was installed when it was allocated. */
KEPAllocHook KEPSetMemory(KEPAllocHook alloc_hook, KEPFreeHook free_hook);

/* 32-byte aligned block of at least size bytes, or null. Sizes 0 and 0xFFFFFFFF give null. */
void* kepmalloc(uint32_t size);
/* Frees a block from kepmalloc; null is ignored. */
void kepfree(void* p);

/* Milliseconds since the first call (which returns 0), never running backwards and kept in
 * step with the system's millisecond clock. Wraps after 2^32 ms. Thread-safe. */
uint32_t KEPTimerRead(void);

#ifdef __cplusplus
}
#endif

#endif
