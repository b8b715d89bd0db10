// Helpers of the picture inspectors (still images, RLA, raw frames, FLIC): extensions,
// printing a rate, and writing decoded pictures as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mediautil/images/image.h"
#include "tools/kepinfo/kepinfo.h"  // FileStart

namespace kepinfo {

// True when the path ends with the extension (".flc"; case ignored).
bool HasExt(const std::string& path, const char* ext);
// "25/1 (40.000 ms a frame)"
std::string RateText(uint32_t num, uint32_t den);
// Writes an image buffer (8-bit through its palette, 24-bit, 32-bit with alpha) as PNG.
int WriteImagePng(const vell::ImageBuffer& image, const std::string& png_path);
// Writes 8-bit indices (rows top first, `pitch` bytes apart) through an R, G, B palette.
int WriteIndexedPng(const uint8_t* pixels, int pitch, int width, int height, const uint8_t* palette,
                    const std::string& png_path);

}  // namespace kepinfo
