// JPEG pictures in memory through libjpeg-turbo: the frames of Motion-JPEG AVI streams and
// of 'jpeg' QuickTime tracks, and the Motion-JPEG compression of the AVI writer. Errors of
// the library come back as false with a text; nothing is thrown and nothing exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediautil/containers/kep_array.h"
#include "mediautil/containers/pixels.h"

namespace vell {

// Decodes `size` bytes into `dst`. A picture of another size than the target fills the
// overlap and leaves the rest black; a frame holding two JPEG fields of half the target's
// height (interlaced Motion-JPEG) is woven into one picture. Streams without Huffman tables
// use the standard ones. On failure returns false with the reason in `error` (which holds
// `error_size` bytes); the target may then hold part of the picture.
bool JpegDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size);

// Compresses a picture of `width` x `height` B, G, R pixels (`bytes` = 3 or 4 per pixel,
// row r at top + r * stride) at `quality` (1..100) and replaces the contents of `out` with
// the JPEG stream. False with a text when the library fails or memory runs out.
bool JpegEncode(const uint8_t* top, ptrdiff_t stride, int width, int height, int bytes, int quality,
                KepArray<uint8_t>* out, char* error, size_t error_size);

}  // namespace vell
