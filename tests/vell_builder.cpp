/*
 * Builds Vell file images for tests. BuildVell first reserves a zero-filled region up to the first
 * frame offset. It then appends each frame packet padded to 4 bytes, recording an index entry per
 * frame that holds the packet offset with bit 0 as the key flag. Finally it writes the header, the
 * three per-track word tables and the index into the reserved region. The packet helpers compose
 * frame packets from little-endian words. The offset helpers repeat the same layout arithmetic so
 * tests can patch a built image with PutWord, which holds only while the spec used to build it is
 * unchanged.
 */
#include "tests/vell_builder.h"

#include "tests/testutil.h"

namespace vtest {
namespace {

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
uint32_t Padded(size_t n) { return uint32_t((n + 3) & ~size_t(3)); }

// A zero capacity means one index slot per frame.
uint32_t Capacity(const VellFileSpec& spec) {
  return spec.index_capacity ? spec.index_capacity : uint32_t(spec.frames.size());
}

}  // namespace

void AppendWord(std::vector<uint8_t>& packet, uint32_t value) {
  uint8_t b[4];
  vell::WriteLE32(b, value);
  packet.insert(packet.end(), b, b + 4);
}

void AppendAudioPacket(std::vector<uint8_t>& packet, uint32_t decoded_bytes, const std::vector<uint8_t>& coded) {
  if (coded.empty() && decoded_bytes == 0) {
    AppendWord(packet, 0);
    return;
  }
  // The size word counts the decoded_bytes word plus the padded coded bytes, for example 6 coded
  // bytes give 4 + 8 = 12.
  AppendWord(packet, 4 + Padded(coded.size()));
  AppendWord(packet, decoded_bytes);
  packet.insert(packet.end(), coded.begin(), coded.end());
  packet.resize(packet.size() + (Padded(coded.size()) - coded.size()), 0);
}

void AppendPlane(std::vector<uint8_t>& packet, const std::vector<uint8_t>& coded, bool size_field) {
  if (size_field) AppendWord(packet, 4 + Padded(coded.size()));
  packet.insert(packet.end(), coded.begin(), coded.end());
  packet.resize(packet.size() + (Padded(coded.size()) - coded.size()), 0);
}

std::vector<uint8_t> PatternPacket(uint32_t frame, uint32_t size) {
  std::vector<uint8_t> p(size);
  // Mixing the frame number with the position makes a misplaced or misordered byte show up as a
  // mismatch.
  for (uint32_t i = 0; i < size; ++i) p[i] = uint8_t((frame * 131 + i * 7 + (i >> 8)) & 0xFF);
  return p;
}

uint64_t IndexOffset(const VellFileSpec& spec) { return vell::FrameIndexOffset(uint32_t(spec.tracks.size())); }

uint64_t IndexEntryOffset(const VellFileSpec& spec, uint32_t k) { return IndexOffset(spec) + 4ull * k; }

// Sums the padded sizes of the earlier packets exactly as BuildVell appends them.
uint64_t FramePacketOffset(const VellFileSpec& spec, uint32_t k) {
  uint64_t off = vell::FirstFrameOffset(uint32_t(spec.tracks.size()), Capacity(spec));
  for (uint32_t i = 0; i < k; ++i) off += Padded(spec.frames[i].packet.size());
  return off;
}

void PutWord(std::vector<uint8_t>& image, uint64_t offset, uint32_t value) {
  vell::WriteLE32(image.data() + offset, value);
}

std::vector<uint8_t> BuildVell(const VellFileSpec& spec) {
  uint32_t n_tracks = uint32_t(spec.tracks.size());
  uint32_t n_frames = uint32_t(spec.frames.size());
  uint32_t capacity = Capacity(spec);
  uint64_t first = vell::FirstFrameOffset(n_tracks, capacity);
  // Header and table fields that are not set later read as 0.
  std::vector<uint8_t> image(first, 0);

  uint32_t largest = 0;
  std::vector<uint32_t> entries(uint64_t(capacity) + 1, 0);
  for (uint32_t k = 0; k < n_frames; ++k) {
    const VellFrameSpec& f = spec.frames[k];
    // The first frame offset and every padded packet are multiples of 4, so bit 0 of an offset is
    // free for the key flag.
    entries[k] = uint32_t(image.size()) | (f.key ? 1u : 0u);
    image.insert(image.end(), f.packet.begin(), f.packet.end());
    image.resize(image.size() + (Padded(f.packet.size()) - f.packet.size()), 0);
    if (Padded(f.packet.size()) > largest) largest = Padded(f.packet.size());
  }
  // The entry after the last frame holds the end offset, so a reader can size the last packet from
  // the difference.
  if (n_frames <= capacity) entries[n_frames] = uint32_t(image.size());

  vell::VellHeader h{};
  h.signature = spec.signature;
  // body_size covers everything after the first 8 bytes. The overrides let tests write
  // inconsistent values.
  h.body_size = spec.body_size.value_or(uint32_t(image.size() - 8));
  h.frame_count = spec.frame_count.value_or(n_frames);
  h.largest_frame_size = spec.largest_frame_size.value_or(largest);
  h.index_capacity = capacity;
  h.width = spec.width;
  h.height = spec.height;
  h.rate_numerator = spec.rate_numerator;
  h.rate_denominator = spec.rate_denominator;
  h.video_flags = spec.video_flags;
  h.track_count = n_tracks;
  vell::SerializeHeader(h, image.data());
  for (uint32_t t = 0; t < n_tracks; ++t) {
    // Each of the three tables holds one 4-byte word per track, at offsets that depend on the
    // track count.
    PutWord(image, vell::TrackMaxDecodedOffset(n_tracks) + 4 * t, spec.tracks[t].max_decoded);
    PutWord(image, vell::TrackFormatOffset(n_tracks) + 4 * t, spec.tracks[t].format);
    PutWord(image, vell::TrackIdOffset(n_tracks) + 4 * t, spec.tracks[t].id);
  }
  // All capacity + 1 entries are written, so slots beyond the end entry stay 0.
  for (uint64_t k = 0; k <= capacity; ++k) PutWord(image, IndexOffset(spec) + 4 * k, entries[k]);
  return image;
}

std::vector<uint8_t> WriteVell(const std::string& path, const VellFileSpec& spec) {
  std::vector<uint8_t> image = BuildVell(spec);
  WriteFile(path, image);
  return image;
}

}  // namespace vtest
