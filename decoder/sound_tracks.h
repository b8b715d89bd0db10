// The decoder's side of the sound tracks, shared by the handle's open, frame stepping and
// close: opening the wanted tracks on the selected driver, the resynchronisation check, the
// audio part of DecodeFrame and closing.
#pragma once

#include <cstdint>

#include "decoder/handle.h"

namespace vell {

// Joins the wanted track ids to the file's tracks (the first track with each id) and opens
// every joined track that has a transform kind on the selected sound driver, with its ring
// and audio decoder. Tracks that do not open are dropped, keeping the order of the rest.
// When any track plays, sound is on and the handle registers with the sound thread.
void OpenSoundTracks(DecoderHandle* h, const uint32_t* wanted, uint32_t wanted_count);

// The first step of NextFrame: a playing track that ran dry inside the file (after frame 1
// and before its last 0.75 s) restarts the sound once the read-ahead is 90 % full.
void CheckSoundResync(DecoderHandle* h);

// Decodes the current frame's audio packets of the playing tracks into their rings.
void DecodeFrameAudio(DecoderHandle* h);

// DecoderClose's part: pauses every stream and services the sound once more; then, after
// the caller unregistered the sound task, CloseSoundStreams closes the streams and frees
// the rings and audio decoders.
void PauseSoundForClose(DecoderHandle* h);
void CloseSoundStreams(DecoderHandle* h);

// A time of KEPTimerRead that is never 0 (0 marks the timing fields as unset).
uint32_t PlaybackNow();

// One read-ahead step on the owner thread when the ring is less than 75 % full and no
// block read is running; yields when the reading thread holds the reader.
void TopUpReader(DecoderHandle* h);

}  // namespace vell
