/* Sound of the Vell toolkit's media utility library: the sound input reader (SFile), the
 * compressed sound file (CSFile) and the decoder of its packets (CSDecode).
 *
 * The sound input reader opens the sound of a WAV file, a raw PCM file, a Vell movie (also
 * one appended to a program), or a list of such files, trims it to a time range and delivers
 * PCM in the sample rate, width and channel count the caller asks for:
 *
 *   SFILE* s = SFileOpen("talk.wav", 22050, 16, 1, 0, 0, 0, 0, 0, 0, callback);
 *   uint8_t buf[4096];
 *   uint32_t n;
 *   while ((n = SFileGet(s, buf, sizeof buf)) != 0) ...   // 16-bit mono at 22050 Hz
 *   SFileClose(s);
 *
 * The compressed sound file turns a reader's output into packets written to a stream, one
 * packet per CSFilePut, compressed with the transform audio coder or with Huffman-coded
 * DPCM (or stored as PCM); CSDecode turns the packets back into PCM.
 *
 * Messages go to the caller's callback with a kind: 0 status line, 1 status line that
 * starts a new series, 2 error, 4 warning. Records are created by their open function and
 * freed by their close function; nothing here is thread-safe. */
#ifndef KEPSOUND_H
#define KEPSOUND_H

#include <stdint.h>

#include "kepfile.h"
#include "kephuff.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KEP_STATUS_CALLBACK_DEFINED
#define KEP_STATUS_CALLBACK_DEFINED
/* Status callback of the media utility library: a text and its kind (0 status, 1 status
 * starting a new series, 2 error, 3 declined overwrite, 4 warning). */
typedef int32_t (*KEPStatusCallback)(const char* text, int32_t kind);
#endif

/* ---- sound input reader ---- */

/* Reader kinds (SFILE_KIND_CROMBEL, _AVI and _QUICKTIME are reserved for their layers). */
#define SFILE_KIND_WAVE 1  /* WAV or raw PCM */
#define SFILE_KIND_CROMBEL 2
#define SFILE_KIND_AVI 3
#define SFILE_KIND_LIST 4
#define SFILE_KIND_QUICKTIME 5
#define SFILE_KIND_VELL 6

/* The fields a caller reads; the reader's own state follows them in the same block. */
typedef struct SFILE {
  char file_name[KEPFILE_NAME_SIZE]; /* the name actually opened */
  char type_name[32];        /* "Wave", "List", ...; empty for Vell and raw sources */
  int32_t done;              /* no more data */
  uint32_t rate, bits, channels, sample_bytes;  /* delivered format */
  uint32_t source_rate, source_bits, source_channels, source_sample_bytes;
  uint64_t total_bytes;      /* source bytes in the selected range */
  uint64_t remaining_bytes;  /* source bytes not yet consumed */
  uint32_t kind;             /* SFILE_KIND_* */
  uint32_t frame_rate_num;   /* the picture rate that frame numbers in start/end use */
  uint32_t frame_rate_den;   /* (15/1 for sources without pictures) */
} SFILE;

/* Opens a sound. rate 0 = the source's; bits 8 or 16, else the source's; channels 1 or 2,
 * else the source's. start and end: milliseconds when 0 or positive; -n is picture frame n
 * (start: from the beginning of frame n; end: through the end of frame n); both 0 = the whole
 * sound. track: Vell file track index. raw_format: 0 = not raw, else rate x 8 + (1 if stereo)
 * + (2 if 16-bit); raw_offset_low/high: where the raw data starts. Returns null after an
 * error message when the sound cannot be opened. */
SFILE* SFileOpen(const char* path, uint32_t rate, uint32_t bits, uint32_t channels, int32_t start,
                 int32_t end, uint32_t track, uint32_t raw_format, uint32_t raw_offset_low,
                 uint32_t raw_offset_high, KEPStatusCallback callback);
/* Delivers up to `bytes` bytes (rounded down to whole sample frames) of PCM: 16-bit signed
 * or 8-bit unsigned samples, channels interleaved. Returns the bytes delivered, 0 at the end. */
uint32_t SFileGet(SFILE* s, void* destination, uint32_t bytes);
/* Rewinds to the start of the selected range. */
void SFileReset(SFILE* s);
/* Releases the reader and everything it holds; null is ignored. */
void SFileClose(SFILE* s);
/* Fills each non-null pointer from the switches of cmdline (removing them): rate /R,
 * bits /B, channels /C, start /S, end /E, track /T, raw format /Y with rate /D, raw offset
 * /K. All default to 0. The raw format word is (Y - 1) + D x 8 when Y is 1 to 5 (D defaults
 * to 11025), and only then is K read; otherwise the word is Y and the offset 0. */
void SFileCommandLine(char* cmdline, uint32_t* rate, uint32_t* bits, uint32_t* channels, int32_t* start,
                      int32_t* end, uint32_t* track, uint32_t* raw_format, uint64_t* raw_offset);

#ifdef __cplusplus
}
#endif

#endif
