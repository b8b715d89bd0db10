// Fixtures for the playback tests: Vell files with real video planes and real sound.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/audio_fixture.h"
#include "tests/vell_builder.h"

namespace vtest {

// The video part of a frame for a picture of width x height: every 8x8 block of the luma
// plane filled with `luma` and both chroma planes with 128, a key frame's worth of change.
std::vector<uint8_t> FillVideo(uint32_t width, uint32_t height, int luma);

// The video part of a frame that skips every block except the 16x16 macroblocks listed
// (column, row), which are filled with `luma`.
std::vector<uint8_t> ChangedVideo(uint32_t width, uint32_t height, const std::vector<std::pair<uint32_t, uint32_t>>& mbs,
                                  int luma);

// A sound track of a playback fixture: its format and id, the encoder's blocks spread over
// the frames, and what the direct track reader makes of it (16-bit, or 8-bit unsigned).
struct SoundTrackSpec {
  uint32_t rate = 22050, channels = 2;
  bool sixteen = true, dct = true;
  uint32_t id = 0;
  TrackPlan plan;
};

// A file of `frames` frames at 25 fps, 32x32, whose key frames (1-based `keys`) fill the
// picture (frame 1 with 100, frame f with f % 200) and whose other frames change one macroblock each (frame f the macroblock
// ((f - 1) % 2, (f - 1) / 2 % 2), filled with f % 200); every track's first frame carries
// `lead_blocks` blocks (its sound runs ahead of the picture) and the others one block each.
VellFileSpec SoundFileSpec(uint32_t frames, std::vector<SoundTrackSpec>& tracks, uint32_t lead_blocks = 18,
                           const std::vector<uint32_t>& keys = {1});

}  // namespace vtest
