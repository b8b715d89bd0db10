// Video decoding of a decoder handle's loaded frame: the context that DecodeFrameVideo
// needs, built from the handle's fields.
#pragma once

#include "decoder/handle.h"
#include "decoder/video.h"

namespace vell {

// The context for decoding the loaded frame of `h` into the plane set that is not
// current, with the current set as reference.
VideoFrameContext VideoContextForHandle(const DecoderHandle* h);

// Decodes the loaded frame's video into the set that is not current and makes that set
// current (flips plane_set). The changed map is not cleared here. Returns the
// DecodeFrameVideo result bits.
uint32_t DecodeHandleVideo(DecoderHandle* h);

}  // namespace vell
