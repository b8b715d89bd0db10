// The player's engine table over the real playback engine (decoder/playback.h), and the
// sound driver the player plays through.
#pragma once

#include "player/engine.h"

namespace vell {

PlayerEngine DecoderEngine();

// Selects the sound driver over SDL2 audio: the block driver with /Z, else the ring
// driver. Returns 1 when videos can play sound.
int SelectPlayerSoundDriver(bool wave_out);

}  // namespace vell
