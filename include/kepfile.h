/* Buffered file and bit I/O of the Vell toolkit's libraries.
 *
 * A KEPFILE is one open stream with one buffer that serves both directions, 64-bit
 * positions and a bit-level interface. Bits are read and written least significant bit
 * first; whole bytes and 16/32-bit little-endian words mix freely with bit fields.
 *
 * Streams are created by KEPFileOpen / KEPFileCreate / KEPFileCreateWithRead and owned by
 * the caller until KEPFileClose, which frees the record and its buffer. Every function
 * accepts a null stream or a stream whose handle is invalid and then does nothing
 * (returning 0, or true for KEPFileAtEnd). Streams are not thread-safe.
 *
 * Sharing (advisory locks): while KEPFileCreate has a file open, every other KEPFile open
 * or create of it fails. Only one stream at a time may have a file open for writing
 * (created, or opened with KEPFILE_READWRITE), and no stream gets write access while a
 * KEPFILE_READ stream has the file open; KEPFILE_READ streams may open a file that is
 * being written with KEPFileCreateWithRead or KEPFILE_READWRITE. Programs that do not
 * take these locks are not held back. */
#ifndef KEPFILE_H
#define KEPFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes of KEPFileOpen. */
#define KEPFILE_READ 250
#define KEPFILE_READWRITE 251

/* Size of the stored path, terminator included. Paths of 256 characters or more are
 * refused at open, so that the name always fits the toolkit's 256-byte name buffers. */
#define KEPFILE_NAME_SIZE 256

#define KEPFILE_INVALID_HANDLE (-1)

typedef struct KEPFILE {
  int handle;            /* file descriptor; KEPFILE_INVALID_HANDLE when not open */
  int32_t write_error;   /* set to 1 whenever the system took fewer bytes than handed to it */
  char name[KEPFILE_NAME_SIZE]; /* the path given at open */
  uint8_t* buffer;       /* null until the first read or write needs it */
  uint32_t buffer_size;  /* capacity; 0 = unbuffered */
  uint32_t buffer_end;   /* reading: bytes of the last fill; writing: fill limit */
  uint32_t buffer_pos;   /* reading: next unread byte; writing: bytes held */
  uint64_t file_pos;     /* system offset: reading, past the buffered bytes; writing, of buffer[0] */
  uint64_t known_size;   /* measured file size, all ones until measured */
  int32_t bit_count;     /* reading: bits of bit_byte consumed; writing: bits pending */
  uint32_t bit_byte;     /* the partially used byte (low 8 bits) */
  int32_t writing;       /* 0 = reading state, 1 = writing state */
} KEPFILE;

/* Opens an existing file (mode KEPFILE_READ or KEPFILE_READWRITE) in the reading state.
 * The magnitude of buffer_size is the buffer capacity (0 = unbuffered). Null on a bad
 * argument, a directory, a path too long for `name`, or a failed open. */
KEPFILE* KEPFileOpen(int32_t buffer_size, const char* path, int32_t mode);
/* Creates or truncates a file for reading and writing, in the writing state; no other
 * KEPFile open of the file succeeds while it stays open. Null on failure. */
KEPFILE* KEPFileCreate(int32_t buffer_size, const char* path);
/* As KEPFileCreate, but others may open the file for reading meanwhile. */
KEPFILE* KEPFileCreateWithRead(int32_t buffer_size, const char* path);
/* Pads pending bits with zeros, writes out buffered data, closes and frees the stream. */
void KEPFileClose(KEPFILE* f);

/* bit_count: bits of the current byte consumed (reading) or pending (writing). */
int32_t KEPFileBitPos(KEPFILE* f);
/* The larger of the measured file size and the logical position. */
uint64_t KEPFileSize(KEPFILE* f);
/* Logical position: the offset of the byte that holds the next bit to read or write. */
uint64_t KEPFileGetPos(KEPFILE* f);
/* Moves to a byte position (bit state cleared); returns the position before the move.
 * Moving to the current position does nothing. */
uint64_t KEPFileSetPos(KEPFILE* f, uint64_t pos);
/* 1 when a move to pos would be served from the buffer without a system call. */
int32_t KEPFileIsInBuffer(KEPFILE* f, uint64_t pos);
/* Non-zero when the logical position is at or past the measured size. */
int32_t KEPFileAtEnd(KEPFILE* f);
/* Drops to a byte boundary: pending write bits are padded with zeros and written; the
 * rest of a partly read byte is skipped. */
void KEPFileByteAlign(KEPFILE* f);
/* Byte-aligns, then moves forward to the next multiple of alignment, extending the file
 * with zero bytes when the target lies beyond its end. Alignments 0 and 1 only byte-align. */
void KEPFileAlign(KEPFILE* f, uint32_t alignment);
/* Writes out pending data; a non-zero commit also asks the system to commit the file to disk. */
void KEPFileFlush(KEPFILE* f, int32_t commit);

/* Reads up to count bytes at the byte level, ignoring the bit state; a short count means
 * end of file (or a read error). */
uint32_t KEPFileGetNB(KEPFILE* f, void* dst, uint32_t count);
/* Reads up to count bytes shifted through the bit state. */
uint32_t KEPFileGet(KEPFILE* f, void* dst, uint32_t count);
/* Next byte / little-endian word; missing bytes at end of file read as 0. */
uint32_t KEPFileGet8(KEPFILE* f);
uint32_t KEPFileGet16(KEPFILE* f);
uint32_t KEPFileGet32(KEPFILE* f);
/* Next field of bits (count 1..32, taken as ((count-1) mod 32)+1; 0 reads nothing and
 * returns 0). Bits past the end of the file read as 0. */
uint32_t KEPFileGetBits(KEPFILE* f, uint32_t count);

/* Writes count bytes at the byte level, ignoring the bit state; returns the bytes taken. */
uint32_t KEPFilePutNB(KEPFILE* f, const void* src, uint32_t count);
/* Writes count bytes shifted through the bit state; returns the bytes taken. */
uint32_t KEPFilePut(KEPFILE* f, const void* src, uint32_t count);
/* Writes a byte / little-endian word; returns the value. */
uint32_t KEPFilePut8(KEPFILE* f, uint32_t value);
uint32_t KEPFilePut16(KEPFILE* f, uint32_t value);
uint32_t KEPFilePut32(KEPFILE* f, uint32_t value);
/* Writes the low count bits of value (count as for KEPFileGetBits). */
void KEPFilePutBits(KEPFILE* f, uint32_t value, uint32_t count);

/* The stored path (also copied to dst, which must hold KEPFILE_NAME_SIZE bytes, when dst
 * is not null); null for a closed stream. */
char* KEPFileGetName(KEPFILE* f, char* dst);
/* Reads one line into dst (size bytes, at least 1): stops after a line feed, at the end of
 * the file or when size-1 bytes are stored; trailing CR/LF are removed. A longer line
 * continues in the next call. Returns dst (null for a closed stream). End of file is
 * found with KEPFileAtEnd. */
char* KEPFileGetLine(KEPFILE* f, char* dst, uint32_t size);
/* Upper 32 bits of the last-write time as a 64-bit count of 100-ns units since 1601. */
uint32_t KEPFileGetTime(KEPFILE* f);
/* Writes out pending data, then sets the last-access and last-write times to
 * (value << 32) 100-ns units since 1601 (Linux keeps no settable creation time). */
void KEPFileSetTime(KEPFILE* f, uint32_t value);

/* Deletes a file: 0 deleted, 1 not found, 2 other failure. */
int32_t KEPFileErase(const char* path);
/* Moves existing_path to new_path (never replacing an existing file): 0 moved,
 * 1 existing_path not found, 2 other failure. */
int32_t KEPFileRename(const char* new_path, const char* existing_path);

/* Size of the named file measured through this layer; 0 when it cannot be opened. */
uint64_t kepfilesize(const char* path);

#ifdef __cplusplus
}
#endif

#endif
