// Test fixtures: builds complete Vell file images in memory (header, track table, frame
// index with key bits, frame packets) and writes them to disk.
//
//   vtest::VellFileSpec spec;
//   spec.width = 64; spec.height = 48;
//   spec.tracks.push_back({4096, 22050 | vell::TRACK_DCT | vell::TRACK_16BIT, 0});
//   std::vector<uint8_t> packet;
//   vtest::AppendAudioPacket(packet, 0, {});           // this frame has no sound
//   vtest::AppendPlane(packet, luma_bits, true);        // "VELi": luma_size + luma plane
//   vtest::AppendPlane(packet, cr_bits, false);
//   vtest::AppendPlane(packet, cb_bits, false);
//   spec.frames.push_back({packet, true});
//   std::vector<uint8_t> image = vtest::BuildVell(spec);
//
// The builder lays the file out as the writer does: frames follow the index at
// 44 + 12 * tracks + 4 * (index_capacity + 1), each packet padded with zeros to a multiple
// of 4 bytes; index entries past frame_count + 1 are 0. Header fields are computed from
// the frames unless overridden (for damaged files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/container.h"

namespace vtest {

struct VellTrackInfo {
  uint32_t max_decoded = 0;  // track_max_decoded
  uint32_t format = 0;       // track_format: sample rate | TRACK_* bits
  uint32_t id = 0;           // track_id
};

struct VellFrameSpec {
  std::vector<uint8_t> packet;  // the whole frame packet (audio packets, then video parts)
  bool key = true;
};

struct VellFileSpec {
  uint32_t signature = vell::kSignatureI;
  uint32_t width = 32, height = 32;
  uint32_t rate_numerator = 25, rate_denominator = 1;
  uint32_t video_flags = 0;
  uint32_t index_capacity = 0;  // 0: the number of frames
  std::vector<VellTrackInfo> tracks;
  std::vector<VellFrameSpec> frames;
  // Written instead of the computed values when set.
  std::optional<uint32_t> frame_count, body_size, largest_frame_size;
};

// The complete file image.
std::vector<uint8_t> BuildVell(const VellFileSpec& spec);
// Builds the image and writes it to `path`; returns the image.
std::vector<uint8_t> WriteVell(const std::string& path, const VellFileSpec& spec);

// Packet pieces, appended to `packet`.
void AppendWord(std::vector<uint8_t>& packet, uint32_t value);
// One track's audio packet: packet_size, decoded_bytes, coded bytes (padded to 4). An
// empty `coded` with decoded_bytes 0 gives the single zero word of a silent frame.
void AppendAudioPacket(std::vector<uint8_t>& packet, uint32_t decoded_bytes, const std::vector<uint8_t>& coded);
// A coded plane padded with zeros to a multiple of 4; with `size_field`, preceded by its
// size word (4 + padded length), as the alpha plane and the version-i luma plane are.
void AppendPlane(std::vector<uint8_t>& packet, const std::vector<uint8_t>& coded, bool size_field);

// A packet of `size` bytes (a multiple of 4) whose bytes identify the frame and position,
// for tests that check that the right bytes arrive.
std::vector<uint8_t> PatternPacket(uint32_t frame, uint32_t size);

// Offsets inside a built image: of the frame index, of index entry k, of frame k's packet.
uint64_t IndexOffset(const VellFileSpec& spec);
uint64_t IndexEntryOffset(const VellFileSpec& spec, uint32_t k);
uint64_t FramePacketOffset(const VellFileSpec& spec, uint32_t k);

// Overwrites the 32-bit little-endian word at `offset` of an image.
void PutWord(std::vector<uint8_t>& image, uint64_t offset, uint32_t value);

}  // namespace vtest
