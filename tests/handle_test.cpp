// Decoder handle: opening from every kind of source, frame stepping, the plane sets, the
// preload decision and the rejection of damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "tests/testutil.h"
#include "tests/vell_builder.h"

namespace {

using namespace vell;
using vtest::VellFileSpec;

// A file of `n` frames with distinct packets of varying sizes; key frames as given.
VellFileSpec PatternSpec(uint32_t n, uint32_t base_size = 100, std::vector<bool> keys = {}) {
  // A 40x24 picture at 10 frames per second, so a one-second window holds 10 frames.
  VellFileSpec spec;
  spec.width = 40;
  spec.height = 24;
  spec.rate_numerator = 10;
  spec.rate_denominator = 1;
  for (uint32_t k = 0; k < n; ++k) {
    // Sizes cycle through five values 52 apart, with the low two bits cleared. For base 100 they
    // are 100, 152, 204, 256 and 308.
    uint32_t size = (base_size + 52 * (k % 5)) & ~3u;
    // The key pattern repeats over the frames: {true, false} makes every other frame a key frame.
    // An empty pattern makes all of them key frames.
    spec.frames.push_back({vtest::PatternPacket(k, size), keys.empty() ? true : bool(keys[k % keys.size()])});
  }
  return spec;
}

// Copies the packet the handle currently holds, frame_size bytes from frame_data.
std::vector<uint8_t> FrameBytes(const DecoderHandle* h) {
  return std::vector<uint8_t>(h->frame_data, h->frame_data + h->frame_size);
}

// Steps through every frame twice (wrapping once) and checks each packet.
void ExpectFramesMatch(DecoderHandle* h, const VellFileSpec& spec) {
  // current_frame is 1-based, so frame k of the spec is expected while current_frame is k + 1. Two
  // rounds make NextFrame wrap once, and the check after the loops sees it back at 1.
  ASSERT_EQ(h->frame_count, spec.frames.size());
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t k = 0; k < h->frame_count; ++k) {
      ASSERT_EQ(h->current_frame, k + 1);
      ASSERT_EQ(FrameBytes(h), spec.frames[k].packet) << "frame " << k + 1 << " round " << round;
      NextFrame(h);
    }
  }
  EXPECT_EQ(h->current_frame, 1u);
  EXPECT_EQ(h->read_error, 0u);
}

struct SourceCase {
  const char* name;
  uint32_t flags;
};

// A host reader: the built-in one, counted.
int g_host_constructed = 0;
// Delegates to the built-in ReadBufferOpen and returns 1 on success, 0 on failure. The counter
// lets a test check how many times the host was asked to construct a reader.
int HostReader(ReadBuffer* r, const void* source, uint32_t flags) {
  ++g_host_constructed;
  return ReadBufferOpen(r, source, false) ? 1 : 0;
}

class HandleSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(HandleSources, EveryFrameArrivesFromEverySource) {
  vtest::TempDir dir;
  // Mixed key frames, enough frames that the read-ahead ring holds only part of the file.
  VellFileSpec spec = PatternSpec(60, 2000, {true, false, false});
  std::vector<uint8_t> image = vtest::WriteVell(dir.File("a.vel"), spec);
  uint32_t flags = GetParam().flags;
  std::string mode = GetParam().name;

  DecoderHandle* h = nullptr;
  int fd = -1;
  std::vector<uint8_t> prefixed;
  if (mode == "memory") {
    h = DecoderOpenMemory(image.data(), image.size(), flags);
  } else if (mode == "fd") {
    // The Vell data starts 100 bytes into the file; the descriptor is positioned there.
    prefixed.assign(100, 0xEE);
    prefixed.insert(prefixed.end(), image.begin(), image.end());
    vtest::WriteFile(dir.File("b.bin"), prefixed);
    fd = open(dir.File("b.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The open must start reading at the descriptor's current offset. Reading from offset 0 would
    // meet the 100 filler bytes instead of the signature.
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    h = DecoderOpenFd(fd, flags);
  } else if (mode == "reader") {
    g_host_constructed = 0;
    // The preset is cleared right after the open so that later tests don't inherit the host
    // reader. Exactly one construction is expected.
    PresetReader(HostReader);
    h = DecoderOpen(dir.File("a.vel").c_str(), flags | OPEN_PRESET_READER);
    PresetReader(nullptr);
    EXPECT_EQ(g_host_constructed, 1);
  } else {
    h = DecoderOpenFile(dir.File("a.vel").c_str(), flags);
  }
  ASSERT_NE(h, nullptr) << GetDecoderError();
  EXPECT_STREQ(GetDecoderError(), "");
  EXPECT_EQ(h->width, 40u);
  EXPECT_EQ(h->height, 24u);
  // Only the memory source exposes its data as preload_data. The file and fd sources, at these
  // sizes, stream through a read buffer.
  EXPECT_EQ(h->preload_data != nullptr, mode == "memory");
  ExpectFramesMatch(h, spec);
  DecoderClose(h);
  if (fd >= 0) {
    // Borrowed: still open, and usable.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
  }
}

// The name generator turns each case's name into the test's suffix, for example
// Handle/HandleSources.EveryFrameArrivesFromEverySource/fd.
INSTANTIATE_TEST_SUITE_P(Handle, HandleSources,
                         ::testing::Values(SourceCase{"file", OPEN_NO_THREAD}, SourceCase{"file_threaded", 0},
                                           SourceCase{"file_nofill", OPEN_NO_THREAD | OPEN_NO_FILL},
                                           SourceCase{"fd", OPEN_NO_THREAD}, SourceCase{"fd_threaded", 0},
                                           SourceCase{"memory", 0}, SourceCase{"reader", OPEN_NO_THREAD}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Handle, HeaderFieldsAndEffectiveFlags) {
  VellFileSpec spec = PatternSpec(3);
  spec.signature = kSignatureG;
  spec.width = 33;
  spec.height = 17;
  // The file asks for grayscale and for doubling both sides. The 30000/1001 rate exercises
  // rounding of the window length.
  spec.video_flags = VIDEO_GRAYSCALE | (uint32_t(SCALE_DOUBLE_BOTH) << VIDEO_SCALE_SHIFT);
  spec.rate_numerator = 30000;
  spec.rate_denominator = 1001;
  std::vector<uint8_t> image = vtest::BuildVell(spec);

  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_ALPHA);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  // File scale code 4 doubles both sides; alpha is dropped (the file has none).
  EXPECT_EQ(h->width, 66u);
  EXPECT_EQ(h->height, 34u);
  EXPECT_EQ(h->coded_width, 33u);
  EXPECT_EQ(h->coded_height, 17u);
  EXPECT_EQ(h->open_flags & OPEN_ALPHA, 0u);
  EXPECT_NE(h->open_flags & OPEN_GRAYSCALE, 0u);
  // The G signature forces both the old bitstream and the chroma swap, as the VersionBits table
  // also shows.
  EXPECT_NE(h->open_flags & DECODE_OLD_BITSTREAM, 0u);
  EXPECT_NE(h->open_flags & DECODE_SWAP_CHROMA, 0u);
  EXPECT_EQ((h->open_flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT, 4u);
  // Chroma: (33 + 1) / 2 = 17 -> 24; (17 + 1) / 2 = 9 -> 16. Luma is twice that.
  EXPECT_EQ(h->chroma_width, 24u);
  EXPECT_EQ(h->chroma_height, 16u);
  EXPECT_EQ(h->luma_pitch, 48u);
  EXPECT_EQ(h->luma_rows, 32u);
  EXPECT_EQ(h->map_stride, 3u);
  EXPECT_EQ(h->map_count, 6u);
  // Index 6 is one past map_count, and it reads as 0.
  EXPECT_EQ(h->changed_map[6], 0);
  // 30000/1001 rounds to 30 frames per second.
  EXPECT_EQ(h->window_frames, 30u);
  // The threshold is 2000 times the denominator over the numerator, in integer arithmetic: 2000 *
  // 1001 / 30000 = 66.
  EXPECT_EQ(h->late_threshold, 2000u * 1001 / 30000);
  EXPECT_EQ(h->rect_count, -1);
  EXPECT_EQ(h->video_on, 1u);
  EXPECT_GT(h->total_memory, 0u);
  DecoderClose(h);

  // Caller code 7 forces no scaling; code 3 overrides the file's.
  h = DecoderOpenMemory(image.data(), image.size(), 7u << OPEN_SCALE_SHIFT);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->width, 33u);
  EXPECT_EQ(h->height, 17u);
  EXPECT_EQ(h->open_flags & OPEN_SCALE_CODE, 0u);
  DecoderClose(h);
  // Code 3 doubles only the width: 33x17 becomes 66x17.
  h = DecoderOpenMemory(image.data(), image.size(), 3u << OPEN_SCALE_SHIFT);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->width, 66u);
  EXPECT_EQ(h->height, 17u);
  DecoderClose(h);
}

TEST(Handle, VersionBits) {
  struct {
    const char* signature;
    bool old_bits, swap;
  } cases[] = {{"VELf", true, true}, {"VELg", true, true}, {"VELh", true, false}, {"VELi", false, false}};
  for (const auto& c : cases) {
    std::vector<uint8_t> image = vtest::BuildVell(PatternSpec(2));
    // Only the four signature bytes are replaced. The rest of the image stays valid, so the open
    // succeeds on the version letter alone.
    std::memcpy(image.data(), c.signature, 4);  // the bytes as they appear in a file
    DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
    ASSERT_NE(h, nullptr) << c.signature;
    EXPECT_EQ((h->open_flags & DECODE_OLD_BITSTREAM) != 0, c.old_bits) << c.signature;
    EXPECT_EQ((h->open_flags & DECODE_SWAP_CHROMA) != 0, c.swap) << c.signature;
    DecoderClose(h);
  }
  // The builder writes the signature bytes the same way.
  EXPECT_EQ(std::memcmp(vtest::BuildVell(PatternSpec(1)).data(), "VELi", 4), 0);
}

TEST(Handle, AllKeyFilesShareOnePlaneSet) {
  for (bool all_key : {true, false}) {
    VellFileSpec spec = PatternSpec(4, 100, all_key ? std::vector<bool>{true} : std::vector<bool>{true, false});
    spec.video_flags = VIDEO_ALPHA;
    std::vector<uint8_t> image = vtest::BuildVell(spec);
    DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_ALPHA);
    ASSERT_NE(h, nullptr);
    // The two plane sets are the same memory only when every frame is a key frame. With inter
    // frames each set keeps its own picture.
    EXPECT_EQ(h->yuv_planes[0] == h->yuv_planes[1], all_key);
    EXPECT_EQ(h->alpha_planes[0] == h->alpha_planes[1], all_key);
    ASSERT_NE(h->alpha_planes[0], nullptr);
    // The sets and alpha planes are usable memory of the full geometry.
    uint32_t set = h->luma_pitch * h->luma_rows + 2 * h->chroma_width * h->chroma_height;
    // Both writes cover the full geometry of set 1. If the sets were too small or overlapped, the
    // check below or the sanitizer would catch it.
    std::memset(h->yuv_planes[1], 0x55, set);
    std::memset(h->alpha_planes[1], 0x66, h->luma_pitch * h->luma_rows);
    if (!all_key) {
      // Set 0 must still read 0 after set 1 was filled, which shows the separate sets start zeroed
      // and don't overlap.
      EXPECT_EQ(h->yuv_planes[0][0], 0);
    }
    DecoderClose(h);
  }
}

TEST(Handle, NextFrameWrapsToFrameOne) {
  VellFileSpec spec = PatternSpec(3);
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->current_frame, 1u);
  NextFrame(h);
  NextFrame(h);
  EXPECT_EQ(h->current_frame, 3u);
  EXPECT_EQ(h->previous_frame, 2u);
  NextFrame(h);
  EXPECT_EQ(h->current_frame, 1u);
  EXPECT_EQ(h->previous_frame, 3u);
  EXPECT_EQ(FrameBytes(h), spec.frames[0].packet);
  EXPECT_EQ(LoadFrame(h, 4), 0);  // beyond the last frame: refused, nothing changes
  EXPECT_EQ(h->current_frame, 1u);
  EXPECT_EQ(LoadFrame(h, 0), 1);  // 0 counts as frame 1
  EXPECT_EQ(h->current_frame, 1u);
  DecoderClose(h);
}

// Opened twice to show that the first close neither freed nor changed the caller's image.
TEST(Handle, MemoryImageIsUsedInPlaceAndNeverFreed) {
  VellFileSpec spec = PatternSpec(5);
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  const std::vector<uint8_t> copy = image;
  for (int i = 0; i < 2; ++i) {
    DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
    ASSERT_NE(h, nullptr);
    // The packets are read in place: preload_data points at the first packet inside the caller's
    // buffer, and no reader or read task exists.
    EXPECT_EQ(h->preload_data, image.data() + vtest::FramePacketOffset(spec, 0));
    EXPECT_EQ(h->frame_data, h->preload_data);
    EXPECT_EQ(h->read_buffer, nullptr);
    EXPECT_EQ(h->read_task_registered, 0u);
    DecoderClose(h);
  }
  // Still the caller's, unchanged (a free of it would have been reported by the sanitizer).
  EXPECT_EQ(image, copy);
}

TEST(Handle, MisalignedMemoryImageIsCopiedNotMisread) {
  VellFileSpec spec = PatternSpec(4, 100, {true, false});
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  // Starting the image one byte into a larger buffer puts it at an odd address. Frames must still
  // decode, through a copy rather than misaligned word reads.
  std::vector<uint8_t> shifted(image.size() + 1);
  std::memcpy(shifted.data() + 1, image.data(), image.size());
  DecoderHandle* h = DecoderOpenMemory(shifted.data() + 1, image.size(), 0);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  ExpectFramesMatch(h, spec);
  DecoderClose(h);
}

TEST(Handle, BadSignatureMemoryImageIsRejectedWithoutAReader) {
  VellFileSpec spec = PatternSpec(2);
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  // Changes only the version letter of the signature to one the decoder doesn't know.
  image[3] = 'j';
  g_host_constructed = 0;
  PresetReader(HostReader);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_PRESET_READER);
  PresetReader(nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(GetDecoderError(), "Not a Vell file.");
  // The signature is checked before the host reader is constructed, so the counter stays 0.
  EXPECT_EQ(g_host_constructed, 0);
}

// Preload decision: a read buffer of at least 90 % of body_size loads the whole file.
// The fixture's body_size is 81920 bytes, so the threshold is 73728 bytes = 9 blocks.
TEST(Handle, PreloadFromNinetyPercent) {
  vtest::TempDir dir;
  VellFileSpec spec;
  spec.rate_numerator = 1;
  // Two 40936-byte frames give an 81928-byte file: 8 bytes before the body plus a body_size of
  // 81920.
  for (int k = 0; k < 2; ++k) spec.frames.push_back({vtest::PatternPacket(k, 40936), true});
  std::vector<uint8_t> image = vtest::WriteVell(dir.File("p.vel"), spec);
  ASSERT_EQ(image.size(), 81928u);
  struct {
    uint32_t request;
    bool preload;
  } cases[] = {{65536, false}, {65537, true}, {73728, true}, {1u << 30, true}};
  for (const auto& c : cases) {
    PresetReadBufferSize(c.request);
    DecoderHandle* h = DecoderOpenFile(dir.File("p.vel").c_str(), OPEN_PRESET_BUFFER | OPEN_NO_THREAD);
    ASSERT_NE(h, nullptr) << GetDecoderError();
    EXPECT_EQ((h->open_flags & OPEN_PRELOAD) != 0, c.preload) << c.request;
    EXPECT_EQ(h->preload_data != nullptr, c.preload) << c.request;
    EXPECT_EQ(h->read_buffer == nullptr, c.preload) << c.request;
    if (!c.preload) {
      // Without a preload the request of 65536 bytes is used unchanged, as 8 whole blocks.
      EXPECT_EQ(h->read_buffer_size, 65536u);
    }
    ExpectFramesMatch(h, spec);
    DecoderClose(h);
  }
  // The preset is consumed: without a new one the file's own peak (one frame per
  // one-second window = 40936 bytes, rounded to 40960) streams.
  PresetReadBufferSize(1u << 30);
  // This open carries no OPEN_PRESET_BUFFER, yet it still uses up the preset, so the next open
  // with the flag finds none.
  DecoderHandle* h = DecoderOpenFile(dir.File("p.vel").c_str(), OPEN_NO_THREAD);
  DecoderClose(h);
  h = DecoderOpenFile(dir.File("p.vel").c_str(), OPEN_PRESET_BUFFER | OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->preload_data, nullptr);
  // 40936 bytes rounded up to whole 8192-byte blocks is 5 blocks, 40960 bytes.
  EXPECT_EQ(h->read_buffer_size, 40960u);
  DecoderClose(h);
  // OPEN_PRELOAD forces it.
  h = DecoderOpenFile(dir.File("p.vel").c_str(), OPEN_PRELOAD | OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->preload_data, nullptr);
  ExpectFramesMatch(h, spec);
  DecoderClose(h);
}

TEST(Handle, PeakWindow) {
  // 10 frames per second; frames 5..14 are large: the busiest window starts at frame 5.
  VellFileSpec spec;
  spec.rate_numerator = 10;
  // Frames 5 to 14 are 400 bytes each, so the ten-frame window starting at frame 5 holds 4000
  // bytes. Every other window holds less.
  for (uint32_t k = 0; k < 30; ++k) spec.frames.push_back({vtest::PatternPacket(k, k >= 5 && k < 15 ? 400 : 40), true});
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->window_frames, 10u);
  EXPECT_EQ(h->peak_window_bytes, 4000u);
  EXPECT_EQ(h->peak_window_frame, 5u);
  DecoderClose(h);

  // Two windows equally busy: the first one wins.
  for (uint32_t k = 0; k < 30; ++k)
    spec.frames[k].packet = vtest::PatternPacket(k, (k >= 2 && k < 12) || (k >= 17 && k < 27) ? 400 : 40);
  image = vtest::BuildVell(spec);
  h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->peak_window_bytes, 4000u);
  EXPECT_EQ(h->peak_window_frame, 2u);
  DecoderClose(h);

  // No more frames than the window: the average scaled to the window, from frame 0.
  spec.frames.resize(4);
  spec.frames[0].packet.assign(40, 0);
  spec.frames[1].packet.assign(80, 0);
  spec.frames[2].packet.assign(120, 0);
  spec.frames[3].packet.assign(160, 0);
  image = vtest::BuildVell(spec);
  h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  // Entries are taken as stored: entry[0] carries the key bit, the end entry does not.
  EXPECT_EQ(h->peak_window_bytes, (400u - 1) * 10 / 4);
  EXPECT_EQ(h->peak_window_frame, 0u);
  DecoderClose(h);
}

TEST(Handle, PresetFrameRateIsUsedOnceAndOnlyWithItsFlag) {
  VellFileSpec spec = PatternSpec(2);
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  // The preset applies to one open that carries OPEN_PRESET_RATE. The second open falls back to
  // the file's 10/1.
  PresetFrameRate(50, 2);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), OPEN_PRESET_RATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rate_numerator, 50u);
  EXPECT_EQ(h->rate_denominator, 2u);
  EXPECT_EQ(h->file_rate_numerator, 10u);
  // The preset changes the playback rate only. The window stays at the file's rate of 10 frames
  // per second.
  EXPECT_EQ(h->window_frames, 10u);  // from the file's rate
  DecoderClose(h);
  h = DecoderOpenMemory(image.data(), image.size(), OPEN_PRESET_RATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rate_numerator, 10u);
  DecoderClose(h);
  PresetFrameRate(0, 1);  // as fast as possible
  h = DecoderOpenMemory(image.data(), image.size(), OPEN_PRESET_RATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rate_numerator, 0u);
  // With a zero rate the threshold is the full 2000, with no division by the rate.
  EXPECT_EQ(h->late_threshold, 2000u);
  DecoderClose(h);
}

TEST(Handle, ReadErrorWhilePlayingStopsLoadsCleanly) {
  vtest::TempDir dir;
  // 9000-byte frames against an 8192-byte buffer, with no thread and no fill, so each NextFrame
  // reads its packet from the file as it goes.
  VellFileSpec spec = PatternSpec(6, 9000);
  vtest::WriteVell(dir.File("t.vel"), spec);
  PresetReadBufferSize(8192);
  DecoderHandle* h =
      DecoderOpenFile(dir.File("t.vel").c_str(), OPEN_PRESET_BUFFER | OPEN_NO_THREAD | OPEN_NO_FILL);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  ASSERT_EQ(h->preload_data, nullptr);
  EXPECT_EQ(FrameBytes(h), spec.frames[0].packet);
  // The file loses its last frames while playing.
  ASSERT_EQ(truncate(dir.File("t.vel").c_str(), off_t(vtest::FramePacketOffset(spec, 2) + 10)), 0);
  NextFrame(h);
  EXPECT_EQ(h->read_error, 0u);
  EXPECT_EQ(FrameBytes(h), spec.frames[1].packet);
  NextFrame(h);  // frame 3 is cut short
  // A short read sets read_error and leaves frame_size at what was read.
  EXPECT_EQ(h->read_error, 1u);
  EXPECT_LT(h->frame_size, spec.frames[2].packet.size());
  NextFrame(h);
  EXPECT_EQ(h->current_frame, 4u);
  // After the error, stepping still advances the frame number but delivers an empty packet.
  EXPECT_EQ(h->frame_size, 0u);
  DecoderClose(h);
}

// ---- damaged files ----

struct Damage {
  const char* name;
  std::function<void(VellFileSpec&, std::vector<uint8_t>&)> apply;
  const char* error;
};

std::vector<Damage> DamageTable() {
  // Builds a damage that overwrites one 32-bit word of the header at the given byte offset.
  auto hdr = [](uint32_t field_offset, uint32_t value) {
    return [=](VellFileSpec&, std::vector<uint8_t>& img) { vtest::PutWord(img, field_offset, value); };
  };
  return {
      {"signature", hdr(0, 0x6A454C56), "Not a Vell file."},
      {"short", [](VellFileSpec&, std::vector<uint8_t>& img) { img.resize(30); }, "Not a Vell file."},
      {"no_frames", hdr(8, 0), "The file doesn't contain any compressed frames yet."},
      {"zero_rate_denominator", hdr(32, 0), kErrorFrameRate},
      {"absurd_rate", hdr(28, 0xFFFFFFF0), kErrorFrameRate},
      {"zero_width", hdr(20, 0), kErrorPictureSize},
      {"huge_picture", hdr(24, 0x10000), kErrorPictureSize},
      {"index_capacity_past_file", hdr(16, 0x40000000), kErrorTables},
      {"track_count_past_file", hdr(40, 0x20000000), kErrorTables},
      {"frame_count_past_capacity", hdr(8, 5), kErrorIndex},
      {"body_size_past_file", hdr(4, 0x7FFFFFF0), kErrorBodySize},
      {"largest_frame_too_small", hdr(12, 8), kErrorLargestFrame},
      {"largest_frame_past_file", hdr(12, 0x7FFFFFF0), kErrorLargestFrame},
      {"index_backwards",
       [](VellFileSpec& s, std::vector<uint8_t>& img) {
         // Entry 2 points 4 bytes before packet 1 starts, so the index runs backwards.
         vtest::PutWord(img, vtest::IndexEntryOffset(s, 2), uint32_t(vtest::FramePacketOffset(s, 1) - 4));
       },
       kErrorIndex},
      {"index_end_past_file",
       [](VellFileSpec& s, std::vector<uint8_t>& img) {
         // The end entry points 64 bytes past the end of the image.
         vtest::PutWord(img, vtest::IndexEntryOffset(s, 4), uint32_t(img.size() + 64));
       },
       kErrorIndex},
      {"index_inside_tables",
       [](VellFileSpec& s, std::vector<uint8_t>& img) { vtest::PutWord(img, vtest::IndexEntryOffset(s, 0), 1); },
       kErrorIndex},
      {"truncated_body",
       [](VellFileSpec& s, std::vector<uint8_t>& img) { img.resize(img.size() - 100); }, kErrorBodySize},
  };
}

TEST(HandleDamaged, RejectedWithTheirTextFromMemoryAndFile) {
  vtest::TempDir dir;
  for (const Damage& d : DamageTable()) {
    VellFileSpec spec = PatternSpec(4, 200);
    // Adds one track, so the file carries a track table that the track-count damage can push past
    // the file.
    spec.tracks.push_back({1000, 22050 | TRACK_DCT, 0});
    std::vector<uint8_t> image = vtest::BuildVell(spec);
    // The damage is applied after building, so the spec still describes the intact layout that the
    // offset helpers rely on.
    d.apply(spec, image);
    DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
    EXPECT_EQ(h, nullptr) << d.name;
    EXPECT_STREQ(GetDecoderError(), d.error) << d.name;
    // DecoderClose is given the null handle of a failed open as well.
    DecoderClose(h);
    vtest::WriteFile(dir.File("d.vel"), image);
    h = DecoderOpenFile(dir.File("d.vel").c_str(), 0);
    EXPECT_EQ(h, nullptr) << d.name;
    EXPECT_STREQ(GetDecoderError(), d.error) << d.name;
    DecoderClose(h);
  }
}

TEST(HandleDamaged, SourcesThatCannotBeOpened) {
  vtest::TempDir dir;
  EXPECT_EQ(DecoderOpenFile(dir.File("missing.vel").c_str(), 0), nullptr);
  EXPECT_STREQ(GetDecoderError(), "Error opening file.");
  // A directory path fails with the same text as a missing file.
  EXPECT_EQ(DecoderOpenFile(dir.path().c_str(), 0), nullptr);  // a directory
  EXPECT_STREQ(GetDecoderError(), "Error opening file.");
  EXPECT_EQ(DecoderOpenFd(-1, 0), nullptr);
  EXPECT_STREQ(GetDecoderError(), "Error opening file.");
  EXPECT_EQ(DecoderOpen(dir.File("x").c_str(), OPEN_PRESET_READER), nullptr);
  // Asking for a preset reader when none was set fails with its own text.
  EXPECT_STREQ(GetDecoderError(), kErrorNoReader);
  // A successful open clears the text.
  VellFileSpec spec = PatternSpec(1);
  std::vector<uint8_t> image = vtest::BuildVell(spec);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(GetDecoderError(), "");
  DecoderClose(h);
  // SetDecoderError replaces the current text outright.
  SetDecoderError("Player says no.");
  EXPECT_STREQ(GetDecoderError(), "Player says no.");
}

int RefusingReader(ReadBuffer*, const void*, uint32_t) {
  // The open must keep this host message instead of writing its own text over it.
  SetDecoderError("The host refused.");
  return 0;
}

TEST(HandleDamaged, HostReaderMessageIsKept) {
  PresetReader(RefusingReader);
  EXPECT_EQ(DecoderOpen("whatever", OPEN_PRESET_READER), nullptr);
  PresetReader(nullptr);
  EXPECT_STREQ(GetDecoderError(), "The host refused.");
}

TEST(Handle, BundleBufferSizes) {
  // Luma pitch 640: 80 blocks per row.
  EXPECT_EQ(BundleBufferSize(BUNDLE_BLOCK_TYPES, 640), (80u + 515) & ~3u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_SUB_BLOCK_TYPES, 640), (40u + 515) & ~3u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_COLOURS, 640), (80u * 64 + 515) & ~3u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_PATTERNS, 640), (80u * 8 + 515) & ~3u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_X_OFFSETS, 640), 592u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_Y_OFFSETS, 640), 592u);
  // 160 + 1027 = 1187 becomes 1184, the same as the inter DC size.
  EXPECT_EQ(BundleBufferSize(BUNDLE_INTRA_DC, 640), (160u + 1027) & ~3u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_INTER_DC, 640), 1184u);
  EXPECT_EQ(BundleBufferSize(BUNDLE_RUNS, 640), (80u * 48 + 515) & ~3u);
}

}  // namespace

namespace {

// The reading thread fills the ring (its first tick comes a fifth of a second after the
// open), then the frames are read from it while it keeps reading ahead; every packet
// must arrive intact.
TEST(Handle, BackgroundReadAheadDeliversTheSameBytes) {
  vtest::TempDir dir;
  VellFileSpec spec = PatternSpec(50, 1500, {true, false});
  vtest::WriteVell(dir.File("t.vel"), spec);
  // A ring of only four blocks, so the thread must keep refilling it as the 50 frames pass.
  PresetReadBufferSize(4 * kReadBlock);
  DecoderHandle* h = DecoderOpenFile(dir.File("t.vel").c_str(), OPEN_PRESET_BUFFER | OPEN_NO_FILL);
  ASSERT_NE(h, nullptr) << GetDecoderError();
  ASSERT_EQ(h->read_task_registered, 1u);
  ASSERT_EQ(h->read_buffer_size, 4 * kReadBlock);
  // Waits for the thread's work, not for a time: the limit only stops a broken build.
  for (int i = 0; i < 4000 && AtomicGet(h->reader.filled) < 2 * kReadBlock; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(AtomicGet(h->reader.filled), 2 * kReadBlock);
  // Three passes make the read-ahead wrap back to frame 1 while the thread is still reading ahead.
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t k = 0; k < h->frame_count; ++k) {
      ASSERT_EQ(FrameBytes(h), spec.frames[k].packet) << "frame " << k + 1 << " pass " << pass;
      NextFrame(h);
    }
  }
  EXPECT_EQ(h->read_error, 0u);
  DecoderClose(h);
  // Closing the last handle that reads in the background leaves no read service thread registered.
  EXPECT_EQ(ServiceThreadGet(SERVICE_READ), nullptr);
}

TEST(Handle, PresetReadSpeedReachesTheReader) {
  vtest::TempDir dir;
  VellFileSpec spec = PatternSpec(40, 2000);
  vtest::WriteVell(dir.File("s.vel"), spec);
  // A fast simulated medium, so that the open's own reads take no noticeable time.
  PresetReadSpeed(1u << 30);
  DecoderHandle* h = DecoderOpenFile(dir.File("s.vel").c_str(), OPEN_PRESET_SPEED | OPEN_NO_THREAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->reader.read_rate, 1u << 30);
  EXPECT_EQ(h->read_task_registered, 0u);  // OPEN_NO_THREAD
  EXPECT_EQ(ServiceThreadGet(SERVICE_READ), nullptr);
  // The reader's file size is body_size plus the 8 bytes before the body.
  EXPECT_EQ(h->reader.file_size, h->body_size + 8ull);
  DecoderClose(h);
  // The preset is set again but passed without OPEN_PRESET_SPEED, so it must be ignored. A
  // read_rate of 0 means full speed.
  PresetReadSpeed(1u << 30);
  h = DecoderOpenFile(dir.File("s.vel").c_str(), OPEN_NO_THREAD);  // no flag: full speed
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->reader.read_rate, 0u);
  // The open filled the ring up to its target.
  EXPECT_EQ(h->reader.filled, h->reader.fill_target);
  EXPECT_GT(h->reader.filled, 0u);
  DecoderClose(h);
}

}  // namespace
