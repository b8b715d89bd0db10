// kepmalloc/kepfree of the utility library: the simpler flavour without hooks.
#include "foundation/memory.h"

extern "C" void* kepmalloc(uint32_t size) { return vell::UtilMalloc(size); }
extern "C" void kepfree(void* p) { vell::UtilFree(p); }
