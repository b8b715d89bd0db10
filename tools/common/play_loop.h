// A headless run of the player's loop on the playback engine: pacing with ShouldWait,
// DecodeFrame, CopyFrame into a memory buffer, the changed rectangles and NextFrame, with
// the sound through the selected sound driver. Used by `velldump play` and the playback
// benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/playback.h"

namespace vtools {

struct PlayOptions {
  std::string path;
  bool preset_rate = false;              // play at rate_numerator / rate_denominator
  uint32_t rate_numerator = 0, rate_denominator = 1;  // 0 / 1: as fast as possible
  bool track_set = false;                // play the track with id track_id (else id 0)
  uint32_t track_id = 0;
  bool never_skip = false;
  uint32_t seek = 0;                     // start at this frame (0: frame 1)
  int format = 3;                        // pixel format of the memory buffer (yuvblit.h codes)
  uint32_t drain_limit_ms = 10000;       // longest wait for the sound to play out at the end
};

struct PlayResult {
  vell::PlaybackSummary summary{};       // taken after the last frame, before the sound drains
  uint32_t tracks_playing = 0;           // sound tracks that opened on the driver
  uint32_t copies = 0;                   // CopyFrame calls
  uint32_t skipped = 0;                  // ... that skipped their blit
  uint32_t late_copies = 0;              // ... that copied a late frame (never-skip)
  uint64_t rectangles = 0;               // changed rectangles over all blits
  uint32_t sound_left = 0;               // bytes of sound that had not played when it closed
  bool read_error = false;
  std::string error;                     // why the file could not be played
};

// Plays the file once, from its first (or seek) frame to its last, then lets the sound play
// out. Returns false with `error` when the file cannot be opened.
bool PlayFile(const PlayOptions& options, PlayResult* result);

}  // namespace vtools
