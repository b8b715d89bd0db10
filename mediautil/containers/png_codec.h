// PNG pictures in memory through libpng: the frames of 'png ' QuickTime tracks. Errors of
// the library come back as false with a text; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediautil/containers/pixels.h"

namespace vell {

// Decodes `size` bytes into `dst` (any PNG colour type and depth; transparency becomes
// alpha in a 4-byte target). A picture of another size than the target fills the overlap
// and leaves the rest black. False with the reason in `error` on failure.
bool PngDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size);

}  // namespace vell
