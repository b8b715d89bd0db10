/* vellmake: the Vell encoder library.
 *
 * A front-end opens an encoder with VellMake, hands over one 32-bit frame at a time with
 * VellMakePutVideo, may call VellMakeFlush at any time (also from another thread) to make
 * the partly written file readable on disk, and ends with VellMakeClose. Audio is pulled
 * from per-track callbacks while frames are written. The file is written as "<path>.tmp"
 * and takes its final name at close. VellMix rewrites an existing file with new audio
 * tracks, leaving its video as it is. */
#ifndef VELLMAKE_H
#define VELLMAKE_H

#include <stdint.h>

#include "kepmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The encoder record. Callers (and the callbacks, which receive it) may read these first
 * fields directly; everything after them is private to the library. */
typedef struct VELLMAKE {
  uint32_t error;          /* 1 once a frame could not be produced or a write failed */
  uint32_t frames;         /* frame count announced to VellMake */
  uint32_t frames_done;    /* frames written so far */
  uint32_t file_size;      /* size of the output after the last written frame */
  int32_t progress_frame;  /* frame being compressed, or -1 during the stages inside one */
} VELLMAKE;

/* Message and progress callback. kind 1: progress ("Compressing" at the start of each frame,
 * or a stage text); a non-zero result asks to stop after the current frame. kind 2: an error
 * message; the result is ignored. During a failing VellMake the handle is not usable. */
typedef int32_t (*VellMakeCallback)(int32_t kind, VELLMAKE* handle, const char* text);

/* Audio source: fill dest with up to `bytes` bytes of 16-bit signed PCM (interleaved
 * channels), whatever the track's `bits`; returns the bytes delivered. Fewer than asked means
 * the source is done. */
typedef uint32_t (*VellMakeAudioCallback)(VELLMAKE* handle, void* user_data, void* dest,
                                          uint32_t bytes);

/* One audio track, read only during VellMake. quality below 100 selects the DCT coder,
 * 100 or more the real-DFT coder; quality mod 100 is the level (0 = most faithful). */
typedef struct VellMakeTrack {
  uint32_t id;
  uint32_t rate;
  uint32_t bits;      /* 8 or 16: the source's width, recorded for the player (PCM arrives
                         as 16-bit samples either way) */
  uint32_t channels;  /* 1 or 2 */
  uint32_t quality;
  void* user_data;
  VellMakeAudioCallback callback;
} VellMakeTrack;

/* Coding flags of VellMake, read as decimal digits. */
#define VELLMAKE_FLAG_GRAYSCALE 100u /* hundreds digit: no chroma planes */
#define VELLMAKE_FLAG_ALPHA 1000u    /* thousands and above: an alpha plane */

/* Opens an encoder writing `path` (at most 251 characters). pitch is the signed byte
 * distance between rows of the frames; flags mod 100 is the display scaling code (0-6);
 * lookahead is clamped to 2..64. Returns null (after a kind 2 message) on failure. */
VELLMAKE* VellMake(const char* path, int32_t pitch, uint32_t width, uint32_t height,
                   uint32_t frames, uint32_t key_interval, uint32_t flags, uint32_t fps_num,
                   uint32_t fps_den, uint32_t track_count, const VellMakeTrack* tracks,
                   uint32_t lookahead, VellMakeCallback callback);

/* Takes one frame: pixels are little-endian words, blue in bits 0-7, green 8-15, red 16-23,
 * alpha 24-31. target_bytes and max_bytes budget this frame; key non-zero requests a key
 * frame. Ignored for a null handle, after the announced count, after a cancel or an error. */
void VellMakePutVideo(VELLMAKE* handle, uint32_t target_bytes, uint32_t max_bytes, int32_t key,
                      const void* pixels);

/* One frame as planes of 8-bit samples. y and alpha are width x height; cb and cr are
 * (width + 1) / 2 x (height + 1) / 2, each sample standing for a 2x2 square of luma
 * samples (4:2:0). A pitch is the byte distance between rows, at least its plane's width.
 * A grayscale encoder reads only y (and alpha); an encoder without an alpha plane ignores
 * alpha. */
typedef struct VellMakePlanes {
  uint32_t width, height; /* must be the encoder's */
  const uint8_t* y;
  uint32_t y_pitch;
  const uint8_t* cb;
  uint32_t cb_pitch;
  const uint8_t* cr;
  uint32_t cr_pitch;
  const uint8_t* alpha;
  uint32_t alpha_pitch;
} VellMakePlanes;

/* Takes one frame as planes, like VellMakePutVideo but without the conversion from 32-bit
 * pixels: the samples become the encoder's planes as they are. Returns 1 when the frame was
 * taken; 0 when it was ignored as VellMakePutVideo ignores frames, or refused with a kind 2
 * message: planes of another size than the encoder's, a missing plane, or a pitch smaller
 * than its plane's width. A refused frame leaves the encoder as it was. */
int32_t VellMakePutPlanes(VELLMAKE* handle, uint32_t target_bytes, uint32_t max_bytes, int32_t key,
                          const VellMakePlanes* planes);

/* Highest speed level of VellMakeSetSpeed. */
#define VELLMAKE_MAX_SPEED 3u

/* Speed of the encoder's decisions: 0 (the default) tries every choice the format offers;
 * higher levels search less (a smaller, predicted motion search, fewer quantizers and run
 * tolerances, fewer kinds of blocks) for faster encoding at some loss of picture quality at
 * the same data rate. Applies from the next frame coded. Returns 1, or 0 with a kind 2
 * message for a null handle or a level above VELLMAKE_MAX_SPEED. */
int32_t VellMakeSetSpeed(VELLMAKE* handle, uint32_t level);

/* Distortion measures of VellMakeSetTune. */
#define VELLMAKE_TUNE_SAD 0u  /* sums of absolute differences (the default) */
#define VELLMAKE_TUNE_PSNR 1u /* sums of squared differences: decisions for the best PSNR */

/* The measure by which the encoder weighs each block's choices against their cost in bits
 * (the motion search always matches blocks by absolute differences). Applies from the next
 * frame coded. Returns 1, or 0 with a kind 2 message for a null handle or an unknown
 * measure. */
int32_t VellMakeSetTune(VELLMAKE* handle, uint32_t tune);

/* Rewrites the header, track table and index of the partly written file and commits it to
 * disk. 1 when done, 0 when the compressing thread did not let it in within 250 ms. */
int32_t VellMakeFlush(VELLMAKE* handle);

/* Finishes (or, with discard non-zero or after an error, discards) the file and frees the
 * encoder. Returns the final size of the output in bytes (0 for a null handle or a
 * discarded file). */
uint64_t VellMakeClose(VELLMAKE* handle, int32_t discard);

/* Largest number of worker threads per analysis pass. 1..32 replaces the setting, any other
 * value only queries it. Returns the previous setting. */
uint32_t VellMakeSetMaxCPUs(uint32_t count);

/* ---- Audio mixing into an existing file ---- */

/* The handle argument of every callback that VellMix makes (the message callback and the
 * audio callbacks) points at this record; read it through a cast to VellMixProgress*. */
typedef struct VellMixProgress {
  uint32_t frame;     /* 0-based number of the frame being copied (the frames copied before it) */
  uint32_t position;  /* output position at the start of that frame (low 32 bits) */
} VellMixProgress;

/* Rewrites the Vell file whose data begins `offset` bytes into in_path as out_path (written
 * as "<out_path>.tmp", which takes the final name at the end) with a new set of audio tracks;
 * the video and the frame index's key frames stay as they are.
 *
 * Each descriptor whose rate is non-zero takes part, and VellMix sets the rate of every
 * descriptor it uses to 0 (so give a removal descriptor a non-zero rate too). Input tracks
 * keep their table order: a track whose id matches the first such descriptor is re-encoded
 * from that descriptor's callback, or removed when the descriptor has no callback; other
 * tracks are copied byte for byte. Descriptors that matched no track are added after them,
 * in array order, when they have a callback (and write nothing otherwise).
 *
 * fps_num and fps_den, both non-zero, replace the file's frame rate (reduced by their
 * greatest common divisor); new sound is timed by the file's rate after the change. delay
 * puts silence in front of every new track: 0 none, d > 0 (d - 1) frames, -m m milliseconds.
 * Progress goes to the callback as kind 1 with the text "" once per frame (a non-zero result
 * stops the mix after that frame and discards it), failures as kind 2 messages.
 *
 * Returns the new file's size in bytes, or 0 when nothing was written: no descriptors, a
 * failure or a stop, which leave out_path as it was. */
uint64_t VellMix(const char* in_path, const char* out_path, uint64_t offset, uint32_t fps_num,
                 uint32_t fps_den, int32_t delay, uint32_t track_count, VellMakeTrack* tracks,
                 VellMakeCallback callback);

#ifdef __cplusplus
}
#endif

#endif
