// The audio mixer's internals that tests reach directly.
#pragma once

#include <cstdint>

namespace vell {

// Bytes of silence that VellMix puts in front of a new track of bytes_per_sec bytes per
// second: none for delay 0; (delay - 1) frames at fps_num / fps_den for a positive delay;
// -delay milliseconds for a negative one. Rounded down to a multiple of 4.
uint64_t MixDelayBytes(uint32_t bytes_per_sec, int32_t delay, uint32_t fps_num, uint32_t fps_den);

}  // namespace vell
