// Library-internal side of the FLIC reader and writer (the interface is kepflic.h).
#pragma once

#include "kepflic.h"

namespace vell {

// Opens exactly the named file as an animation (no extension is tried), as KEPFlicOpen
// does once it has a name. For tools that inspect files whatever their names.
KEPFLIC* FlicOpenFile(const char* path);

}  // namespace vell
