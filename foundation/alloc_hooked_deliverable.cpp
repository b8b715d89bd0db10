// kepmalloc/kepfree of the player and the encoder library: the hooked flavour.
#include "foundation/memory.h"

extern "C" void* kepmalloc(uint32_t size) { return vell::HookedMalloc(size); }
extern "C" void kepfree(void* p) { vell::HookedFree(p); }
