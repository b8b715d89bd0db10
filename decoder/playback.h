// The playback engine on a decoder handle: frame decoding with sound tracks, pacing with
// blit skipping, playback statistics, changed-area rectangles and seeking.
//
// A player's loop (one thread; the reading and sound service threads work underneath):
//   SelectSdlSoundDriver(false);                 // once per process (playback/sound_device_sdl.h)
//   DecoderHandle* h = DecoderOpenFile(name, flags);
//   for (;;) {
//     while (ShouldWait(h)) sleep a few ms;       // paces to the playback rate
//     if (DecodeFrame(h)) break;                  // 1: a read error stopped decoding
//     CopyFrame(h, pixels, pitch, rows, 0, 0, format);   // may skip a late blit
//     n = GetChangedRects(h, 0);                  // h->rects[0..n) to show
//     if (h->current_frame == h->frame_count) break;
//     NextFrame(h);
//   }
//   GetPlaybackSummary(h, &summary);
//   DecoderClose(h);
//
// Times are milliseconds of KEPTimerRead. Every function here runs on the handle's owner
// thread; the sound service also runs on the sound service thread (under the handle's
// sound lock, the `sound_task` lock) and the reader's read-ahead on the reading thread
// (under the `read_task` lock).
#pragma once

#include <cstdint>
#include <string>

#include "decoder/handle.h"

namespace vell {

// ---------------------------------------------------------------------------------------
// Frame decoding and sound tracks.

// Decodes the current frame once: each playing track's audio packet into its PCM ring,
// then (when video is on) the video into the plane set that is not current, which then
// becomes current. Updates the statistics windows and starts the schedule. Returns 0, or
// 1 when a read error stops decoding (for this and every later call).
int DecodeFrame(DecoderHandle* h);

// Starts (1) or stops (0) the sound of every playing track. Stopping primes each ring with
// silence so that it holds 0.75 s when sound starts again; a track whose device cannot
// start again is closed and plays no more. While tracks play with their sound stopped,
// ShouldWait keeps answering "wait".
void SetSoundOn(DecoderHandle* h, int on);

// The sound service: moves decoded sound from the rings into the drivers while they can
// take it (at least a request's worth, or whatever is left in the last 0.75 s of the file).
// Does nothing when the sound lock is busy. The decoder calls it at many points; a caller
// may call it too.
void ServiceSound(DecoderHandle* h);

// Services the sound and returns the bytes of sound (in device bytes) that have not been
// played yet: what the rings hold plus what the drivers have queued. A player that wants
// the sound to play out before DecoderClose calls this until it returns 0.
uint32_t SoundPending(DecoderHandle* h);

// ---------------------------------------------------------------------------------------
// Pacing, skipping and statistics.

// 1 while the caller should wait (sleep briefly and ask again), 0 when the next frame is
// due. While waiting it reads ahead once when the reader is free.
int ShouldWait(DecoderHandle* h);

// Converts the current picture into `destination` (`pitch` bytes per row, `height` rows) at
// (x, y) in the pixel format of flags bits 0-3 (yuvblit.h codes 1-15), only its changed
// areas unless flag 0x80000000 asks for all of it. When sound plays and the frame is more
// than two frame periods late the blit is skipped, at most three times in a row, unless
// OPEN_NEVER_SKIP is in the flags or the handle's open flags. Returns 1 when the blit was
// skipped (the destination is untouched) or when a late frame was copied only because
// skipping is off, else 0. For YV12 (code 15) the destination holds `height` luma rows
// followed by the V and U planes of half the pitch.
int CopyFrame(DecoderHandle* h, void* destination, int32_t pitch, int32_t height, int32_t x, int32_t y,
              uint32_t flags);

// Pauses (1) or resumes (0) the schedule and the sound; returns the new pause state.
int SetPaused(DecoderHandle* h, int paused);

// The playback summary: 31 counters.
struct PlaybackSummary {
  uint32_t width, height;
  uint32_t playback_ms;                    // now - the first DecodeFrame
  uint32_t file_rate_numerator, file_rate_denominator;
  uint32_t rate_numerator, rate_denominator;  // playback rate; 0 = as fast as possible
  uint32_t open_ms;
  uint32_t total_frames;
  uint32_t frames_played;
  uint32_t skipped_frames;                 // always 0: frames are never skipped, only blits
  uint32_t skipped_blits;
  uint32_t sound_skips;
  uint32_t blit_ms, read_ms, video_ms, audio_ms;
  uint32_t idle_read_ms, background_read_ms;
  uint32_t device_speed;                   // bytes per second the reader got from the file
  uint32_t slowest_ms, second_slowest_ms;
  uint32_t slowest_frame, second_slowest_frame;
  uint32_t average_data_rate;              // bytes per second
  uint32_t average_frame_size;
  uint32_t total_memory;
  uint32_t input_memory, highest_input_memory;
  uint32_t peak_data_rate;                 // bytes per window_frames frames
  uint32_t peak_frame;
};
static_assert(sizeof(PlaybackSummary) == 31 * 4);

void GetPlaybackSummary(DecoderHandle* h, PlaybackSummary* summary);

// The run-time statistics over the last n frames: 14 counters.
struct RealtimeStats {
  uint32_t frame;                          // previous_frame
  uint32_t rate_numerator, rate_denominator;
  uint32_t frames;                         // n
  uint32_t elapsed_ms;                     // at least 1
  uint32_t video_ms, audio_ms;
  uint32_t frame_read_ms, idle_read_ms, background_read_ms;
  uint32_t blit_ms;
  uint32_t fill_target, filled;            // the reader's
  uint32_t data_rate;                      // bytes per second over those frames
};
static_assert(sizeof(RealtimeStats) == 14 * 4);

// n = 0 or n >= window_frames takes window_frames - 1; n above current_frame becomes
// current_frame - 1, and 1 if that is 0.
void GetRealtimeStats(DecoderHandle* h, RealtimeStats* stats, uint32_t n);

// The player's playback summary text: every line of the summary, filled from `s`, with the
// display's description and video mode on the last two lines.
std::string PlaybackSummaryText(const PlaybackSummary& s, const char* blitting_style, uint32_t screen_width,
                                uint32_t screen_height, uint32_t screen_bits);

// ---------------------------------------------------------------------------------------
// Changed-area rectangles.

constexpr uint32_t RECTS_NONE = 0x04000000u;      // ask for no rectangles
constexpr uint32_t RECTS_BOUNDING = 0x08000000u;  // one bounding rectangle only

// Up to 8 rectangles (h->rects) that cover every area the decodes since the last performed
// blit changed, in display pixels, ordered by top then left. Returns their count: 0 for
// RECTS_NONE, and after a skipped blit unless OPEN_NEVER_SKIP is in `flags` or the open flags.
int GetChangedRects(DecoderHandle* h, uint32_t flags);

// ---------------------------------------------------------------------------------------
// Seeking.

// Key-frame search from 1-based `frame`: flags bits 0-6 the direction (0 backwards, where
// frame 1 counts as a key frame; 1 forwards; 2 nearest, backwards first); bit 7 (0x80)
// skips `frame` itself. Returns the key frame found or 0.
uint32_t FindKeyFrame(const DecoderHandle* h, uint32_t frame, uint32_t flags);

constexpr uint32_t GOTO_EXACT = 1;        // start decoding at the frame itself, no key-frame search
constexpr uint32_t GOTO_NO_PREROLL = 2;   // no second of sound before the target

// Makes `frame` (clamped to 1..frame_count) the current frame, loaded and ready for
// DecodeFrame, with every frame it depends on decoded. With sound, the second before it is
// decoded too (audio only before the key frame). The changed map accumulates over the
// frames decoded, so the next blit covers them all.
void GotoFrame(DecoderHandle* h, uint32_t frame, uint32_t flags);

// Turns video decoding on or off (DecodeFrame then decodes sound only); returns the
// previous state.
int SetVideoOn(DecoderHandle* h, int on);

}  // namespace vell
