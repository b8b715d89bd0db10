/* Sound of the Vell toolkit's media utility library: the sound input reader (SFile), the
 * compressed sound file (CSFile) and the decoder of its packets (CSDecode).
 *
 * The sound input reader opens the sound of a WAV file, a raw PCM file, an AVI or
 * QuickTime/MP4 movie, a Vell movie (also one appended to a program), or a list of such
 * files, trims it to a time range and delivers PCM in the sample rate, width and channel
 * count the caller asks for:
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

/* Reader kinds (SFILE_KIND_CROMBEL is reserved for that format's decoder). */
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
 * sound. track (from 0): Vell file track, AVI audio stream or QuickTime sound track.
 * raw_format: 0 = not raw, else rate x 8 + (1 if stereo) + (2 if 16-bit); raw_offset_low/high:
 * where the raw data starts. Returns null after an error message when the sound cannot be
 * opened. */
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

/* ---- compressed sound file ---- */

/* What the packets of a compressed sound file hold (the decoder must be told). */
#define CSFILE_PACKET_DPCM 0      /* Huffman-coded DPCM */
#define CSFILE_PACKET_STORED 1    /* PCM as it is */
#define CSFILE_PACKET_TRANSFORM 2 /* blocks of the transform audio coder (DCT kind) */

/* The fields of a compressed sound file; its own state follows them in the same block. */
typedef struct CSFILE {
  SFILE* sound;              /* the sound reader */
  void* encoder;             /* the transform encoder, null for DPCM and stored packets */
  uint32_t level;            /* quality mod 100 */
  int32_t store_raw;         /* packets hold PCM without compression */
  uint32_t silence;          /* fill pattern: 0 for 16-bit sound, 0x80808080 for 8-bit */
  uint64_t lead_left, lead_total;      /* bytes of silence before the sound */
  uint64_t length_left, length_total;  /* bytes of sound (after the lead) */
  uint32_t mask;             /* DPCM: the bits of a delta that are kept */
  int32_t tolerance;         /* DPCM: largest error a masked delta may leave */
  int32_t pad, loop;         /* what happens when the source ends early */
  KEPFILE* output;           /* where packets go */
  HUFF* huff[4];             /* first channel low, high byte; second channel low, high byte */
  uint32_t last_decoded;     /* PCM bytes of the last packet */
  uint64_t decoded_total;    /* PCM bytes of all packets */
  uint32_t last_packet;      /* bytes of the last packet */
  uint64_t packets_total;    /* bytes of all packets */
  uint32_t packet_kind;      /* CSFILE_PACKET_* */
} CSFILE;

/* Opens a sound (the arguments after length_ms are SFileOpen's) for compression. quality:
 * a hundreds digit of 1 or more asks for the transform coder (used for 16-bit sound of at
 * least 16000 Hz), the rest (0-99) is the level, 0 the most faithful. pad: when the sound
 * ends before the length, silence fills the rest (else the packets end there). loop: the
 * sound starts over instead. lead_ms of silence come first; length_ms 0 = the whole sound.
 * Bit 2 of a raw format word stores the PCM uncompressed. Null when the sound cannot be
 * opened (after the reader's message). */
CSFILE* CSFileOpen(const char* path, uint32_t quality, int32_t pad, int32_t loop, uint32_t lead_ms, uint32_t length_ms,
                   uint32_t rate, uint32_t bits, uint32_t channels, int32_t start, int32_t end, uint32_t track,
                   uint32_t raw_format, uint64_t raw_offset, KEPStatusCallback callback);
/* Sets the stream the packets go to. */
void CSFileSetOutput(CSFILE* cs, KEPFILE* output);
/* Writes one packet covering `bytes` PCM bytes (whole sample frames; at most the lead and
 * length left unless looping). Transform packets carry the coder's whole blocks, so their
 * PCM count may differ from the request: the packet that ends the sound (or a call with 0
 * bytes, which ends a looping stream) carries what the coder still holds. Returns the
 * packet's size in bytes, 0 when nothing was written (the end). */
uint32_t CSFilePut(CSFILE* cs, uint32_t bytes);
/* Closes the reader and the coders and frees the file; null is ignored. */
void CSFileClose(CSFILE* cs);
/* Fills each non-null pointer from cmdline: quality /L (default 104), pad /P, then the sound
 * reader's values as SFileCommandLine does. */
void CSFileCommandline(char* cmdline, uint32_t* quality, int32_t* pad, uint32_t* rate, uint32_t* bits,
                       uint32_t* channels, int32_t* start, int32_t* end, uint32_t* track, uint32_t* raw_format,
                       uint64_t* raw_offset);

/* ---- compressed sound packets back to PCM ---- */

typedef struct CSDECODER {
  uint32_t kind;             /* CSFILE_PACKET_* */
  uint32_t rate, bits, channels, sample_bytes;
  char error[96];            /* why the last packet was refused */
} CSDECODER;

/* A decoder for packets of the given kind and sound format (bits 8 or 16, channels 1 or 2;
 * transform packets: 16-bit, rate 1 to 65535). Null for other arguments or out of memory. */
CSDECODER* CSDecodeOpen(uint32_t kind, uint32_t rate, uint32_t bits, uint32_t channels);
/* The PCM bytes a packet of `size` bytes says it holds (stored packets: all whole sample
 * frames after the size word, padding included), or -1 when its size word is not `size`. */
int64_t CSDecodePacketBytes(const CSDECODER* d, const void* packet, uint32_t size);
/* Decodes one whole packet (its size word included) into pcm, which holds `capacity` bytes.
 * Packets must come in order: the transform coder's blocks continue across packets. Returns
 * the PCM bytes, or -1 for a damaged packet or one that does not fit, with the reason in
 * d->error. */
int64_t CSDecodePacket(CSDECODER* d, const void* packet, uint32_t size, void* pcm, uint32_t capacity);
/* Frees the decoder; null is ignored. */
void CSDecodeClose(CSDECODER* d);

#ifdef __cplusplus
}
#endif

#endif
