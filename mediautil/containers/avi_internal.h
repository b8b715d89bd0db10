// Records of the AVI layer shared by its files: avi_file.cpp (opening, references,
// information), avi_read.cpp (headers, indices, sample reads), avi_frame.cpp (the frame
// getter), avi_write.cpp (the writer) and avi_compress.cpp (the compressing stream).
#pragma once

#include <cstdint>

#include "kepfile.h"
#include "mediautil/containers/avi.h"

namespace vell {

// Limits of what a file may declare before it counts as damaged.
constexpr uint32_t kAviMaxStreams = 100;          // two-digit chunk numbers
constexpr uint32_t kAviMaxFormat = 1u << 20;      // bytes of one strf chunk
constexpr uint32_t kAviMaxPictureSide = 16384;
constexpr uint64_t kAviMaxPicturePixels = 8192ull * 8192ull;

// Chunk flags of the indices.
constexpr uint32_t kAviIndexList = 0x01;    // idx1: the entry is a LIST
constexpr uint32_t kAviIndexNoTime = 0x100; // idx1: the chunk takes no time (palette change)

// One data chunk of a stream: where its data starts and how long it is.
struct AviChunk {
  uint64_t offset;
  uint32_t size;
  uint32_t flags;  // AVI_KEYFRAME
};

// A palette change (xxpc chunk) that takes effect from frame `frame` (0-based) on.
struct AviPaletteChange {
  uint64_t offset;
  uint32_t size;
  uint32_t frame;
};

// One entry of a written OpenDML super index: a standard index chunk of one RIFF.
struct AviSuperEntry {
  uint64_t offset;    // of the ix## chunk header
  uint32_t size;      // of the whole ix## chunk
  uint32_t duration;  // samples it covers
};

struct AviCompressor;  // avi_compress.cpp

enum AviStreamKind { AVI_STREAM_READ, AVI_STREAM_WRITE, AVI_STREAM_COMPRESS };

// A stream. Streams of a file live in the file's table until the file goes; `refs`
// counts the caller's references, each of which also holds one reference to the file. A
// compressing stream is its own record and holds a reference to its target.
struct AVISTREAM {
  AviStreamKind kind = AVI_STREAM_READ;
  int32_t refs = 0;
  AVIFILE* file = nullptr;
  uint32_t number = 0;  // position in the file's table, the chunk number "##"
  AVISTREAMINFO info{};
  uint8_t* format = nullptr;  // kepmalloc; the strf chunk as stored
  uint32_t format_size = 0;

  // Reading.
  KepArray<AviChunk> chunks;            // data chunks in stream order
  KepArray<uint64_t> chunk_first;       // fixed sample size: first sample of each chunk
  KepArray<AviPaletteChange> palette_changes;
  uint32_t sample_size = 0;             // 0: one chunk per sample
  uint64_t sample_count = 0;
  uint64_t super_index_offset = 0;      // data of the indx chunk, when there is one
  uint32_t super_index_size = 0;
  bool has_super_index = false;
  bool extensible_pcm = false;

  // Writing.
  uint64_t written_samples = 0;         // samples in the whole file
  uint32_t written_chunks = 0;          // chunks in the whole file
  uint32_t largest_chunk = 0;
  uint64_t riff_start_samples = 0;      // samples before the current RIFF
  uint64_t written_bytes = 0;
  bool format_locked = false;           // a sample was written: later formats are changes
  uint8_t* palette_now = nullptr;       // kepmalloc: 8-bit video, the palette last written
  KepArray<AviSuperEntry> super_entries;

  // Compressing.
  AVISTREAM* target = nullptr;
  AviCompressor* compressor = nullptr;
};

struct AviWriter;  // avi_write.cpp

struct AVIFILE {
  int32_t refs = 0;
  bool writing = false;
  KEPFILE* file = nullptr;
  uint64_t file_size = 0;

  // Main header (avih) and the OpenDML frame total (dmlh).
  uint32_t usec_per_frame = 0, max_bytes_per_sec = 0, flags = 0, total_frames = 0;
  uint32_t initial_frames = 0, suggested_buffer_size = 0, width = 0, height = 0;
  uint32_t odml_frames = 0;
  bool has_odml_header = false;
  AviIndexKind index_kind = AVI_INDEX_NONE;
  uint32_t riff_count = 0;

  uint32_t stream_count = 0;
  AVISTREAM* streams[kAviMaxStreams] = {};

  AviWriter* writer = nullptr;
};

// Sets the text AVIGetError returns (printf style) and returns false / null.
bool AviFail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads n bytes at offset of a file being read; false when they are not all there.
bool AviReadAt(AVIFILE* file, uint64_t offset, void* dst, uint32_t n);

// Reads the headers and builds every stream's index (avi_read.cpp).
bool AviParse(AVIFILE* file);

// The bitmap header at the start of a video format record; false when the record is too
// short or its picture size is unusable.
bool AviBitmapFormat(const uint8_t* format, uint32_t size, BitmapHeader* header);

// The 256-entry colour table (B, G, R, 0) of a bitmap format of 8 bits or fewer: its
// colours (at most 256, and no more than the record holds), zeros past them; all zeros
// for other formats.
void AviBitmapPalette(const uint8_t* format, uint32_t size, uint8_t* palette);
// The same for a stream's format.
void AviFormatPalette(const AVISTREAM* stream, uint8_t* palette);
// Brings `palette` to frame `frame` (0-based) by applying the palette changes up to that
// frame. `applied` carries the state between calls: the number of changes already in
// `palette` (0 with the format's table). False when a change cannot be read.
bool AviApplyPaletteChanges(AVISTREAM* stream, uint32_t frame, uint8_t* palette, uint32_t* applied);

// Writing (avi_write.cpp).
bool AviWriterCreate(AVIFILE* file, const char* path);
bool AviWriterFinish(AVIFILE* file);  // indices and headers; closes the file
void AviWriterFree(AVIFILE* file);
int32_t AviWriteSamples(AVISTREAM* stream, int32_t start, int32_t samples, const void* buffer, int32_t size,
                        uint32_t flags, int32_t* samples_written, int32_t* bytes_written);
int32_t AviWriteFormat(AVISTREAM* stream, int32_t pos, const void* format, int32_t size);

// Compressing streams (avi_compress.cpp).
int32_t AviCompressFormat(AVISTREAM* stream, int32_t pos, const void* format, int32_t size);
int32_t AviCompressWrite(AVISTREAM* stream, int32_t start, int32_t samples, const void* buffer, int32_t size,
                         uint32_t flags, int32_t* samples_written, int32_t* bytes_written);
void AviCompressorFree(AviCompressor* compressor);

}  // namespace vell
