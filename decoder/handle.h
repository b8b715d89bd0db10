// The decoder handle: one open Vell file, every buffer the decoder needs, and the packet
// of the current frame.
//
// Typical use (the player's per-frame order):
//   DecoderHandle* h = DecoderOpenFile("movie.vel", 0);
//   if (!h) fprintf(stderr, "%s\n", GetDecoderError());
//   for (;;) {
//     ... DecodeFrame(h), CopyFrame(...), GetChangedRects(...) ...
//     if (h->current_frame == h->frame_count) break;
//     NextFrame(h);
//   }
//   DecoderClose(h);
//
// After a successful open, frame 1's packet is loaded: `frame_data` points at it and
// `frame_size` says how many bytes it has. Callers may read `width`, `height`,
// `frame_count` and `current_frame` directly; the other fields are for the decoder's own
// parts (frame decoding, timing, seeking, rectangles) and the tools.
//
// What the frame decoder works with: `frame_data`/`frame_size` (the packet: audio packets of
// every file track, then the video parts), `yuv_planes[plane_set]` (current picture; the
// other set receives the next one: both point to the same block when every frame is a key
// frame), `alpha_planes`, `changed_map`, `bundle_buffers` (sizes: BundleBufferSize) and the
// DECODE_* bits of `open_flags`. DecodeFrame, the timing operations, seeking and the
// changed-area rectangles live beside this file and build on these fields.
//
// Sound: the wanted track ids (PresetTracks, else id 0) are opened on the selected sound
// driver (playback/sound_driver.h) at open; `open_tracks[0..open_track_count)` are the file
// tracks that play and `track_states` their streams. Without a selected driver the handle
// plays silently. Frame decoding, pacing, rectangles and seeking: decoder/playback.h.
//
// Ownership: the handle and all its buffers are one block freed by DecoderClose. A memory
// image given with OPEN_MEMORY stays the caller's; it must outlive the handle.
// Threads: every operation here runs on one thread (the caller's); a background reading
// thread may fill the read-ahead ring meanwhile (see playback/read_buffer.h), and the sound
// service thread drains the sound rings under the handle's sound lock (`sound_task`).
// `current_frame` is read by the sound thread: the handle writes it with AtomicSet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/open_flags.h"
#include "decoder/tables.h"
#include "foundation/container.h"
#include "playback/read_buffer.h"
#include "playback/service_thread.h"
#include "playback/sound_stream.h"

namespace vell {

// ---------------------------------------------------------------------------------------
// Open flags (`DecoderOpen`) and the effective flags word (`DecoderHandle::open_flags`):
// decoder/open_flags.h.

// Source of an OPEN_MEMORY open: a complete Vell file image of `size` bytes. The image is
// used in place (it must stay valid and unchanged until DecoderClose) and never freed.
struct DecoderMemoryImage {
  const void* data;
  size_t size;
};

// Limits beyond which a header is refused as damaged rather than allocated for.
constexpr uint32_t kMaxPictureSide = 16384;                // coded width or height
constexpr uint64_t kMaxPicturePixels = 8192ull * 8192ull;  // coded width x height
constexpr uint32_t kMaxWindowFrames = 10000;               // file rate rounded, frames/second

// Error texts of DecoderOpen (GetDecoderError).
extern const char kErrorOpening[];       // "Error opening file."
extern const char kErrorNotVell[];       // "Not a Vell file."
extern const char kErrorNoFrames[];      // "The file doesn't contain any compressed frames yet."
extern const char kErrorOutOfMemory[];   // "Out of memory."
extern const char kErrorReading[];       // "Error reading file."
extern const char kErrorFrameRate[];     // the header's frame rate cannot be played
extern const char kErrorPictureSize[];   // the header's picture size is 0 or too large
extern const char kErrorTables[];        // track table / frame index do not fit in the file
extern const char kErrorIndex[];         // frame index entries out of order or out of the file
extern const char kErrorLargestFrame[];  // largest_frame_size smaller than a frame or the file
extern const char kErrorBodySize[];      // body_size says the file is longer than it is
extern const char kErrorNoReader[];      // OPEN_PRESET_READER without a preset constructor

// One changed-area rectangle.
struct ChangedRect {
  int32_t left, top, width, height;
};

// The nine bundle buffers (BundleIndex, BUNDLE_COUNT) and their sizes (BundleBufferSize):
// decoder/tables.h.

// Statistics windows (snapshots per frame, newest first).
enum WindowIndex {
  WINDOW_TIME = 0,
  WINDOW_AUDIO_MS,
  WINDOW_VIDEO_MS,
  WINDOW_BLIT_MS,
  WINDOW_FRAME_READ_MS,
  WINDOW_IDLE_FOREGROUND_MS,
  WINDOW_IDLE_BACKGROUND_MS,
  WINDOW_COUNT
};

// At most this many wanted track ids (PresetTracks).
constexpr uint32_t kMaxWantedTracks = 8;

struct DecoderHandle {
  uint32_t width, height;        // display size (coded size with the scale code applied)
  uint32_t frame_count;          // frames in the file
  uint32_t current_frame;        // 1-based frame whose packet is loaded
  uint32_t previous_frame;       // current_frame before the last load; after decoding, the frame decoded
  uint32_t rate_numerator;       // playback rate; numerator 0 = as fast as possible
  uint32_t rate_denominator;
  uint32_t read_error;           // the reader failed; no more frames are loaded or decoded
  uint32_t open_flags;           // effective flags
  uint32_t file_video_flags;     // header video_flags
  uint32_t body_size;            // header body_size
  ChangedRect rects[8];          // changed areas of the current frame
  int32_t rect_count;            // -1: not yet computed
  uint32_t plane_set;            // 0 or 1: the set that holds the current frame
  uint8_t* yuv_planes[2];        // luma, then the two chroma planes (stream order), one block
  uint8_t* alpha_planes[2];      // null unless OPEN_ALPHA survived
  uint32_t luma_pitch, luma_rows;
  uint32_t chroma_width, chroma_height;
  uint8_t* changed_map;          // one byte per 16x16 area; zero byte at map_count, 16 spare
  uint32_t map_stride, map_count;
  uint32_t largest_frame_size, index_capacity, track_count;
  uint32_t peak_window_bytes;    // most bytes in any window_frames consecutive frames
  uint32_t peak_window_frame;    // 0-based first frame of that window
  uint32_t paused;
  const uint8_t* frame_data;     // the current frame's packet
  uint32_t frame_size;           // its size in bytes (fewer than the index says after a read
                                 // error); never read past it
  const uint8_t* preload_data;   // the file from the first frame on when in memory, else null
  const uint32_t* frame_index;   // index_capacity + 1 entries (little-endian values)
  ReadBuffer reader;             // the file reader (zero for a memory image)
  uint8_t* read_buffer;          // the read-ahead ring, or null
  uint32_t read_buffer_size;
  uint32_t coded_width, coded_height;
  uint32_t* open_tracks;         // file track indices of the playing tracks
  const uint32_t* track_max_decoded;
  const uint32_t* track_format;
  const uint32_t* track_id;
  uint32_t frames_decoded;

  // Timing (frame pacing and statistics).
  uint32_t first_frame_time;
  uint32_t frame_start_time;
  uint32_t blit_start_time;      // 0 when not timing a blit
  uint32_t schedule_start;       // 0 when the schedule has not started
  uint32_t schedule_frame;
  uint32_t late_threshold;       // two frame periods in ms
  uint32_t slow_start;           // 0 when not measuring
  uint32_t slowest_ms, slowest_frame;
  uint32_t second_slowest_ms, second_slowest_frame;

  uint32_t sound_playing;
  uint32_t video_on;             // 1 after open
  uint64_t total_memory;         // bytes allocated for this handle
  uint32_t video_ms, audio_ms, blit_ms, open_ms;
  uint32_t file_rate_numerator, file_rate_denominator;
  uint32_t window_frames;        // file rate rounded to whole frames per second, at least 1
  uint32_t* windows[WINDOW_COUNT];  // window_frames entries each
  uint32_t last_copy_flags;
  uint32_t last_decoded_frame;
  uint32_t open_track_count;
  uint32_t sound_skips;
  SoundStream* track_states;     // one per wanted track id (at least one)
  uint32_t blit_skipped, skipped_blits, skip_run;
  uint8_t* bundle_buffers[BUNDLE_COUNT];
  uint32_t late_offset, late_step;

  // Registrations with the reading and sound service threads; each task's lock is the
  // reader lock / sound lock of this handle.
  ServiceTask read_task;
  ServiceTask sound_task;

  // Bookkeeping of this implementation.
  uint8_t* plane_block;          // the block that holds the plane sets and the packet buffer
  uint8_t* frame_buffer;         // the packet buffer when streaming
  uint32_t read_task_registered;
  uint32_t sound_task_registered;
  uint32_t wanted_track_count;   // ids of the wanted list at open (the size of open_tracks)
};

// ---------------------------------------------------------------------------------------
// Presets for the next open (each applies only when its flag is given; every open
// consumes the rate, buffer size and read speed presets).

void PresetFrameRate(uint32_t numerator, uint32_t denominator);  // denominator 0: as fast as possible
void PresetReadBufferSize(uint32_t bytes);
void PresetReadSpeed(uint32_t bytes_per_second);
// Up to 8 track ids to play with OPEN_PRESET_TRACKS (the next open then reverts to id 0).
void PresetTracks(uint32_t count, const uint32_t* ids);
// The host's reader constructor for opens with OPEN_PRESET_READER. Stays until replaced
// (null removes it).
void PresetReader(ReaderConstructor constructor);

// ---------------------------------------------------------------------------------------
// Handle operations.

// Opens a Vell file. `source` is, by flag:
//   none of the below: a file name (const char*);
//   OPEN_FILE_HANDLE: a pointer to an int holding an open, seekable descriptor; the Vell
//     data starts at its current position; it is not closed;
//   OPEN_MEMORY: a pointer to a DecoderMemoryImage;
//   OPEN_PRESET_READER: whatever the preset constructor takes (it is handed `source`).
// Returns the handle with frame 1 loaded, or null with the reason in GetDecoderError.
DecoderHandle* DecoderOpen(const void* source, uint32_t flags);

inline DecoderHandle* DecoderOpenFile(const char* name, uint32_t flags) {
  return DecoderOpen(name, flags & ~(OPEN_FILE_HANDLE | OPEN_MEMORY));
}
inline DecoderHandle* DecoderOpenFd(int fd, uint32_t flags) {
  return DecoderOpen(&fd, (flags | OPEN_FILE_HANDLE) & ~OPEN_MEMORY);
}
inline DecoderHandle* DecoderOpenMemory(const void* data, size_t size, uint32_t flags) {
  DecoderMemoryImage image{data, size};
  return DecoderOpen(&image, (flags | OPEN_MEMORY) & ~OPEN_FILE_HANDLE);
}

// Frees everything the handle owns (null is ignored).
void DecoderClose(DecoderHandle* h);

// Loads the packet of 1-based frame n (0 counts as 1) into frame_data / frame_size and
// makes it the current frame. Returns 1, or 0 for a frame beyond frame_count (nothing
// changes). After a read error the handle's read_error is set, and later loads deliver an
// empty packet without touching the file.
int LoadFrame(DecoderHandle* h, uint32_t n);

// Loads the next frame's packet; after the last frame, frame 1. First restarts the sound
// when a track ran dry (a sound skip).
void NextFrame(DecoderHandle* h);

// Closes the blit timer (adding its time to blit_ms) and, unless `blit_only`, the
// slowest-frame measurement.
void CloseTimers(DecoderHandle* h, bool blit_only);

// The text of the last open failure ("" when the last open succeeded), and a way to store
// another text in the same process-wide buffer.
const char* GetDecoderError();
void SetDecoderError(const char* text);

// Size and key flag of 0-based frame k from the index.
inline uint32_t FrameOffset(const DecoderHandle* h, uint32_t k) { return EntryOffset(h->frame_index[k]); }
inline uint32_t FramePacketSize(const DecoderHandle* h, uint32_t k) {
  return EntryOffset(h->frame_index[k + 1]) - EntryOffset(h->frame_index[k]);
}
inline bool FrameIsKey(const DecoderHandle* h, uint32_t k) { return EntryIsKey(h->frame_index[k]); }

}  // namespace vell
