// The Vell container: header, audio track table, frame index and frame packet layout.
// This is the one definition that every reader and writer of .vel files follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vell {

// Signatures, read as one little-endian 32-bit word.
// Bytes 'V' 0x56, 'E' 0x45, 'L' 0x4C, then the version letter.
constexpr uint32_t kSignatureF = 0x664C4556u;  // "VELf"
constexpr uint32_t kSignatureG = 0x674C4556u;  // "VELg"
constexpr uint32_t kSignatureH = 0x684C4556u;  // "VELh"
constexpr uint32_t kSignatureI = 0x694C4556u;  // "VELi"

constexpr uint32_t kHeaderSize = 44;

// video_flags bits.
constexpr uint32_t VIDEO_ALPHA = 0x00100000u;
constexpr uint32_t VIDEO_GRAYSCALE = 0x00020000u;
constexpr uint32_t VIDEO_SCALE_CODE = 0x70000000u;
constexpr int VIDEO_SCALE_SHIFT = 28;

// track_format bits; the low 16 bits hold the sample rate in Hz.
constexpr uint32_t TRACK_RATE_MASK = 0x0000FFFFu;
constexpr uint32_t TRACK_DCT = 0x10000000u;
constexpr uint32_t TRACK_STEREO = 0x20000000u;
constexpr uint32_t TRACK_16BIT = 0x40000000u;
constexpr uint32_t TRACK_DFT = 0x80000000u;

// Display scaling codes.
enum ScaleCode : uint32_t {
  SCALE_NONE = 0,
  SCALE_DOUBLE_HEIGHT = 1,
  SCALE_INTERLACE_HEIGHT = 2,
  SCALE_DOUBLE_WIDTH = 3,
  SCALE_DOUBLE_BOTH = 4,
  SCALE_DOUBLE_WIDTH_INTERLACE = 5,
  SCALE_INTERLACE_1X = 6,
  SCALE_FORCE_NONE = 7,  // open flags only
};

// The 44-byte file header, field for field.
struct VellHeader {
  uint32_t signature;
  uint32_t body_size;
  uint32_t frame_count;
  uint32_t largest_frame_size;
  uint32_t index_capacity;
  uint32_t width;
  uint32_t height;
  uint32_t rate_numerator;
  uint32_t rate_denominator;
  uint32_t video_flags;
  uint32_t track_count;
};
static_assert(sizeof(VellHeader) == kHeaderSize);

inline uint32_t ReadLE32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline void WriteLE32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}

// Header from / to its 44 little-endian bytes.
inline VellHeader ParseHeader(const uint8_t* bytes) {
  VellHeader h;
  uint32_t* f = &h.signature;
  for (uint32_t i = 0; i < kHeaderSize / 4; ++i) f[i] = ReadLE32(bytes + 4 * i);
  return h;
}

inline void SerializeHeader(const VellHeader& h, uint8_t* bytes) {
  const uint32_t* f = &h.signature;
  for (uint32_t i = 0; i < kHeaderSize / 4; ++i) WriteLE32(bytes + 4 * i, f[i]);
}

inline bool IsVellSignature(uint32_t s) {
  return s == kSignatureF || s == kSignatureG || s == kSignatureH || s == kSignatureI;
}

inline char VersionLetter(uint32_t signature) { return char(signature >> 24); }

// Offsets of the tables that follow the header.
inline uint64_t TrackMaxDecodedOffset(uint32_t) { return kHeaderSize; }
inline uint64_t TrackFormatOffset(uint32_t track_count) { return kHeaderSize + 4ull * track_count; }
inline uint64_t TrackIdOffset(uint32_t track_count) { return kHeaderSize + 8ull * track_count; }
inline uint64_t FrameIndexOffset(uint32_t track_count) { return kHeaderSize + 12ull * track_count; }
// Offset of the first frame packet of a file with this table layout.
inline uint64_t FirstFrameOffset(uint32_t track_count, uint32_t index_capacity) {
  return FrameIndexOffset(track_count) + 4ull * (uint64_t(index_capacity) + 1);
}

// Frame index entries: bit 0 is the key-frame flag, the rest the packet offset.
inline uint32_t EntryOffset(uint32_t entry) { return entry & ~1u; }
inline bool EntryIsKey(uint32_t entry) { return entry & 1u; }

// Transform kind of a track: decodable when DCT or DFT is set; DCT exactly when
// TRACK_DCT is set and TRACK_DFT is clear.
inline bool TrackDecodable(uint32_t format) { return format & (TRACK_DCT | TRACK_DFT); }
inline bool TrackIsDct(uint32_t format) { return (format & TRACK_DCT) && !(format & TRACK_DFT); }
inline uint32_t TrackRate(uint32_t format) { return format & TRACK_RATE_MASK; }
inline uint32_t TrackChannels(uint32_t format) { return (format & TRACK_STEREO) ? 2 : 1; }

// Plane geometry derived from the coded picture size.
struct PlaneGeometry {
  uint32_t chroma_width;   // half the width rounded up, then up to a multiple of 8
  uint32_t chroma_height;  // likewise for the height
  uint32_t luma_pitch;     // twice the chroma width (a multiple of 16)
  uint32_t luma_rows;      // twice the chroma height
  uint32_t luma_width8;    // width rounded up to a multiple of 8: the decoded luma columns
  uint32_t luma_height8;   // height rounded up to a multiple of 8: the decoded luma rows
  uint32_t mb_cols;        // 16x16 macroblocks per row
  uint32_t mb_rows;        // 16x16 macroblocks per column
};

inline PlaneGeometry ComputeGeometry(uint32_t width, uint32_t height) {
  PlaneGeometry g;
  g.chroma_width = ((width + 1) / 2 + 7) & ~7u;
  g.chroma_height = ((height + 1) / 2 + 7) & ~7u;
  g.luma_pitch = 2 * g.chroma_width;
  g.luma_rows = 2 * g.chroma_height;
  g.luma_width8 = (width + 7) & ~7u;
  g.luma_height8 = (height + 7) & ~7u;
  g.mb_cols = g.chroma_width / 8;
  g.mb_rows = g.chroma_height / 8;
  return g;
}

// Display size for a scaling code: width doubled for 3, 4, 5; height for 1, 2, 4, 5.
inline void ApplyScaleCode(uint32_t code, uint32_t* width, uint32_t* height) {
  if (code == SCALE_DOUBLE_WIDTH || code == SCALE_DOUBLE_BOTH || code == SCALE_DOUBLE_WIDTH_INTERLACE)
    *width *= 2;
  if (code == SCALE_DOUBLE_HEIGHT || code == SCALE_INTERLACE_HEIGHT || code == SCALE_DOUBLE_BOTH ||
      code == SCALE_DOUBLE_WIDTH_INTERLACE)
    *height *= 2;
}

}  // namespace vell
