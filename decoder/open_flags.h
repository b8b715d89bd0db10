// The decoder's open flags word: the caller's open options plus the internal bits that
// the handle derives from the file (bitstream version, grayscale, alpha).
#pragma once

#include <cstdint>

namespace vell {

constexpr uint32_t OPEN_PRESET_RATE = 0x00001000u;
constexpr uint32_t OPEN_PRELOAD = 0x00002000u;
constexpr uint32_t OPEN_PRESET_TRACKS = 0x00004000u;
constexpr uint32_t DECODE_OLD_BITSTREAM = 0x00008000u;  // versions f, g, h
constexpr uint32_t DECODE_SWAP_CHROMA = 0x00010000u;    // versions f, g
constexpr uint32_t OPEN_GRAYSCALE = 0x00020000u;
constexpr uint32_t OPEN_NO_MMX = 0x00040000u;  // no vector unit: the portable code only
constexpr uint32_t OPEN_NEVER_SKIP = 0x00080000u;
constexpr uint32_t OPEN_ALPHA = 0x00100000u;
constexpr uint32_t OPEN_NO_FILL = 0x00200000u;
constexpr uint32_t OPEN_PRESET_SPEED = 0x00400000u;
constexpr uint32_t OPEN_FILE_HANDLE = 0x00800000u;
constexpr uint32_t OPEN_PRESET_BUFFER = 0x01000000u;
constexpr uint32_t OPEN_PRESET_READER = 0x02000000u;
constexpr uint32_t OPEN_MEMORY = 0x04000000u;
constexpr uint32_t OPEN_NO_THREAD = 0x08000000u;
constexpr uint32_t OPEN_SCALE_CODE = 0x70000000u;  // display scaling code: 0 the file's, 7 none
constexpr int OPEN_SCALE_SHIFT = 28;

}  // namespace vell
