// The sound input reader's own record and its table of source kinds.
//
// Each kind of source (WAV and raw files, Vell movies, lists) is one SoundSourceKind: a try
// function that recognises and opens the source, and the operations the reader runs on it.
// SFileOpen walks the kinds in table order and takes the first that opens; the common code
// (sfile.cpp) then applies the time range, converts samples and rates, and delivers.
#pragma once

#include <cstdint>

#include "kepfile.h"
#include "kepsound.h"

namespace vell {

struct DecoderHandle;
struct TrackAudio;
struct SoundList;
struct SFileReader;

// What the caller asked SFileOpen for.
struct SoundRequest {
  const char* path;
  uint32_t rate, bits, channels;
  int32_t start, end;
  uint32_t track;
  uint32_t raw_format;
  uint64_t raw_offset;
  KEPStatusCallback callback;
};

enum SourceTry { SOURCE_NOT_MINE = 0, SOURCE_OPENED = 1, SOURCE_FAILED = 2 };

// One kind of sound source.
struct SoundSourceKind {
  // Extension appended to a name that has none, or null to take the name as given.
  const char* extension;
  // Recognises and opens `name` for the reader: on SOURCE_OPENED the source format
  // (source_rate, source_bits, source_channels), total_bytes, chunk_size, type_name, kind,
  // the frame rate and the operations below are set. SOURCE_FAILED stops the search (the
  // kind reported its own error); SOURCE_NOT_MINE lets the next kind try.
  SourceTry (*try_open)(SFileReader* r, const SoundRequest& req, const char* name);
  // Reads up to `want` source bytes into `dst` (a source that decodes frames may deliver a
  // whole frame of up to chunk_size bytes instead); returns the bytes, 0 at the end.
  // Whole-range skips of decoders happen above this (skip_left).
  uint32_t (*fill)(SFileReader* r, uint8_t* dst, uint32_t want);
  // Moves the source back to the start of its data (before the start skip).
  bool (*rewind)(SFileReader* r);
  // Releases what try_open acquired.
  void (*close)(SFileReader* r);
  // Skips `bytes` at the start of the range inside the source itself (files move their data
  // start); null: the skipped bytes are decoded and dropped.
  void (*seek_start)(SFileReader* r, uint64_t bytes);
};

// The reader: the public record first, then the state of every kind.
struct SFileReader {
  SFILE pub;
  const SoundSourceKind* source;
  KEPStatusCallback callback;

  // Chunk buffer of source bytes.
  uint32_t chunk_size;
  uint8_t* chunk;
  uint32_t chunk_pos, chunk_end;
  uint64_t skip_total, skip_left;  // source bytes dropped at the start (decoders)
  uint64_t range_total;            // total_bytes after trimming, for SFileReset

  // Conversion state.
  uint64_t source_frames;          // source sample frames read since the range start
  uint64_t output_frames;          // sample frames delivered
  int32_t pending[2];              // upsampling: the next source frame to output
  uint64_t pending_position;       // its output frame number
  int32_t accumulator[2], step[2]; // upsampling: fixed point, 1/1024
  uint8_t started, have_pending;

  // WAV and raw files.
  KEPFILE* file;
  uint64_t data_start;

  // Vell movies (also inside a program file).
  DecoderHandle* movie;
  TrackAudio* track;
  uint32_t track_index;
  int program_fd;                  // the program file an embedded movie is read from, or -1
  uint32_t movie_frame;            // the next frame whose sound is read (1-based)

  // AVI and QuickTime movies: the layer's stream or sound reader, and for AVI the first
  // sample of the range and the next sample to read.
  void* container;
  uint64_t container_start, container_pos;

  // Lists.
  SoundList* list;
};

// Source kinds in the order SFileOpen tries them.
extern const SoundSourceKind kListSource;
extern const SoundSourceKind kRawSource;
extern const SoundSourceKind kWaveSource;
extern const SoundSourceKind kVellSource;
extern const SoundSourceKind kProgramSource;
extern const SoundSourceKind kAviSource;
extern const SoundSourceKind kQuickTimeSource;

// Shared by the kinds.
void SoundMessage(const SFileReader* r, const char* text, int32_t kind);
// Sets the source format fields and source_sample_bytes.
void SetSourceFormat(SFileReader* r, uint32_t rate, uint32_t bits, uint32_t channels);
// Sample frames a reader delivers from `source_frames` frames at source_rate when converting
// to output_rate (the rate conversion's exact count).
uint64_t ConvertedFrames(uint64_t source_frames, uint32_t source_rate, uint32_t output_rate);
// Frame rate used for frame numbers of sources without pictures.
constexpr uint32_t kSoundOnlyFrameRate = 15;
// Chunk size of files (WAV, raw).
constexpr uint32_t kFileChunkSize = 16384;

// Applies start/end (milliseconds or -frame numbers) to a reader whose total_bytes and source
// format are set: the start is skipped (seek_start or skip_left) and total_bytes trimmed.
void ApplyTimeRange(SFileReader* r, int32_t start, int32_t end);

// Lists (list_source.cpp): the reader record of a list delivers what its entries deliver.
uint32_t ListGet(SFileReader* r, uint8_t* dst, uint32_t bytes);
void ListReset(SFileReader* r);

}  // namespace vell
