// The AVI layer of the media utility library: RIFF AVI files read and written by our own
// code, with the operations the graphics reader, the sound reader and the output writer
// call, named after them (AVIFileOpen, AVIStreamRead, AVIStreamGetFrame, ...).
//
// Reading: AVI 1.0 with an idx1 index, OpenDML files (indx/ix## indices, AVIX RIFF chunks
// past 1 GB) and files without a usable index (the movi lists are scanned). Video frames
// decode from uncompressed bitmaps (1, 4, 8 bits with palette and palette changes; 16 bits
// 5-5-5 or with bit fields; 24; 32; bottom-up and top-down), the YUV FourCCs I420/IYUV,
// YV12, YUY2 and UYVY, and Motion-JPEG (MJPG). Sound is read as stored; PCM in
// WAVE_FORMAT_EXTENSIBLE with the PCM subtype is presented as a plain PCM format record.
//
// Writing: AVI 1.0 with an idx1 index; when the file would pass 1 GB it continues in AVIX
// RIFF chunks with OpenDML indices, so large outputs stay readable. A compressing stream
// made by AVIMakeCompressedStream takes uncompressed bitmaps and writes them uncompressed
// or as Motion-JPEG; the choice is a setting (AVISaveOptions), never a dialog.
//
// Reading a video stream:
//   KEPAVIInit();
//   AVISTREAM* s = AVIStreamOpenFromFile("in.avi", kStreamVideo, 0);
//   AVISTREAMINFO info;  AVIStreamInfo(s, &info);            // rate / scale, start, length
//   AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr);
//   for (int32_t n = info.start; n < info.start + int32_t(info.length); ++n) {
//     const uint8_t* dib = AVIStreamGetFrame(g, n);           // BitmapHeader, palette, rows
//     if (!dib) fprintf(stderr, "%s\n", AVIGetError());       // that frame only is bad
//   }
//   AVIStreamGetFrameClose(g);  AVIStreamRelease(s);
//
// Reading sound: AVIStreamOpenFromFile(path, kStreamAudio, n), AVIStreamReadFormat for the
// PCM record, then AVIStreamRead(s, start + k, count, buffer, size, &bytes, &samples).
//
// Writing:
//   AVIFILE* f = AVIFileOpen("out.avi", AVI_OPEN_CREATE);
//   AVISTREAM* v = AVIFileCreateStream(f, &video_info);       // type kStreamVideo, rate, scale
//   AVICOMPRESSOPTIONS o;  AVISaveOptions(&o, "MJPG:90");     // or "DIB", or null: profile
//   AVISTREAM* c = AVIMakeCompressedStream(v, &o);
//   AVIStreamSetFormat(c, 0, &bitmap_info, bitmap_info_size); // the uncompressed input
//   AVIStreamWrite(c, n, 1, bits, bits_size, AVI_KEYFRAME, nullptr, nullptr);  // per frame
//   AVIStreamRelease(c);  AVIStreamRelease(v);  AVIFileRelease(f);   // the file is complete
//
// Records are created by their open or create call and freed by their release or close
// call. Streams hold a reference to their file; the file is finished and closed when its
// last reference goes. Failure is a null or zero result; AVIGetError then says why. None of
// these functions throws, and damaged files fail the call that meets the damage (a bad
// frame fails that frame only). One thread per file.
#pragma once

#include <cstdint>

#include "kepavi.h"
#include "mediautil/kep_array.h"

namespace vell {

struct AVIFILE;
struct AVISTREAM;
struct AVIGETFRAME;

// Stream types.
constexpr uint32_t kStreamVideo = FourCC("vids");
constexpr uint32_t kStreamAudio = FourCC("auds");

// The 40-byte bitmap header of video formats and of the frame getter's pictures, as it is
// stored (little-endian).
struct BitmapHeader {
  uint32_t header_size;
  int32_t width;
  int32_t height;  // positive: rows stored bottom-up; negative: top-down
  uint16_t planes;
  uint16_t bit_count;
  uint32_t compression;  // kBitmapRgb, kBitmapBitfields or a FourCC
  uint32_t image_size;
  int32_t x_pels_per_meter;
  int32_t y_pels_per_meter;
  uint32_t colors_used;
  uint32_t colors_important;
};
static_assert(sizeof(BitmapHeader) == 40);
constexpr uint32_t kBitmapRgb = 0;
constexpr uint32_t kBitmapBitfields = 3;

// The sound format record as it is stored (18 bytes; 16 in the oldest files).
#pragma pack(push, 2)
struct WaveFormat {
  uint16_t format_tag;  // kWavePcm, kWaveExtensible, ...
  uint16_t channels;
  uint32_t samples_per_sec;
  uint32_t avg_bytes_per_sec;
  uint16_t block_align;
  uint16_t bits_per_sample;
  uint16_t extra_size;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormat) == 18);
constexpr uint16_t kWavePcm = 1;
constexpr uint16_t kWaveExtensible = 0xFFFE;

// What a stream header says (the strh chunk), with length and suggested buffer size taken
// from what the file's index actually holds.
struct AVISTREAMINFO {
  uint32_t type;     // kStreamVideo, kStreamAudio, ...
  uint32_t handler;  // codec FourCC of the stream header
  uint32_t flags;
  uint32_t caps;
  uint16_t priority;
  uint16_t language;
  uint32_t scale;  // samples per second = rate / scale (both non-zero)
  uint32_t rate;
  uint32_t start;   // number of the first sample
  uint32_t length;  // samples in the stream
  uint32_t initial_frames;
  uint32_t suggested_buffer_size;  // bytes that hold the largest chunk
  uint32_t quality;
  uint32_t sample_size;  // bytes per sample; 0 = one chunk per sample (video)
  int32_t frame_left, frame_top, frame_right, frame_bottom;
  uint32_t edit_count;
  uint32_t format_change_count;  // palette changes in the stream
  char name[64];
};

// What the main header says (avih), with the stream count found.
struct AVIFILEINFO {
  uint32_t max_bytes_per_sec;
  uint32_t flags;
  uint32_t caps;
  uint32_t streams;
  uint32_t suggested_buffer_size;
  uint32_t width;
  uint32_t height;
  uint32_t scale;   // the main header's frame time: rate / scale frames per second
  uint32_t rate;
  uint32_t length;  // frames (the OpenDML total when there is one)
  uint32_t edit_count;
  char file_type[64];
};

// How the index of a file being read was obtained (for the inspectors).
enum AviIndexKind { AVI_INDEX_NONE = 0, AVI_INDEX_IDX1 = 1, AVI_INDEX_OPENDML = 2, AVI_INDEX_SCANNED = 3 };

// The codec choice of a written video stream.
struct AVICOMPRESSOPTIONS {
  uint32_t type;     // kStreamVideo
  uint32_t handler;  // kCodecUncompressed or kCodecMjpeg
  uint32_t quality;  // 0..10000 (Motion-JPEG: quality / 100 is the JPEG quality 1..100)
};
constexpr uint32_t kCodecUncompressed = FourCC("DIB ");
constexpr uint32_t kCodecMjpeg = FourCC("MJPG");

// Profile key (section "Kestrune") holding the default codec setting of AVISaveOptions.
constexpr const char kAviCodecKey[] = "AVICodec";

// Open modes of AVIFileOpen.
constexpr uint32_t AVI_OPEN_READ = 0;
constexpr uint32_t AVI_OPEN_CREATE = 1;  // creates or truncates the file for writing

// Flag of written and indexed samples.
constexpr uint32_t AVI_KEYFRAME = 0x10;

// Text of the last failure on this thread ("" when none yet).
const char* AVIGetError();

// Opens a file for reading (its headers and index are read at once) or creates one.
AVIFILE* AVIFileOpen(const char* path, uint32_t mode);
// Fills `info`; 1, or 0 for a null file.
int32_t AVIFileInfo(AVIFILE* file, AVIFILEINFO* info);
// The `number`-th stream (from 0) of `type` (0 = of any type), with a new reference, or
// null when there is none.
AVISTREAM* AVIFileGetStream(AVIFILE* file, uint32_t type, int32_t number);
// AVIFileOpen and AVIFileGetStream in one; the stream holds the only reference to the file.
AVISTREAM* AVIStreamOpenFromFile(const char* path, uint32_t type, int32_t number);
// How the index of a file opened for reading was obtained.
AviIndexKind AVIFileIndexKind(AVIFILE* file);

// Stream information; 1, or 0 for a null stream.
int32_t AVIStreamInfo(AVISTREAM* stream, AVISTREAMINFO* info);
// First sample number and sample count; -1 for a null stream.
int32_t AVIStreamStart(AVISTREAM* stream);
int32_t AVIStreamLength(AVISTREAM* stream);
// The stream's format record at sample `pos` (a bitmap header with the palette in force
// there, or a sound format record). With a null `format` stores the size needed in *size
// and returns 1; otherwise copies up to *size bytes and stores the size copied. 0 on
// failure.
int32_t AVIStreamReadFormat(AVISTREAM* stream, int32_t pos, void* format, int32_t* size);
// Reads `samples` samples from sample `start` (a stream without a fixed sample size reads
// one chunk). With a null buffer only the sizes are reported. `bytes` and `samples_read`
// may be null. 1 on success; 0 when the position is outside the stream, the buffer is too
// small for one sample, or the data cannot be read.
int32_t AVIStreamRead(AVISTREAM* stream, int32_t start, int32_t samples, void* buffer, int32_t buffer_size,
                      int32_t* bytes, int32_t* samples_read);

// A frame getter for a video stream: pictures are packed bitmaps (BitmapHeader, a palette
// of 256 B, G, R, 0 entries for 8 bits, rows bottom-up padded to 4 bytes). `wanted` may ask
// for 24 or 32 bits (bit_count; the other fields are ignored); null gives 8 bits for
// palette sources, 32 for 32-bit sources and 24 for the rest. Null when the stream is not
// video, its format is damaged or its codec is not one we decode (the text names it).
AVIGETFRAME* AVIStreamGetFrameOpen(AVISTREAM* stream, const BitmapHeader* wanted);
// The picture of frame `pos` (a frame stored as an empty chunk repeats the frame before
// it), owned by the getter and valid until its next call; null when the frame cannot be
// read or decoded.
const uint8_t* AVIStreamGetFrame(AVIGETFRAME* getter, int32_t pos);
void AVIStreamGetFrameClose(AVIGETFRAME* getter);

// Adds a stream to a file being written: type, handler, scale, rate, initial frames, quality,
// frame rectangle, sample size (0 for video) and name are taken from `info`.
AVISTREAM* AVIFileCreateStream(AVIFILE* file, const AVISTREAMINFO* info);
// Sets the format of a written stream. At sample 0 (or before any sample is written) it is
// the stream's format; later, for 8-bit video, a format whose palette differs writes a
// palette change in front of the next frame. 1 or 0.
int32_t AVIStreamSetFormat(AVISTREAM* stream, int32_t pos, const void* format, int32_t size);
// Appends samples at `start` (-1 or the stream's length; a video position further on
// fills the gap with empty frames). Video writes one frame per call, sound any whole number
// of samples. `flags` AVI_KEYFRAME marks key frames. 1 or 0.
int32_t AVIStreamWrite(AVISTREAM* stream, int32_t start, int32_t samples, const void* buffer, int32_t size,
                       uint32_t flags, int32_t* samples_written, int32_t* bytes_written);

// Fills `options` from `setting`, or when it is null or empty from the profile key
// kAviCodecKey, else uncompressed: "DIB" (or "none", "uncompressed") writes frames as they
// come; "MJPG" or "MJPG:Q" writes Motion-JPEG at JPEG quality Q (1..100, default 90).
// 1, or 0 with a text for a setting it does not know.
int32_t AVISaveOptions(AVICOMPRESSOPTIONS* options, const char* setting);
// A stream that takes uncompressed frames (its format: a bitmap header of 8 bits with
// palette, 24 or 32 bits) and writes them to `plain` as `options` say. Holds a reference
// to `plain`.
AVISTREAM* AVIMakeCompressedStream(AVISTREAM* plain, const AVICOMPRESSOPTIONS* options);

// Drops a reference; returns the references left. The last reference of a stream frees it
// and drops its file reference; the last reference of a written file writes its indices
// and headers and closes it. AVIFileRelease returns -1 when that final write failed.
int32_t AVIStreamRelease(AVISTREAM* stream);
int32_t AVIFileRelease(AVIFILE* file);

// The name of a video compression code the frame getter decodes ("Motion-JPEG"), or null.
const char* AVIVideoCodecName(uint32_t compression);

// Whether a stream being read holds PCM that the file stored as WAVE_FORMAT_EXTENSIBLE
// (for the inspectors).
bool AVIStreamIsExtensiblePcm(AVISTREAM* stream);

// For tests: the RIFF size at which the writer starts a new AVIX RIFF chunk (default 1 GB).
void AVISetRiffLimit(uint64_t bytes);

}  // namespace vell
