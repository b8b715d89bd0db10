/* The QuickTime layer of the media utility library (libkeputil): pictures and sound of
 * QuickTime and ISO base media movies (.mov, .mp4), read by the library's own code.
 *
 * Pictures: QTFileOpen takes the movie's first video track; each QTFileGet draws the next
 * frame into `pixels` (32-bit B, G, R, A, top row first, `pitch` bytes per row). Decoded
 * codecs: uncompressed 'raw ' (16, 24 and 32 bits), '2vuy' and 'yuvs' (YUV 4:2:2), 'jpeg'
 * and 'png '. Sound: QTSFileOpen takes a sound track; QTSFileGet delivers its PCM as WAV
 * files hold it (8-bit unsigned, 16-bit signed little-endian, channels interleaved) from
 * 'twos', 'sowt', 'raw ', 'NONE', 'in24' and 'lpcm' tracks of 8, 16 or 24 bits (24 bits
 * are reduced to 16).
 *
 *   QTFILE* q = QTFileOpen("in.mov", 0, 0);
 *   if (!q) fprintf(stderr, "%s\n", QTFileGetError());
 *   for (uint32_t n = 0; n < q->frames; ++n) QTFileGet(q);   // q->pixels holds frame n + 1
 *   QTFileClose(q);
 *
 *   QTSFILE* s = QTSFileOpen("in.mov", 1);
 *   while ((got = QTSFileGet(s, buffer, sizeof buffer)) > 0) ...
 *   QTSFileClose(s);
 *
 * Edit lists are followed where they only move the start of a track (an empty edit in
 * front, or media skipped at the start); other edit lists are ignored and the media plays
 * from its start. Fragmented movies (moof boxes) and compressed movie headers are refused.
 * A movie whose codec is not decoded fails to open, and QTFileGetError names the codec.
 *
 * Records are created by their open call and freed by their close call; the fields above
 * the line in each record are for the caller to read. One thread per record. Damaged files
 * fail the call that meets the damage: a frame that cannot be read or decoded leaves the
 * previous picture in `pixels`, and sound that cannot be read is delivered as silence. */
#ifndef KEPQT_H
#define KEPQT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QTFILE {
  int32_t width, height;  /* the movie box: the video track's display size */
  int32_t pitch;          /* bytes per row of pixels */
  int32_t bits;           /* always 32 */
  uint32_t frames;        /* samples of the video track */
  uint32_t rate_num, rate_den; /* frames per second = rate_num / rate_den (reduced) */
  uint32_t frame_bytes;   /* data of the movie for the span of the last frame drawn */
  int32_t has_sound;      /* the movie has a sound track */
  uint8_t palette[256 * 4]; /* unused: every frame is delivered in 32 bits */
  uint8_t* pixels;        /* height rows of pitch bytes, top row first */
  /* ---- the reader's own state ---- */
  struct QtMovie* movie;
  uint32_t track;         /* index of the video track in the movie */
  uint32_t time_scale;    /* the video media's time units per second */
  uint64_t duration;      /* the video track's span in those units */
  uint64_t current_time;  /* time of the last frame drawn, in those units */
  uint32_t next_frame;    /* 0-based number of the frame the next QTFileGet draws */
  int64_t drawn_sample;   /* sample in pixels (-1: none) */
} QTFILE;

typedef struct QTSFILE {
  uint32_t rate;          /* whole Hz */
  uint32_t bits;          /* 8 or 16 */
  uint32_t channels;
  uint64_t total_bytes;   /* PCM bytes QTSFileGet delivers from the start */
  uint64_t frame_time_units; /* video frames x movie time scale (0 without video) */
  uint64_t duration;      /* the movie's duration in movie time units */
  /* ---- the reader's own state ---- */
  struct QtMovie* movie;
  uint32_t track;         /* index of the sound track in the movie */
  uint32_t time_scale;    /* the movie's time units per second */
  uint32_t sample_bytes;  /* bytes per delivered sample frame */
  uint64_t position;      /* sample frames delivered since the start (silence in front included) */
  uint64_t total_frames;  /* sample frames from the start to the end */
} QTSFILE;

/* Opens the first video track of a movie. rate_num / rate_den are not used (every movie we
 * read has a video media track). Null on failure; QTFileGetError says why. */
QTFILE* QTFileOpen(const char* path, uint32_t rate_num, uint32_t rate_den);
/* Draws the next frame into pixels and advances; 0, or -1 when the frame could not be read
 * or decoded (pixels keep the previous picture and QTFileGetError says why). */
int32_t QTFileGet(QTFILE* reader);
/* Makes frame `frame` (1-based; 0 is taken as 1) the next one QTFileGet draws. */
void QTFileGoto(QTFILE* reader, uint32_t frame);
void QTFileClose(QTFILE* reader);

/* Opens sound track `track` (1-based; 0 is taken as 1). Null on failure. */
QTSFILE* QTSFileOpen(const char* path, uint32_t track);
/* Delivers up to `count` bytes (whole sample frames) of PCM; returns the bytes delivered,
 * 0 at the end. */
uint32_t QTSFileGet(QTSFILE* reader, void* destination, uint32_t count);
/* Moves to `milliseconds` from the start of the movie. */
void QTSFileGoto(QTSFILE* reader, uint32_t milliseconds);
void QTSFileClose(QTSFILE* reader);

/* Returns the layer to its first state; the next open starts it again. */
void KEPQTShutdown(void);

/* Text of the last failure of an open or a frame on this thread ("" when none yet). */
const char* QTFileGetError(void);

#ifdef __cplusplus
}
#endif

#endif
