// Block decoding and plane reconstruction: the video part of a frame packet into planes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/bitstream.h"
#include "decoder/open_flags.h"
#include "decoder/tables.h"

namespace vell {

// Everything one frame's video decode needs. The caller owns every buffer.
struct VideoFrameContext {
  // The frame packet. The first `track_count` audio packets are skipped to find the video
  // part; pass track_count 0 when `packet` already points at the video part.
  const uint8_t* packet;
  size_t packet_size;
  uint32_t track_count;

  uint32_t coded_width, coded_height;  // header width and height
  uint32_t luma_pitch, luma_rows;      // twice the chroma width and height (ComputeGeometry)

  // Plane sets: luma (luma_pitch x luma_rows), then two chroma planes (luma_pitch / 2 x
  // luma_rows / 2) in stream order. dest and ref may be the same buffer.
  uint8_t* dest_planes;
  const uint8_t* ref_planes;
  // Alpha planes of the luma geometry; used only with VIDEO_ALPHA and OPEN_ALPHA.
  uint8_t* dest_alpha;
  const uint8_t* ref_alpha;

  // One byte per 16x16 macroblock, map_stride bytes per macroblock row, luma_rows / 16
  // rows; the decoder sets bytes to 1 and never clears them. map_stride 0 means
  // luma_pitch / 16.
  uint8_t* changed_map;
  uint32_t map_stride;

  // The nine bundle buffers, each of at least BundleBufferSize(i, luma_pitch) bytes.
  uint8_t* bundle_buffers[kBundleCount];

  uint32_t open_flags;        // DECODE_OLD_BITSTREAM, OPEN_GRAYSCALE, OPEN_ALPHA, OPEN_NO_MMX
  uint32_t file_video_flags;  // header video_flags (VIDEO_ALPHA, VIDEO_GRAYSCALE)
};

// Result bits of DecodeFrameVideo.
constexpr uint32_t VIDEO_DECODE_DAMAGED = 1;  // the data broke the syntax; output is bounded
constexpr uint32_t VIDEO_DECODE_BAD_ARGS = 2;  // inconsistent geometry or buffers; nothing done

// Decodes the frame's alpha (when present and wanted), luma and (unless grayscale) chroma
// planes in stream order. Returns 0 for a well-formed frame, else VIDEO_DECODE_* bits.
// Any input is safe: nothing is read outside the packet or written outside the planes.
// Bounds on malformed data (none of them changes the output of a well-formed stream):
// - bits past the end of a plane's data read as zero; size fields and audio packets that
//   run past the packet are clamped to it;
// - bundle counts above the buffer capacity are cut to it; block-type repeats stop at the
//   chunk end; a bundle that has run dry gives 0;
// - motion offsets are clamped so the reference block lies inside the reference buffer;
// - runs stop at position 63; scaled blocks are clipped to the plane buffer; invalid
//   sub-block types leave their area unchanged; invalid block types act as skip.
uint32_t DecodeFrameVideo(const VideoFrameContext& ctx);

// One plane to decode.
struct PlaneTarget {
  uint8_t* dest;
  const uint8_t* ref;
  uint32_t width, height;  // decoded size, multiples of 8
  uint32_t pitch, rows;    // buffer geometry: pitch >= width, rows >= height
  int kind;                // 1 luma or alpha (a macroblock is 2x2 blocks), 2 chroma
  uint8_t* map;
  uint32_t map_stride, map_cols, map_rows;
};

// Decodes one plane from `size` bytes at `stream` (a 32-bit word boundary of the packet).
// Returns the byte offset from `stream` where the next plane starts: the first word
// boundary after the last bit that the plane consumed. *damaged is set when the data
// broke the syntax.
size_t DecodePlane(const PlaneTarget& plane, const uint8_t* stream, size_t size,
                   uint8_t* const bundle_buffers[kBundleCount],
                   const uint32_t capacities[kBundleCount], uint32_t open_flags, bool* damaged);

// Offset of the video part in a frame packet, after `track_count` audio packets; returns
// false when the audio packets run past the end.
bool SkipAudioPackets(const uint8_t* packet, size_t size, uint32_t track_count, size_t* offset);

}  // namespace vell
