// The sound system of the programs: one SDL2 audio device per stream, in the stream's own
// format, pulled by SDL's audio thread. SDL is initialised for audio only, once per open
// device (SDL counts the initialisations). SDL_AUDIODRIVER chooses SDL's backend; with
// "disk" the played sound goes to the file named by SDL_DISKAUDIOFILE.
#pragma once

#include "playback/sound_device.h"

namespace vell {

// The process-wide SDL2 sound system.
SoundSystem* SdlSoundSystem();

// Selects the ring driver (or, with `block_driver`, the block driver) over SDL2 audio.
// Returns 1 when videos opened afterwards can play sound.
int SelectSdlSoundDriver(bool block_driver);

// The name of the SDL audio backend in use ("pulseaudio", "disk", ...), or the reason why
// SDL audio cannot start.
const char* SdlAudioBackend();

}  // namespace vell
