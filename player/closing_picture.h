// The player's built-in closing picture: a one-frame Vell file (224 x 252) drawn by
// closing_picture_main.cpp and encoded with vellconv when the player is built.
#pragma once

#include <cstddef>

namespace vell {

extern const unsigned char kClosingPicture[];
extern const size_t kClosingPictureSize;

constexpr unsigned kClosingPictureWidth = 224;
constexpr unsigned kClosingPictureHeight = 252;
constexpr unsigned kClosingPictureMs = 2250;  // how long it is shown

}  // namespace vell
