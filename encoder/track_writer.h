// Pieces of the output file writer shared by the encoder (VellMake) and the audio mixer
// (VellMix): audio track records set up from the callers' descriptors, the audio part of a
// frame packet, and the temporary file taking the destination's name at the end.
#pragma once

#include <cstdint>

#include "encoder/vellmake_record.h"
#include "kepfile.h"
#include "vellmake.h"

namespace vell {

// A descriptor that can become a coded track: 8 or 16 bits, 1 or 2 channels, a sample rate
// of 1 to 65535 Hz and an audio callback.
bool TrackDescriptorValid(const VellMakeTrack& d);

// Fills `tr` from a valid descriptor for a file of `frames` frames at fps_num / fps_den
// frames per second (both non-zero) and creates its audio encoder. Returns false (with
// tr.encoder null) when the encoder cannot be created; the caller reports out of memory.
bool SetUpTrack(AudioTrack& tr, const VellMakeTrack& d, uint32_t frames, uint32_t fps_num,
                uint32_t fps_den);

// Where the audio parts of frame packets go, and how they are timed.
struct AudioPartTarget {
  KEPFILE* out;       // written at its current position
  VELLMAKE* handle;   // passed to the tracks' audio callbacks
  uint32_t fps_num;   // frame rate that times the sound (non-zero)
  uint32_t fps_den;
  uint32_t frames;    // frames in the file: the last one carries whatever sound is left
};

// Writes track tr's audio part of frame f (0-based): the packet_size and decoded_bytes
// words and the coded blocks that bring the track's coded sound three quarters of a second
// ahead of the frame, or a single zero word when the track has nothing due.
void WriteAudioPart(const AudioPartTarget& t, AudioTrack& tr, uint32_t f);

// Gives the finished temporary file the destination's name: the destination is erased
// first; when it cannot be erased the file keeps its temporary name. Failures go to the
// callback (when there is one) as kind 2 messages with `handle`. Returns true when the
// file now has the destination's name.
bool ReplaceDestination(const char* out_name, const char* tmp_name, VellMakeCallback cb, VELLMAKE* handle);

}  // namespace vell
