// Our reader of QuickTime and ISO base media files: the box structure, the tracks and their
// sample tables, and where each sample lies in the file. The QTFile and QTSFile functions
// (qt_file.cpp) and the inspector build on it.
//
// Every table a file declares is bounded by the bytes that hold it, counts derived from
// tables are bounded by what the file can hold, and every sample position is checked
// against the file before it is read.
#pragma once

#include <cstdint>

#include "kepfile.h"
#include "mediautil/kep_array.h"

namespace vell {

constexpr uint32_t kQtMaxTracks = 64;
constexpr uint32_t kQtHandlerVideo = 'v' << 24 | 'i' << 16 | 'd' << 8 | 'e';
constexpr uint32_t kQtHandlerSound = 's' << 24 | 'o' << 16 | 'u' << 8 | 'n';

// A box type as it is stored (big-endian: 'moov' = 0x6D6F6F76).
constexpr uint32_t QtType(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}
// Writes a box type as text; `out` holds 5 bytes.
const char* QtTypeText(uint32_t type, char* out);

struct QtSampleToChunk {
  uint32_t first_chunk;  // 1-based
  uint32_t samples_per_chunk;
};

struct QtTimeRun {
  uint32_t first_sample;  // of the run
  uint32_t count;
  uint32_t delta;         // media time units per sample
  uint64_t start_time;    // media time of the run's first sample
};

// Sound samples as PCM.
enum QtPcmOrder { QT_PCM_NONE = 0, QT_PCM_BIG, QT_PCM_LITTLE };

struct QtTrack {
  uint32_t id = 0;
  uint32_t handler = 0;        // kQtHandlerVideo, kQtHandlerSound, ...
  uint32_t time_scale = 0;     // media time units per second
  uint64_t media_duration = 0;
  uint64_t track_duration = 0; // movie time units (tkhd)
  uint32_t display_width = 0, display_height = 0;  // tkhd, whole pixels

  // The first sample description.
  uint32_t codec = 0;          // its format ('jpeg', 'twos', ...)
  uint32_t descriptions = 0;   // entries in stsd
  uint32_t width = 0, height = 0, depth = 0;  // video
  uint32_t sound_version = 0;
  uint32_t channels = 0, sample_bits = 0;     // sound
  uint32_t sample_rate = 0;    // whole Hz
  uint32_t bytes_per_frame = 0;  // PCM: bytes of one sample frame
  QtPcmOrder pcm = QT_PCM_NONE;  // PCM byte order (0: not PCM we read)
  bool pcm_signed = true;
  bool pcm_float = false;

  // Edit list: the track starts at movie time `movie_start` with media time `media_start`.
  uint64_t movie_start = 0;
  uint64_t media_start = 0;
  bool edits_ignored = false;  // an edit list of another kind was ignored

  // Sample tables.
  uint32_t sample_count = 0;
  uint32_t constant_size = 0;          // stsz: all samples this size (0: sizes below)
  KepArray<uint32_t> sizes;            // per sample when not constant
  KepArray<uint64_t> chunk_offsets;
  KepArray<QtSampleToChunk> stsc;
  KepArray<uint32_t> chunk_first;      // first sample of each chunk (derived)
  KepArray<uint64_t> sample_offsets;   // per sample when sizes vary (derived)
  KepArray<QtTimeRun> times;           // stts runs with their start times
  KepArray<uint32_t> sync;             // stss: 1-based key samples (empty: every sample)
  bool has_sync_table = false;
};

}  // namespace vell

// A parsed movie. It lives outside the namespace because the public records of kepqt.h
// refer to it by this name.
struct QtMovie {
  KEPFILE* file = nullptr;
  uint64_t file_size = 0;
  uint32_t brand = 0;          // ftyp major brand, 0 when there is none
  uint32_t time_scale = 0;
  uint64_t duration = 0;
  uint64_t moov_offset = 0, moov_size = 0;
  uint32_t track_count = 0;
  vell::QtTrack* tracks[vell::kQtMaxTracks] = {};
};

namespace vell {

// Opens and parses a movie. Null on failure with the reason in `error` (`error_size`
// bytes): not a movie, no movie box, fragmented, damaged tables, out of memory.
QtMovie* QtMovieOpen(const char* path, char* error, size_t error_size);
void QtMovieClose(QtMovie* movie);

// The n-th (0-based) track with the handler, or -1.
int32_t QtFindTrack(const QtMovie* movie, uint32_t handler, uint32_t n);

// Where sample `sample` (0-based) lies: file offset and size. False when out of range.
// Sound tracks of PCM give the span of one sample frame.
bool QtSampleSpan(const QtTrack* track, uint32_t sample, uint64_t* offset, uint32_t* size);
// Media time of a sample's start, and the sample whose span holds media time `time`
// (the last when past the end).
uint64_t QtSampleTime(const QtTrack* track, uint32_t sample);
uint32_t QtSampleAt(const QtTrack* track, uint64_t time);
// The first sample of the chunk holding `sample` and the chunk's index; false out of range.
bool QtChunkOf(const QtTrack* track, uint32_t sample, uint32_t* chunk, uint32_t* first);
// Reads `n` bytes at `offset`; false when they are not all in the file.
bool QtRead(QtMovie* movie, uint64_t offset, void* dst, uint32_t n);
// Whether a sample is a key sample.
bool QtIsSync(const QtTrack* track, uint32_t sample);

}  // namespace vell
