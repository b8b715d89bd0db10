// What the player's main loop asks of the playback engine, as a table of operations: the
// real decoder for the program, a scripted one for tests of the loop's own rules (keys,
// playlists, pauses, the closing picture, the sleep accounting).
#pragma once

#include <cstdint>
#include <string>

#include "decoder/handle.h"

namespace vell {

struct PlayerSettings;

// The run-time statistics the /Q line shows, over the last frames.
struct PlayerStats {
  uint32_t frame;                  // the frame just shown
  uint32_t frames;                 // frames measured
  uint32_t elapsed_ms;             // their time, at least 1
  uint32_t video_ms, audio_ms, blit_ms;
  uint32_t frame_read_ms, idle_read_ms, background_read_ms;
  uint32_t fill_target, filled;    // the read buffer's
  uint32_t data_rate;              // bytes per second
};

// The /Q line: "Fr: %i, FPS: %i.%0i, Buf: %i%%, Vid: %i%%, Aud: %i%%, Blit: %i%%,
// Read: %i%%, Back: %i%%, Rate: %i".
std::string StatisticsLine(const PlayerStats& s);
// The sample line the window is widened to.
extern const char kStatisticsSample[];

struct PlayerEngine {
  void* context;
  // Sets the next-open presets from the settings (rate, track, read speed, buffer size).
  void (*presets)(void* context, const PlayerSettings& settings);
  // DecoderOpen: source and flags as there.
  DecoderHandle* (*open)(void* context, const void* source, uint32_t flags);
  void (*close)(void* context, DecoderHandle* h);
  int (*should_wait)(void* context, DecoderHandle* h);
  int (*decode_frame)(void* context, DecoderHandle* h);  // 1: a read error stopped decoding
  int (*copy_frame)(void* context, DecoderHandle* h, void* destination, int32_t pitch, int32_t height,
                    int32_t x, int32_t y, uint32_t flags);
  int (*changed_rects)(void* context, DecoderHandle* h, uint32_t flags);  // fills h->rects
  void (*next_frame)(void* context, DecoderHandle* h);
  int (*set_paused)(void* context, DecoderHandle* h, int paused);
  // The playback summary so far, as the summary text with the display's description and
  // screen mode; `frames_played` receives the frames played.
  std::string (*summary)(void* context, DecoderHandle* h, const char* blitting_style, uint32_t screen_width,
                         uint32_t screen_height, uint32_t screen_bits, uint32_t* frames_played);
  void (*stats)(void* context, DecoderHandle* h, PlayerStats* stats);
};

}  // namespace vell
