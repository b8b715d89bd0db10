// JPEG through libjpeg-turbo: the media library's one layer over the library. The still-image
// codec (kJpegCodec), the Motion-JPEG frames of AVI files, the 'jpeg' frames of QuickTime
// movies and the AVI writer's Motion-JPEG compression all go through these three calls.
// Errors of the library come back as false with a text in `error` (which holds `error_size`
// bytes); nothing is thrown and nothing exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediautil/images/image.h"
#include "mediautil/kep_array.h"

namespace vell {

// What a JPEG stream's header says.
struct JpegInfo {
  int width, height;
  int components;  // 1 grey, 3 colour, 4 CMYK (or YCCK)
};

// Reads the header of the first picture. Pictures over kImageMaxSide per side or
// kImageMaxPixels in all are refused.
bool JpegReadInfo(const uint8_t* data, size_t size, JpegInfo* info, char* error, size_t error_size);

// Decodes `size` bytes into `dst` (1 byte per pixel: grey; 3 or 4: colour, alpha 255). CMYK
// pictures are converted to colour. A picture of another size than the target fills the
// overlap and leaves the rest black (one far larger is refused as damage, as
// PictureFarLargerThan says); a stream holding two pictures of half the target's
// height (the two fields of interlaced Motion-JPEG) is woven into one. Streams without
// Huffman tables use the standard ones. On failure the target may hold part of the picture.
bool JpegDecode(const uint8_t* data, size_t size, const PixelTarget& dst, char* error, size_t error_size);

// Compresses `width` x `height` pixels, row r at top + r * stride, at `quality` (1..100) and
// replaces the contents of `out` with the JPEG stream. `bytes` per pixel: 1 (indices into
// `palette`, 256 entries of B, G, R, x), 3 (B, G, R) or 4 (B, G, R, x). False with a text
// when the library fails or memory runs out.
bool JpegEncode(const uint8_t* top, ptrdiff_t stride, int width, int height, int bytes, const uint8_t* palette,
                int quality, KepArray<uint8_t>* out, char* error, size_t error_size);

}  // namespace vell
