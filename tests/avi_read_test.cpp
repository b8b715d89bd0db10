// The AVI layer reading GStreamer-made files and hand-built files of the cases no outside
// tool here writes: every picture layout, palette changes, the index variants and damage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mediautil/containers/avi.h"
#include "tests/container_util.h"

namespace {

using namespace vell;
using ctest::Fixture;
using ctest::Index;

// Releases the stream at scope exit, so a failing ASSERT that returns early from a test does not
// leave it open.
struct StreamCloser {
  AVISTREAM* s;
  ~StreamCloser() { AVIStreamRelease(s); }
};

// Every frame of the first video stream as top-down R, G, B.
std::vector<std::vector<uint8_t>> AllFrames(const std::string& path, AVISTREAMINFO* info = nullptr,
                                            int wanted_bits = 0) {
  // These checks are EXPECTs rather than ASSERTs because the function returns a value. On a failed
  // open it returns no frames, which the caller's size check then reports.
  std::vector<std::vector<uint8_t>> frames;
  AVISTREAM* s = AVIStreamOpenFromFile(path.c_str(), kStreamVideo, 0);
  EXPECT_NE(s, nullptr) << AVIGetError();
  if (!s) return frames;
  StreamCloser closer{s};
  AVISTREAMINFO i;
  AVIStreamInfo(s, &i);
  if (info) *info = i;
  BitmapHeader wanted{};
  wanted.bit_count = uint16_t(wanted_bits);
  // A wanted_bits of 0 passes no header, so the getter picks its default depth. Otherwise only
  // bit_count is set, in an otherwise zeroed header.
  AVIGETFRAME* g = AVIStreamGetFrameOpen(s, wanted_bits ? &wanted : nullptr);
  EXPECT_NE(g, nullptr) << AVIGetError();
  if (!g) return frames;
  for (uint32_t n = 0; n < i.length; ++n) {
    const uint8_t* dib = AVIStreamGetFrame(g, int32_t(i.start + n));
    EXPECT_NE(dib, nullptr) << "frame " << n << ": " << AVIGetError();
    // A failed frame still adds an empty vector, so indices in the result stay equal to frame
    // numbers counted from info.start.
    frames.push_back(dib ? ctest::DibToRgb(dib) : std::vector<uint8_t>());
  }
  AVIStreamGetFrameClose(g);
  return frames;
}

// GStreamer's own decoding of the clips is the reference: exactly for RGB, within the
// rounding of another YUV arithmetic for YUV (GStreamer set to repeat chroma as we do), and
// for Motion-JPEG most pixels within a small distance (the two decoders upsample chroma
// differently, which shows at the 4-pixel-wide bars' edges).
TEST(AviRead, GStreamerClipsShowTheirPictures) {
  struct Case {
    const char* file;
    uint32_t rate_num, rate_den;  // what avimux was told
    uint16_t natural_bits;        // what the frame getter delivers by default
    const char* reference;
    int tolerance;  // largest channel difference from the reference ...
    double share;   // ... in at least this share of the pixels
  } cases[] = {
      {"avi_bgr24_s16.avi", 10, 1, 24, "ref_rgb.rgb", 0, 1.0},
      {"avi_bgrx32_u8.avi", 25, 1, 32, "ref_rgb.rgb", 0, 1.0},
      {"avi_i420.avi", 30000, 1001, 24, "ref_i420.rgb", 4, 1.0},
      {"avi_yuy2.avi", 15, 2, 24, "ref_422.rgb", 4, 1.0},
      {"avi_uyvy_s16.avi", 12, 1, 24, "ref_422.rgb", 4, 1.0},
      {"avi_gray8.avi", 5, 1, 24, "ref_gray.rgb", 0, 1.0},
      {"avi_mjpg_u8.avi", 24, 1, 24, "ref_mjpg.rgb", 16, 0.8},
  };
  KEPAVIInit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AVISTREAMINFO info{};
    std::vector<std::vector<uint8_t>> frames = AllFrames(Fixture(c.file), &info);
    ASSERT_EQ(frames.size(), 4u);
    // Cross-multiplied so that any equal fraction passes: for 30000/1001, a file storing 30000 and
    // 1001 or 60000 and 2002 both match, and the 64-bit products cannot overflow.
    EXPECT_EQ(uint64_t(info.rate) * c.rate_den, uint64_t(info.scale) * c.rate_num) << info.rate << "/" << info.scale;
    EXPECT_EQ(info.start, 0u);
    for (int f = 0; f < 4; ++f) {
      EXPECT_GE(ctest::ShareWithin(frames[f], ctest::RefFrame(c.reference, f, 32, 24), c.tolerance), c.share)
          << "frame " << f;
      // Stepping: each frame is its own (the pattern scrolls), not a neighbour's.
      if (f) {
        EXPECT_LT(ctest::ShareWithin(frames[f], ctest::RefFrame(c.reference, f - 1, 32, 24), c.tolerance), 0.5);
      }
    }
    // The default picture depth, and the 32-bit form on request.
    AVISTREAM* s = AVIStreamOpenFromFile(Fixture(c.file).c_str(), kStreamVideo, 0);
    ASSERT_NE(s, nullptr);
    AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    BitmapHeader h;
    // The returned picture starts with its bitmap header; memcpy reads the header without
    // depending on the pointer's alignment.
    std::memcpy(&h, AVIStreamGetFrame(g, 1), sizeof h);
    EXPECT_EQ(h.bit_count, c.natural_bits);
    EXPECT_EQ(h.width, 32);
    EXPECT_EQ(h.height, 24);
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(s);
    // Asking for 32 bits must change only the delivered layout: once converted to R, G, B, the
    // last frame equals the one read at the default depth.
    std::vector<std::vector<uint8_t>> wide = AllFrames(Fixture(c.file), nullptr, 32);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(wide[3], frames[3]);
  }
}

TEST(AviRead, GStreamerClipsPlayTheirSound) {
  struct Case {
    const char* file;
    uint16_t channels, bits;
    const char* reference;
  } cases[] = {
      {"avi_bgr24_s16.avi", 1, 16, "ref_s16_mono.raw"},
      {"avi_bgrx32_u8.avi", 2, 8, "ref_u8_stereo.raw"},
      {"avi_uyvy_s16.avi", 2, 16, "ref_s16_stereo.raw"},
      {"avi_mjpg_u8.avi", 2, 8, "ref_u8_stereo.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AVISTREAM* s = AVIStreamOpenFromFile(Fixture(c.file).c_str(), kStreamAudio, 0);
    ASSERT_NE(s, nullptr) << AVIGetError();
    StreamCloser closer{s};
    int32_t size = 0;
    // With a null buffer, the call only reports the format's size, which must be at least 16
    // bytes, the size of a basic PCM wave format.
    ASSERT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), 1);
    ASSERT_GE(size, 16);
    WaveFormat w{};
    size = sizeof w;
    ASSERT_EQ(AVIStreamReadFormat(s, 0, &w, &size), 1);
    EXPECT_EQ(w.format_tag, kWavePcm);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.samples_per_sec, 8000u);
    EXPECT_EQ(w.bits_per_sample, c.bits);
    AVISTREAMINFO info;
    AVIStreamInfo(s, &info);
    const uint32_t block = c.channels * c.bits / 8u;
    EXPECT_EQ(info.sample_size, block);
    ASSERT_EQ(AVIStreamLength(s), 3200);  // 0.4 s at 8000 Hz
    // Both sides carry the factor block, so this checks that rate / scale equals 8000 samples per
    // second.
    EXPECT_EQ(uint64_t(info.rate) * block, uint64_t(info.scale) * 8000 * block);
    // Size only, then the samples in uneven pieces that cross chunk boundaries.
    int32_t bytes = 0, samples = 0;
    // Size only: a null buffer asks for the bytes and samples that 1000 samples from position 100
    // would give, without copying anything.
    ASSERT_EQ(AVIStreamRead(s, 100, 1000, nullptr, 0, &bytes, &samples), 1);
    EXPECT_EQ(samples, 1000);
    EXPECT_EQ(bytes, int32_t(1000 * block));
    std::vector<uint8_t> sound;
    // Reads of 777 samples: 3200 = 4 x 777 + 92, so the last read is short. The position advances
    // by the samples actually returned, and the ASSERT_GT stops the loop if a read returns none.
    for (int32_t at = 0; at < 3200;) {
      std::vector<uint8_t> piece(777 * block);
      ASSERT_EQ(AVIStreamRead(s, at, 777, piece.data(), int32_t(piece.size()), &bytes, &samples), 1) << at;
      ASSERT_GT(samples, 0);
      sound.insert(sound.end(), piece.begin(), piece.begin() + bytes);
      at += samples;
    }
    EXPECT_EQ(sound, vtest::ReadFile(Fixture(c.reference)));
    // Position 3200 is the stream's length, one past its last sample, so the read returns 0.
    EXPECT_EQ(AVIStreamRead(s, 3200, 1, sound.data(), 4, &bytes, &samples), 0);
  }
}

TEST(AviRead, FrameSizesAndStreamsByType) {
  AVIFILE* f = AVIFileOpen(Fixture("avi_uyvy_s16.avi").c_str(), AVI_OPEN_READ);
  ASSERT_NE(f, nullptr) << AVIGetError();
  AVIFILEINFO fi;
  ASSERT_EQ(AVIFileInfo(f, &fi), 1);
  EXPECT_EQ(fi.streams, 2u);
  EXPECT_EQ(fi.width, 32u);
  EXPECT_EQ(fi.height, 24u);
  EXPECT_EQ(AVIFileIndexKind(f), AVI_INDEX_IDX1);
  AVISTREAM* v = AVIFileGetStream(f, kStreamVideo, 0);
  // Type 0 with index 1 picks the file's second stream whatever its type; the check below expects
  // it to be the audio stream.
  AVISTREAM* a = AVIFileGetStream(f, 0, 1);
  EXPECT_EQ(AVIFileGetStream(f, kStreamVideo, 1), nullptr);
  EXPECT_NE(std::string(AVIGetError()).find("no vids stream number 1"), std::string::npos) << AVIGetError();
  AVIFileRelease(f);  // the streams keep the file
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  AVISTREAMINFO info;
  AVIStreamInfo(a, &info);
  EXPECT_EQ(info.type, kStreamAudio);
  int32_t bytes = 0, samples = 0;
  ASSERT_EQ(AVIStreamRead(v, 2, 1, nullptr, 0, &bytes, &samples), 1);
  EXPECT_EQ(bytes, 32 * 24 * 2);
  EXPECT_EQ(samples, 1);
  std::vector<uint8_t> small(100);
  // A 100-byte buffer is smaller than the 32 x 24 x 2 = 1536-byte frame, and frame 4 lies past the
  // last of frames 0 to 3, so both reads return 0.
  EXPECT_EQ(AVIStreamRead(v, 2, 1, small.data(), 100, &bytes, &samples), 0);
  EXPECT_EQ(AVIStreamRead(v, 4, 1, nullptr, 0, &bytes, &samples), 0);
  AVIStreamRelease(v);
  AVIStreamRelease(a);
}

// ---- hand-built files ----

struct Built {
  vtest::TempDir dir;
  std::string path;
  // dir is declared before path, so it is constructed first and dir.File can be used in path's
  // initializer. The declaration order decides this, not the initializer list.
  explicit Built(const std::vector<uint8_t>& bytes) : path(dir.File("built.avi")) { vtest::WriteFile(path, bytes); }
};

// Builds 256 entries of 4 bytes in blue, green, red order, with the fourth byte 0. Blue wraps
// modulo 256, so shift moves every blue value; entry 1 with shift 0 is blue 1, green 254, red 0.
std::vector<uint8_t> Palette(int shift) {
  std::vector<uint8_t> p(1024);
  for (int i = 0; i < 256; ++i) {
    p[4 * i] = uint8_t(i + shift);        // blue
    p[4 * i + 1] = uint8_t(255 - i);      // green
    p[4 * i + 2] = uint8_t(i / 2);        // red
  }
  return p;
}

TEST(AviRead, UncompressedLayouts) {
  // A 3 x 2 picture of six colours (R, G, B), stored in each layout.
  const uint8_t rgb[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {132, 66, 33}};
  // q5 and q6 keep the top 5 or 6 bits, and e5 and e6 expand them back by repeating the top bits
  // in the low bits. So 132 gives q5 16 and e5 132, 66 gives q6 16 and e6 65, and 255 comes back
  // as 255.
  auto q5 = [](uint8_t v) { return uint32_t(v) >> 3; };
  auto q6 = [](uint8_t v) { return uint32_t(v) >> 2; };
  auto e5 = [](uint32_t v) { return uint8_t(v << 3 | v >> 2); };
  auto e6 = [](uint32_t v) { return uint8_t(v << 2 | v >> 4); };
  struct Case {
    const char* name;
    uint16_t bits;
    uint32_t compression;
    bool top_down;
  } cases[] = {
      {"555", 16, 0, false},       {"565", 16, 3, false},  {"24 bottom-up", 24, 0, false},
      {"24 top-down", 24, 0, true}, {"32", 32, 0, false},   {"32 fields", 32, 3, true},
      {"8", 8, 0, false},          {"4", 4, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> extra;
    const bool is565 = c.bits == 16 && c.compression == 3;
    // Compression 3 adds three masks (red, green, blue) for 5-6-5 in 16 bits or 8-8-8 in 32 bits.
    // With compression 0, 16-bit pixels are packed as 5-5-5 below.
    if (c.compression == 3) {
      ctest::Bytes m;
      m.Le32(is565 ? 0xF800 : 0xFF0000);
      m.Le32(is565 ? 0x07E0 : 0xFF00);
      m.Le32(is565 ? 0x001F : 0xFF);
      extra = m.d;
    }
    // Palettized layouts carry 2^bits entries of 4 bytes: 64 bytes for 4 bits and 1024 for 8. The
    // first six entries hold the colours in blue, green, red order, so each pixel is stored as its
    // colour's number.
    if (c.bits <= 8) {
      extra.assign(4u << c.bits, 0);
      for (int i = 0; i < 6; ++i) extra[4 * i] = rgb[i][2], extra[4 * i + 1] = rgb[i][1], extra[4 * i + 2] = rgb[i][0];
    }
    // Row bytes are rounded up to a multiple of 4: 16 bits gives 6 -> 8, 24 gives 9 -> 12, 32
    // gives 12, and 8 gives 3 -> 4. For 4 bits, 3 * 4 / 8 truncates to 1, and the extra 1 lets the
    // real 1.5 bytes round up to 4.
    const size_t stride = (3 * c.bits / 8 + 3 + (c.bits == 4 ? 1 : 0)) & ~size_t(3);
    std::vector<uint8_t> frame(stride * 2);
    std::vector<uint8_t> expect(18);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        const uint8_t* p = rgb[y * 3 + x];
        // Bottom-up files store picture row y at file row 1 - y. Top-down ones, which give the
        // height as -2, keep the order.
        uint8_t* row = &frame[stride * size_t(c.top_down ? y : 1 - y)];
        uint8_t* e = &expect[size_t(y * 3 + x) * 3];
        e[0] = p[0], e[1] = p[1], e[2] = p[2];
        if (c.bits == 16) {
          const uint32_t v = is565 ? q5(p[0]) << 11 | q6(p[1]) << 5 | q5(p[2]) : q5(p[0]) << 10 | q5(p[1]) << 5 | q5(p[2]);
          row[2 * x] = uint8_t(v), row[2 * x + 1] = uint8_t(v >> 8);
          // 16-bit layouts lose low bits, so the expected colour is the expanded quantized value
          // rather than the original.
          e[0] = e5(q5(p[0])), e[1] = is565 ? e6(q6(p[1])) : e5(q5(p[1])), e[2] = e5(q5(p[2]));
        } else if (c.bits >= 24) {
          uint8_t* d = row + x * (c.bits / 8);
          d[0] = p[2], d[1] = p[1], d[2] = p[0];
        } else if (c.bits == 8) {
          row[x] = uint8_t(y * 3 + x);
        } else {
          // Two pixels go in each byte, the even x in the high nibble, so row 0 holds 0x01, 0x20
          // and row 1 holds 0x34, 0x50.
          row[x / 2] |= uint8_t((y * 3 + x) << (x % 2 ? 0 : 4));
        }
      }
    Built b(ctest::BuildAvi({{"vids", "DIB ", 1, 25, 0,
                              ctest::BitmapFormat(3, c.top_down ? -2 : 2, c.bits, c.compression, extra)}},
                            {{0, "db", frame}}));
    std::vector<std::vector<uint8_t>> frames = AllFrames(b.path);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], expect);
  }
}

TEST(AviRead, PlanarOrderOfI420AndYv12) {
  // A 4 x 2 picture: luma 128, U (Cb) 200 in both, V (Cr) 60: bluish. The same bytes read
  // as YV12 swap the planes and give a reddish picture.
  std::vector<uint8_t> frame(8, 128);
  // At 12 bits per pixel, a 4 x 2 picture is 8 luma bytes plus two 2 x 1 chroma planes of 2 bytes
  // each. I420 reads the first plane as U and YV12 reads it as V, so the same 200 and 60 swap
  // roles.
  frame.insert(frame.end(), 2, 200);  // first chroma plane
  frame.insert(frame.end(), 2, 60);   // second chroma plane
  int blue_minus_red[2];
  for (int k = 0; k < 2; ++k) {
    const char* code = k ? "YV12" : "I420";
    Built b(ctest::BuildAvi({{"vids", code, 1, 25, 0, ctest::BitmapFormat(4, 2, 12, ctest::Code(code))}},
                            {{0, "dc", frame}}));
    std::vector<std::vector<uint8_t>> frames = AllFrames(b.path);
    ASSERT_EQ(frames.size(), 1u);
    blue_minus_red[k] = int(frames[0][2]) - int(frames[0][0]);
    for (size_t i = 3; i < frames[0].size(); ++i) EXPECT_EQ(frames[0][i], frames[0][i % 3]);
  }
  // Blue minus red above 100 for I420 and below -100 for YV12 shows that the two codes take the
  // planes in opposite order.
  EXPECT_GT(blue_minus_red[0], 100);
  EXPECT_LT(blue_minus_red[1], -100);
}

TEST(AviRead, PaletteChangesTakeEffectAtTheirFrame) {
  // Four 4 x 1 frames of indices 0..3, a change of entries 1 and 2 before frame 2 (or
  // before the first frame, where the stream's format and its frames must agree too).
  std::vector<uint8_t> change = {1, 2, 0, 0, /* entry 1 */ 10, 20, 30, 0, /* entry 2 */ 40, 50, 60, 0};
  std::vector<uint8_t> pixels = {0, 1, 2, 3};
  const std::vector<ctest::TestStream> streams = {
      {"vids", "DIB ", 1, 25, 0, ctest::BitmapFormat(4, 1, 8, 0, Palette(0), 256)}};
  for (auto [index, change_at] : {std::pair{Index::kRelative, 2}, {Index::kNone, 2}, {Index::kRelative, 0}}) {
    SCOPED_TRACE(std::string(index == Index::kNone ? "scanned" : "idx1") + ", change before frame " +
                 std::to_string(change_at));
    std::vector<ctest::TestChunk> chunks(4, {0, "db", pixels});
    // The pc chunk goes just before frame change_at's chunk. With 0 it precedes every frame, so
    // even the format read at frame 0 must show the new entries.
    chunks.insert(chunks.begin() + change_at, {0, "pc", change});
    Built file(ctest::BuildAvi(streams, chunks, index));
    AVISTREAM* s = AVIStreamOpenFromFile(file.path.c_str(), kStreamVideo, 0);
    ASSERT_NE(s, nullptr) << AVIGetError();
    StreamCloser closer{s};
    AVISTREAMINFO info;
    AVIStreamInfo(s, &info);
    EXPECT_EQ(info.length, 4u);
    // Each case counts exactly one format change, wherever the pc chunk sits and whether chunks
    // are found by idx1 or by scanning.
    EXPECT_EQ(info.format_change_count, 1u);
    AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    // Out of order on purpose: the palette must follow the frame asked for.
    for (int32_t n : {3, 0, 2, 1}) {
      const uint8_t* dib = AVIStreamGetFrame(g, n);
      ASSERT_NE(dib, nullptr);
      // Byte 14 of the bitmap header is its bit count, so the frames stay 8-bit palettized rather
      // than being converted.
      EXPECT_EQ(dib[14], 8);
      const std::vector<uint8_t> rgb = ctest::DibToRgb(dib);
      const std::vector<uint8_t> p = Palette(0);
      const bool changed = n >= change_at;
      // rgb holds R, G, B per pixel, so rgb[3] and rgb[5] are pixel 1's red and blue. The change
      // lists new entries as red, green, blue after a 4-byte lead naming entry 1 and a count of 2,
      // unlike the palette's blue, green, red. Pixel 1 therefore becomes red 10 and blue 30, and
      // pixel 2 becomes green 50.
      EXPECT_EQ(rgb[3], changed ? 10 : p[4 * 1 + 2]) << n;  // pixel 1, red
      EXPECT_EQ(rgb[5], changed ? 30 : p[4 * 1]) << n;      // pixel 1, blue
      EXPECT_EQ(rgb[7], changed ? 50 : p[4 * 2 + 1]) << n;  // pixel 2, green
      EXPECT_EQ(rgb[9], p[4 * 3 + 2]) << n;                 // pixel 3 keeps its colour
      // Room for the 40-byte bitmap header and 256 four-byte entries. The format read at frame n
      // carries the palette in force at n, and byte 40 + 4 * 2 + 2 is entry 2's red.
      std::vector<uint8_t> format(40 + 1024);
      int32_t size = int32_t(format.size());
      ASSERT_EQ(AVIStreamReadFormat(s, n, format.data(), &size), 1);
      EXPECT_EQ(format[40 + 4 * 2 + 2], changed ? 40 : p[4 * 2 + 2]) << n;
    }
    AVIStreamGetFrameClose(g);
  }
}

TEST(AviRead, IndexVariantsReadTheSameFrames) {
  // Three frames, the middle one an empty chunk (it repeats the first), and sound.
  std::vector<uint8_t> f0(4 * 2 * 3, 10), f2(4 * 2 * 3, 200);
  std::vector<ctest::TestStream> streams = {
      {"vids", "DIB ", 1, 25, 0, ctest::BitmapFormat(4, 2, 24, 0)},
      {"auds", "", 1, 8000, 2, ctest::WaveFormatBytes(1, 1, 8000, 16)}};
  // The sound is mono 16-bit at 2 bytes per sample, so each 640-byte chunk holds 320 samples and
  // the stream is 640 samples long.
  std::vector<ctest::TestChunk> chunks = {{0, "db", f0}, {1, "wb", std::vector<uint8_t>(640, 1)},
                                          {0, "db", {}}, {1, "wb", std::vector<uint8_t>(640, 2)},
                                          {0, "db", f2}};
  struct Case {
    const char* name;
    Index index;
    bool rec;
    AviIndexKind kind;
  } cases[] = {{"relative idx1", Index::kRelative, false, AVI_INDEX_IDX1},
               {"absolute idx1", Index::kAbsolute, false, AVI_INDEX_IDX1},
               {"no index", Index::kNone, false, AVI_INDEX_SCANNED},
               {"rec lists", Index::kRelative, true, AVI_INDEX_IDX1},
               {"rec lists, no index", Index::kNone, true, AVI_INDEX_SCANNED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b(ctest::BuildAvi(streams, chunks, c.index, c.rec));
    AVIFILE* f = AVIFileOpen(b.path.c_str(), AVI_OPEN_READ);
    ASSERT_NE(f, nullptr) << AVIGetError();
    EXPECT_EQ(AVIFileIndexKind(f), c.kind);
    AVIFileRelease(f);
    std::vector<std::vector<uint8_t>> frames = AllFrames(b.path);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::vector<uint8_t>(24, 10));
    EXPECT_EQ(frames[1], frames[0]);
    EXPECT_EQ(frames[2], std::vector<uint8_t>(24, 200));
    AVISTREAM* a = AVIStreamOpenFromFile(b.path.c_str(), kStreamAudio, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(AVIStreamLength(a), 640);
    std::vector<uint8_t> sound(1280);
    int32_t bytes = 0;
    ASSERT_EQ(AVIStreamRead(a, 0, 640, sound.data(), 1280, &bytes, nullptr), 1);
    EXPECT_EQ(bytes, 1280);
    // Byte 639 ends the first sound chunk and byte 640 starts the second, so a single read spans
    // the chunk boundary.
    EXPECT_EQ(sound[639], 1);
    EXPECT_EQ(sound[640], 2);
    AVIStreamRelease(a);
  }
}

TEST(AviRead, EmptyChunksShowThePictureBeforeThemInAnyOrder) {
  // Frames: empty (black), A, empty, empty, B, empty, C, then a long run of empties (a
  // still picture kept with null frames), asked for out of order.
  const std::vector<uint8_t> a(24, 10), b(24, 100), c(24, 200), black(24, 0);
  std::vector<ctest::TestChunk> chunks = {{0, "db", {}}, {0, "db", a},  {0, "db", {}}, {0, "db", {}},
                                          {0, "db", b},  {0, "db", {}}, {0, "db", c}};
  // resize pads the list to 3000 chunks with empty ones, so frames 7 to 2999 all repeat C.
  chunks.resize(3000, {0, "db", {}});
  Built file(ctest::BuildAvi({{"vids", "DIB ", 1, 25, 0, ctest::BitmapFormat(4, 2, 24, 0)}}, chunks));
  AVISTREAM* s = AVIStreamOpenFromFile(file.path.c_str(), kStreamVideo, 0);
  ASSERT_NE(s, nullptr) << AVIGetError();
  StreamCloser closer{s};
  AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  // Frame 0 has no earlier picture and is black; frames 1 to 3 show A, 4 and 5 show B, and 6
  // onward show C.
  auto want = [&](int32_t n) { return n == 0 ? black : n < 4 ? a : n < 6 ? b : c; };
  // The order jumps from the far end of the empty run back to its start and middle. It then visits
  // every frame forward and every seventh frame backward from 2999, so no answer can rest on the
  // frame asked for just before.
  std::vector<int32_t> order = {6, 0, 3, 1, 5, 2, 4, 2999, 7, 0, 1500, 3};
  for (int32_t n = 0; n < 3000; ++n) order.push_back(n);
  for (int32_t n = 2999; n >= 0; n -= 7) order.push_back(n);
  for (int32_t n : order) {
    const uint8_t* dib = AVIStreamGetFrame(g, n);
    ASSERT_NE(dib, nullptr) << n;
    ASSERT_EQ(ctest::DibToRgb(dib), want(n)) << "frame " << n;
  }
  AVIStreamGetFrameClose(g);
}

TEST(AviRead, ExtensiblePcmReadsAsPcm) {
  ctest::Bytes ext;
  ext.Le16(16);          // valid bits
  ext.Le32(3);           // channel mask
  ext.Le16(1);           // PCM subformat
  for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) ext.U8(b);
  std::vector<uint8_t> sound = {1, 2, 3, 4, 5, 6, 7, 8};
  Built b(ctest::BuildAvi({{"auds", "", 1, 44100, 4, ctest::WaveFormatBytes(0xFFFE, 2, 44100, 16, ext.d)}},
                          {{0, "wb", sound}}));
  AVISTREAM* s = AVIStreamOpenFromFile(b.path.c_str(), kStreamAudio, 0);
  ASSERT_NE(s, nullptr) << AVIGetError();
  EXPECT_TRUE(AVIStreamIsExtensiblePcm(s));
  int32_t size = 0;
  AVIStreamReadFormat(s, 0, nullptr, &size);
  // The reported format is 18 bytes rather than the extensible one, so the stream presents as
  // plain PCM with no extra bytes.
  EXPECT_EQ(size, 18);
  WaveFormat w{};
  ASSERT_EQ(AVIStreamReadFormat(s, 0, &w, &size), 1);
  EXPECT_EQ(w.format_tag, kWavePcm);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.bits_per_sample, 16);
  EXPECT_EQ(w.extra_size, 0);
  // 8 bytes of stereo 16-bit sound make 2 samples of 4 bytes each.
  EXPECT_EQ(AVIStreamLength(s), 2);
  AVIStreamRelease(s);
}

// ---- damaged files ----

// Opens every stream of a file and reads every frame and sample; whatever it returns, it
// must not crash or read out of bounds (the sanitizer build checks). Returns the frames
// that decoded.
int ReadEverything(const std::string& path) {
  // Returns -1 when the open fails, otherwise the number of video frames that decoded, at most 64
  // per video stream. Audio is read in steps of 100 samples up to 20000, and those results are
  // ignored.
  AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_READ);
  if (!f) return -1;
  int good = 0;
  AVIFILEINFO fi;
  AVIFileInfo(f, &fi);
  for (uint32_t i = 0; i < fi.streams; ++i) {
    AVISTREAM* s = AVIFileGetStream(f, 0, int32_t(i));
    if (!s) continue;
    AVISTREAMINFO info;
    AVIStreamInfo(s, &info);
    int32_t size = 0;
    AVIStreamReadFormat(s, 0, nullptr, &size);
    // One byte more than reported, so a size of 0, as left by a failed query, still gives a real
    // buffer.
    std::vector<uint8_t> format(size_t(size) + 1);
    AVIStreamReadFormat(s, 0, format.data(), &size);
    if (info.type == kStreamVideo) {
      if (AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr)) {
        for (uint32_t n = 0; n < info.length && n < 64; ++n) good += AVIStreamGetFrame(g, int32_t(info.start + n)) != nullptr;
        AVIStreamGetFrameClose(g);
      }
    } else {
      std::vector<uint8_t> buf(4096);
      for (uint32_t n = 0; n < info.length && n < 20000; n += 100)
        AVIStreamRead(s, int32_t(info.start + n), 100, buf.data(), int32_t(buf.size()), nullptr, nullptr);
    }
    AVIStreamRelease(s);
  }
  AVIFileRelease(f);
  return good;
}

TEST(AviDamaged, TruncatedFilesNeverCrash) {
  for (const char* name : {"avi_bgr24_s16.avi", "avi_mjpg_u8.avi", "avi_i420.avi"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> whole = vtest::ReadFile(Fixture(name));
    EXPECT_EQ(ReadEverything(Fixture(name)), 4);
    vtest::TempDir dir;
    int opened = 0;
    // The step is size / 97 + 1, which gives at most 97 cuts, starting from 0 (an empty file) and
    // ending before the full length.
    for (size_t cut = 0; cut < whole.size(); cut += whole.size() / 97 + 1) {
      const std::string path = dir.File("cut.avi");
      vtest::WriteFile(path, std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
      opened += ReadEverything(path) >= 0;
    }
    EXPECT_GT(opened, 40);  // cut in the movie data, the headers still open
  }
}

// Overwrites 4 bytes at the first occurrence of `tag` plus `offset`.
void Patch32(std::vector<uint8_t>& d, const char* tag, const char* after, long offset, uint32_t value) {
  // With after null the tag is searched from the start; otherwise from the first occurrence of
  // after. A missing after starts the search at npos and fails the ASSERT. offset may be negative
  // (-4 from a LIST's type tag reaches its size field), and the value is written little-endian.
  const std::string s(d.begin(), d.end());
  const size_t found = s.find(tag, after ? s.find(after) : 0);
  ASSERT_NE(found, std::string::npos) << tag;
  const size_t at = found + offset;
  for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(value >> (8 * i));
}

TEST(AviDamaged, BadFieldsFailCleanly) {
  const std::vector<uint8_t> good = vtest::ReadFile(Fixture("avi_bgr24_s16.avi"));
  struct Case {
    const char* name;
    const char* tag;    // the first one after `after` (null: from the start)
    const char* after;
    long offset;
    uint32_t value;
    int frames;  // frames that still decode; -1: the open fails
  } cases[] = {
      {"RIFF size past the end", "RIFF", nullptr, 4, 0x7FFFFFF0, 4},
      {"RIFF size zero", "RIFF", nullptr, 4, 0, 4},
      {"hdrl size past the end", "hdrl", nullptr, -4, 0x7FFFFFF0, -1},
      {"strf size huge", "strf", nullptr, 4, 0xFFFFFFF0, 4},  // clamped to its list
      {"zero rate", "vids", nullptr, 24, 0, 4},
      {"zero scale", "vids", nullptr, 20, 0, 4},
      {"huge picture", "strf", nullptr, 12, 0x7FFFFFFF, 0},
      {"negative height", "strf", nullptr, 16, 0x80000000, 0},
      {"idx1 size past the end", "idx1", nullptr, 4, 0xFFFFFFF0, 4},
      {"a frame's offset far outside", "00db", "idx1", 8, 0x7FFFFFFF, 3},
      {"a frame's size past the end", "00db", "idx1", 12, 0x00FFFFFF, 3},
      {"a frame's chunk size (not used with idx1)", "00db", "movi", 4, 0x00FFFFFF, 4},
      {"movi list huge", "movi", nullptr, -4, 0xFFFFFFF0, 4},
  };
  // Offsets follow the AVI layout. 4 after RIFF or strf is that chunk's size; 20 and 24 after vids
  // are the stream header's scale and rate; 12 and 16 after strf are the bitmap's width and
  // height. In an idx1 entry, 8 and 12 are the chunk's position and size, so damaging the first
  // entry leaves 3 frames.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d = good;
    Patch32(d, c.tag, c.after, c.offset, c.value);
    vtest::TempDir dir;
    const std::string path = dir.File("bad.avi");
    vtest::WriteFile(path, d);
    const int frames = ReadEverything(path);
    EXPECT_EQ(frames, c.frames) << AVIGetError();
    // Names starting with "zero" also check that the stream reports a nonzero rate and scale, so a
    // zero read from the file is not passed on.
    if (std::string(c.name).rfind("zero", 0) == 0) {
      AVISTREAM* s = AVIStreamOpenFromFile(path.c_str(), kStreamVideo, 0);
      ASSERT_NE(s, nullptr);
      AVISTREAMINFO info;
      AVIStreamInfo(s, &info);
      EXPECT_NE(info.rate, 0u);
      EXPECT_NE(info.scale, 0u);
      AVIStreamRelease(s);
    }
  }
}

TEST(AviDamaged, IndexEntriesOutsideTheFileFailTheirFrameOnly) {
  std::vector<uint8_t> f0(4 * 2 * 3, 10);
  std::vector<uint8_t> bytes = ctest::BuildAvi({{"vids", "DIB ", 1, 25, 0, ctest::BitmapFormat(4, 2, 24, 0)}},
                                               {{0, "db", f0}, {0, "db", f0}, {0, "db", f0}});
  // The second idx1 entry's offset moved far past the end of the file.
  const size_t idx1 = std::string(bytes.begin(), bytes.end()).rfind("idx1");
  // idx1 + 8 skips the list's tag and size, and + 16 skips the first 16-byte entry. Offset 8
  // within the entry is the chunk's position, here set to 0x40000000.
  const size_t entry = idx1 + 8 + 16;
  for (int i = 0; i < 4; ++i) bytes[entry + 8 + i] = uint8_t(0x40000000u >> (8 * i));
  Built b(bytes);
  AVISTREAM* s = AVIStreamOpenFromFile(b.path.c_str(), kStreamVideo, 0);
  ASSERT_NE(s, nullptr) << AVIGetError();
  AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  // Only frame 1 fails; the frames on either side still decode.
  EXPECT_NE(AVIStreamGetFrame(g, 0), nullptr);
  EXPECT_EQ(AVIStreamGetFrame(g, 1), nullptr);
  EXPECT_NE(std::string(AVIGetError()).find("outside the file"), std::string::npos) << AVIGetError();
  EXPECT_NE(AVIStreamGetFrame(g, 2), nullptr);
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(s);
}

TEST(AviDamaged, ARejectedJpegFrameFailsThatFrameOnly) {
  std::vector<uint8_t> d = vtest::ReadFile(Fixture("avi_mjpg_u8.avi"));
  // The second video chunk: its start-of-image marker becomes garbage.
  const std::string s(d.begin(), d.end());
  // The first search after movi finds the first video chunk, and searching again 4 bytes later
  // finds the second. Eight bytes past its tag start, after the tag and size, lie its first data
  // bytes.
  size_t second = s.find("00db", s.find("00db", s.find("movi")) + 4);  // avimux labels them "db"
  ASSERT_NE(second, std::string::npos);
  d[second + 8] = 0x12;
  d[second + 9] = 0x34;
  Built b(d);
  AVISTREAM* st = AVIStreamOpenFromFile(b.path.c_str(), kStreamVideo, 0);
  ASSERT_NE(st, nullptr);
  AVIGETFRAME* g = AVIStreamGetFrameOpen(st, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_NE(AVIStreamGetFrame(g, 0), nullptr);
  EXPECT_EQ(AVIStreamGetFrame(g, 1), nullptr);
  EXPECT_NE(std::string(AVIGetError()).find("Motion-JPEG"), std::string::npos) << AVIGetError();
  // Frame 2 decodes within the usual Motion-JPEG tolerance, so the failure does not carry over to
  // later frames.
  const uint8_t* third = AVIStreamGetFrame(g, 2);
  ASSERT_NE(third, nullptr);
  EXPECT_GE(ctest::ShareWithin(ctest::DibToRgb(third), ctest::RefFrame("ref_mjpg.rgb", 2, 32, 24), 16), 0.8);
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(st);
}

TEST(AviDamaged, UnknownCodecIsNamed) {
  Built b(ctest::BuildAvi({{"vids", "XVID", 1, 25, 0, ctest::BitmapFormat(16, 16, 24, ctest::Code("XVID"))}},
                          {{0, "dc", std::vector<uint8_t>(50, 7)}}));
  AVISTREAM* s = AVIStreamOpenFromFile(b.path.c_str(), kStreamVideo, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AVIStreamGetFrameOpen(s, nullptr), nullptr);
  EXPECT_STREQ(AVIGetError(), "The AVI video codec 'XVID' is not supported.");
  AVIStreamRelease(s);
  // A file of another container is refused at open, with its own message.
  EXPECT_EQ(AVIStreamOpenFromFile(Fixture("mov_raw24_twos.mov").c_str(), kStreamVideo, 0), nullptr);
  EXPECT_NE(std::string(AVIGetError()).find("is not an AVI file"), std::string::npos);
}

}  // namespace
