/* FLIC animations (the published FLI and FLC formats) of the Vell toolkit's media library:
 * an 8-bit reader and writer over the buffered file I/O of kepfile.h.
 *
 * The reader decodes frames into a caller buffer of `pitch` x `rows` bytes (width and
 * height rounded up to multiples of 4), loops to the first frame after the last and keeps
 * the current palette. The writer produces FLC files (FLI byte deltas for 320 x 200) and
 * closes them with a looping frame that returns to the first picture.
 *
 * Records are created by KEPFlicOpen / KEPOFlicCreate and freed by the matching close. */
#ifndef KEPFLIC_H
#define KEPFLIC_H

#include <stdint.h>

#include "kepfile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KEPFLIC {
  uint32_t file_size;          /* from the header */
  int32_t pitch;               /* width rounded up to a multiple of 4 */
  int32_t rows;                /* height rounded up to a multiple of 4 */
  uint32_t frames;             /* frames in the animation (the looping frame not counted) */
  int32_t speed;               /* negative frame time in 10-microsecond units */
  int32_t width, height;
  KEPFILE* file;               /* 64000-byte buffered stream */
  uint32_t frames_read;        /* 0 = before the first frame */
  uint32_t last_frame_bytes;   /* chunk bytes of the last frame read */
  uint32_t first_frame_offset;
  uint8_t palette[768];        /* R, G, B */
  uint8_t* data;               /* the current frame's chunk bytes */
  uint32_t data_capacity;
} KEPFLIC;

/* Opens an animation; a path without extension gets ".flc", and ".fli" when that does not
 * open. Null when no name opens, the header is short, the type is neither FLI (0xAF11) nor
 * FLC (0xAF12), or the size is 0. */
KEPFLIC* KEPFlicOpen(const char* path);
/* Decodes the next frame into frame (pitch x rows bytes). 0 failure (no file), 1 frame
 * decoded, 2 frame decoded and the palette changed. After the last frame the animation
 * starts again at the first, with the buffer cleared. A frame whose data is cut short
 * leaves the buffer unchanged. */
int32_t KEPFlicGetNext(KEPFLIC* flic, uint8_t* frame);
/* Decodes up to frame number n (1-based, clamped to 1..frames), from the start when the
 * reader is already at or past it. As KEPFlicGetNext; 2 if any palette changed on the way. */
int32_t KEPFlicGoto(KEPFLIC* flic, uint32_t n, uint8_t* frame);
uint8_t* KEPFlicGetPalette(KEPFLIC* flic);
/* The file's name (as KEPFileGetName). */
char* KEPFlicGetName(KEPFLIC* flic, char* dst);
void KEPFlicClose(KEPFLIC* flic);

typedef struct KEPOFLIC {
  KEPFILE* file;               /* 64000-byte buffered stream */
  int32_t width, height;
  uint32_t frames_written;
  uint8_t* previous;           /* the last frame */
  uint8_t* first;              /* a copy of the first frame */
  uint8_t* work;               /* encoding buffer */
  uint32_t work_capacity;
  uint32_t second_frame_offset;
  uint8_t palette[768];        /* the last palette written */
  int32_t error;               /* set when the stream reports a write error */
} KEPOFLIC;

/* Creates an FLC file (".flc" appended when the path has no extension). speed: negative =
 * frame time in 10-microsecond units, else milliseconds. Null for an odd width, a size
 * outside 1..65535 or a file that cannot be created. */
KEPOFLIC* KEPOFlicCreate(const char* path, int32_t width, int32_t height, int32_t speed);
/* Writes one frame of width x height 8-bit pixels with an optional 768-byte palette
 * (R, G, B; null for none). Returns 1, or 0 once a write error occurred. */
int32_t KEPOFlicPutNext(KEPOFLIC* flic, const uint8_t* pixels, const uint8_t* palette);
/* Writes the looping frame, completes the header, closes the file and frees the writer.
 * Returns the file size, or 0 when any write failed (a full disk): the file is incomplete. */
uint32_t KEPOFlicClose(KEPOFLIC* flic);

#ifdef __cplusplus
}
#endif

#endif
