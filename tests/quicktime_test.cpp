// The QuickTime layer reading GStreamer-made movies and hand-built ones for the layouts and
// codecs no outside tool here writes, through its exported entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kepqt.h"
#include "tests/container_util.h"

namespace {

using ctest::Fixture;

// The picture in a reader's buffer as top-down R, G, B.
std::vector<uint8_t> Rgb(const QTFILE* q) {
  // The reader's buffer holds 4 bytes per pixel in B, G, R order, with `pitch` bytes per row. Rows
  // are walked by pitch and the first three bytes are reordered to R, G, B.
  std::vector<uint8_t> rgb(size_t(q->width) * q->height * 3);
  for (int y = 0; y < q->height; ++y)
    for (int x = 0; x < q->width; ++x) {
      const uint8_t* p = q->pixels + size_t(y) * q->pitch + 4 * x;
      uint8_t* d = &rgb[(size_t(y) * q->width + x) * 3];
      d[0] = p[2], d[1] = p[1], d[2] = p[0];
    }
  return rgb;
}

// Reads in `piece`-byte pieces until QTSFileGet returns 0, appending only the bytes it reports.
// 1001 is not a multiple of 2 or 4, so pieces end inside sample frames.
std::vector<uint8_t> AllSound(QTSFILE* s, uint32_t piece = 1001) {
  std::vector<uint8_t> all, buf(piece);
  for (uint32_t got; (got = QTSFileGet(s, buf.data(), piece)) > 0;) all.insert(all.end(), buf.begin(), buf.begin() + got);
  return all;
}

// Keeps the temporary directory alive as long as the path. `dir` is declared before `path`, so it
// is built first and `path(dir.File(name))` can use it.
struct Written {
  vtest::TempDir dir;
  std::string path;
  explicit Written(const std::vector<uint8_t>& bytes, const char* name = "built.mov") : path(dir.File(name)) {
    vtest::WriteFile(path, bytes);
  }
};

TEST(QuickTime, GStreamerClipsShowTheirPictures) {
  struct Case {
    const char* file;
    uint32_t rate_num, rate_den;  // what qtmux was told
    const char* reference;
    // Largest difference per value that still counts as matching.
    int tolerance;
    // Smallest share of values that must match; the JPEG case, being lossy, gets 16 and 0.8.
    double share;
  } cases[] = {
      {"mov_raw24_twos.mov", 10, 1, "ref_rgb.rgb", 0, 1.0},
      {"mov_2vuy_sowt.mov", 25, 1, "ref_422.rgb", 4, 1.0},
      {"mov_jpeg_raw8.mov", 30000, 1001, "ref_mjpg.rgb", 16, 0.8},
      {"mov_png_in24.mov", 12, 1, "ref_rgb.rgb", 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    QTFILE* q = QTFileOpen(Fixture(c.file).c_str(), 0, 0);
    ASSERT_NE(q, nullptr) << QTFileGetError();
    EXPECT_EQ(q->width, 32);
    EXPECT_EQ(q->height, 24);
    // 32 pixels at 4 bytes each gives 128 bytes per row.
    EXPECT_EQ(q->pitch, 128);
    EXPECT_EQ(q->bits, 32);
    EXPECT_EQ(q->frames, 4u);
    EXPECT_EQ(q->rate_num, c.rate_num);
    EXPECT_EQ(q->rate_den, c.rate_den);
    EXPECT_EQ(q->has_sound, 1);
    for (int f = 0; f < 4; ++f) {
      ASSERT_EQ(QTFileGet(q), 0) << QTFileGetError();
      const std::vector<uint8_t> got = Rgb(q);
      EXPECT_GE(ctest::ShareWithin(got, ctest::RefFrame(c.reference, f, 32, 24), c.tolerance), c.share) << f;
      if (f) {
        // Less than half of the frame matches the previous reference, so each call really moves to
        // a new picture.
        EXPECT_LT(ctest::ShareWithin(got, ctest::RefFrame(c.reference, f - 1, 32, 24), c.tolerance), 0.5);
      }
      EXPECT_GT(q->frame_bytes, 0u);
    }
    // Back to frame 2 (1-based).
    QTFileGoto(q, 2);
    ASSERT_EQ(QTFileGet(q), 0);
    // Frame 2 in 1-based numbering is reference frame 1.
    EXPECT_GE(ctest::ShareWithin(Rgb(q), ctest::RefFrame(c.reference, 1, 32, 24), c.tolerance), c.share);
    QTFileClose(q);
  }
}

// The references hold the sine as it was handed to qtmux; what the reader delivers is that
// in WAV order: 16-bit little-endian, 24 bits reduced to their upper 16, 8 bits unsigned.
enum class Stored { kSame, kBigEndian16, kLittle24, kSigned8 };

// Converts reference bytes to the form the reader delivers. kBigEndian16 swaps each byte pair.
// kLittle24 keeps bytes 1 and 2 and drops the low byte 0. kSigned8 flips the top bit, so signed
// 0x80 (-128) becomes 0 and 0 becomes 128.
std::vector<uint8_t> AsDelivered(const std::vector<uint8_t>& stored, Stored kind) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < stored.size();) {
    switch (kind) {
      case Stored::kSame: out.push_back(stored[i++]); break;
      case Stored::kBigEndian16: out.insert(out.end(), {stored[i + 1], stored[i]}), i += 2; break;
      case Stored::kLittle24: out.insert(out.end(), {stored[i + 1], stored[i + 2]}), i += 3; break;
      case Stored::kSigned8: out.push_back(uint8_t(stored[i++] ^ 0x80)); break;
    }
  }
  return out;
}

TEST(QuickTime, GStreamerClipsPlayTheirSound) {
  struct Case {
    const char* file;
    uint32_t channels, bits;
    const char* reference;
    Stored stored;
  } cases[] = {
      {"mov_raw24_twos.mov", 2, 16, "ref_s16be_stereo.raw", Stored::kBigEndian16},
      {"mov_2vuy_sowt.mov", 1, 16, "ref_s16_mono.raw", Stored::kSame},
      {"mov_jpeg_raw8.mov", 2, 8, "ref_u8_stereo.raw", Stored::kSame},
      {"mov_png_in24.mov", 1, 16, "ref_s24_mono.raw", Stored::kLittle24},
      {"mov_sound_s8.mov", 1, 8, "ref_s8_mono.raw", Stored::kSigned8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    QTSFILE* s = QTSFileOpen(Fixture(c.file).c_str(), 0);
    ASSERT_NE(s, nullptr) << QTFileGetError();
    EXPECT_EQ(s->rate, 8000u);
    EXPECT_EQ(s->channels, c.channels);
    EXPECT_EQ(s->bits, c.bits);
    // 3200 sample frames (0.4 s at 8000 Hz) times channels times bytes per sample.
    EXPECT_EQ(s->total_bytes, 3200u * c.channels * c.bits / 8);
    const std::vector<uint8_t> want = AsDelivered(vtest::ReadFile(Fixture(c.reference)), c.stored);
    const std::vector<uint8_t> got = AllSound(s);
    EXPECT_EQ(got, want);
    // From 200 ms on: the second half.
    QTSFileGoto(s, 200);
    const std::vector<uint8_t> half = AllSound(s, 64);
    EXPECT_EQ(half, std::vector<uint8_t>(got.begin() + got.size() / 2, got.end()));
    // At the end, a further read delivers nothing.
    EXPECT_EQ(QTSFileGet(s, std::vector<uint8_t>(16).data(), 16), 0u);
    QTSFileClose(s);
  }
}

TEST(QuickTime, RefusalsSayWhy) {
  struct Case {
    const char* file;
    bool pictures;
    const char* message;  // part of the error text
  } cases[] = {
      {"mp4_mp4v_mp3.mp4", true, "video codec 'mp4v' (MPEG-4 video) is not supported"},
      {"mp4_mp4v_mp3.mp4", false, "sound codec 'mp4a' (MPEG-4 audio)"},
      {"mp4_fragmented.mp4", true, "fragmented"},
      {"mp4_fragmented.mp4", false, "fragmented"},
      {"mov_sound_s8.mov", true, "has no video track"},
      {"avi_bgr24_s16.avi", true, "is not a QuickTime or MP4 movie"},
      {"ref_rgb.rgb", false, "is not a QuickTime or MP4 movie"},
      {"missing.mov", true, "Error opening"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.pictures ? " pictures" : " sound"));
    if (c.pictures) {
      EXPECT_EQ(QTFileOpen(Fixture(c.file).c_str(), 0, 0), nullptr);
    } else {
      EXPECT_EQ(QTSFileOpen(Fixture(c.file).c_str(), 1), nullptr);
    }
    EXPECT_NE(std::string(QTFileGetError()).find(c.message), std::string::npos) << QTFileGetError();
  }
  // A sound track number the movie does not have is refused, and the message names it.
  EXPECT_EQ(QTSFileOpen(Fixture("mov_raw24_twos.mov").c_str(), 2), nullptr);
  EXPECT_NE(std::string(QTFileGetError()).find("no sound track 2"), std::string::npos);
}

// ---- hand-built movies ----

// Four 4 x 2 frames of a raw layout: frame n, pixel i has colour (10n + i, 100 + i, 200 - i).
std::vector<std::vector<uint8_t>> RawFrames(int depth) {
  std::vector<std::vector<uint8_t>> frames;
  for (int n = 0; n < 4; ++n) {
    ctest::Bytes b;
    for (int i = 0; i < 8; ++i) {
      const uint32_t r = 10 * n + i, g = 100 + i, bl = 200 - i;
      if (depth == 24) b.U8(r), b.U8(g), b.U8(bl);
      if (depth == 32) b.U8(255 - i), b.U8(r), b.U8(g), b.U8(bl);
      if (depth == 16) b.Be16((r >> 3) << 10 | (g >> 3) << 5 | bl >> 3);
    }
    frames.push_back(b.d);
  }
  return frames;
}

std::vector<uint8_t> ExpectedRaw(int n, int depth) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 8; ++i) {
    uint32_t c[3] = {uint32_t(10 * n + i), uint32_t(100 + i), uint32_t(200 - i)};
    for (uint32_t& v : c)
      if (depth == 16) v = (v >> 3) << 3 | (v >> 3) >> 2;
    rgb.insert(rgb.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])});
  }
  return rgb;
}

ctest::MovTrack RawTrack(int depth) {
  ctest::MovTrack t{"vide", ctest::VideoEntry("raw ", 4, 2, depth), 600, 60, RawFrames(depth)};
  return t;
}

TEST(QuickTime, SampleTableLayoutsReadTheSameFrames) {
  struct Case {
    const char* name;
    int depth;
    uint32_t per_chunk;
    bool constant, compact;
    ctest::MovOptions options;
  } cases[] = {
      {"24-bit, one per chunk", 24, 1, false, false, {}},
      {"32-bit ARGB, moov first, co64", 32, 1, false, false, {true, true}},
      {"16-bit, three per chunk, constant size", 16, 3, true, false, {}},
      {"24-bit, stz2, 64-bit mdat, version 1 headers, ISO brand", 24, 2, false, true,
       {false, false, true, true, 1000, "isom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctest::MovTrack t = RawTrack(c.depth);
    t.samples_per_chunk = c.per_chunk;
    t.constant_size = c.constant;
    t.compact_sizes = c.compact;
    // Each of the four layouts is built with a sync-sample table.
    t.sync_table = true;
    Written w(ctest::BuildMov({t}, c.options));
    QTFILE* q = QTFileOpen(w.path.c_str(), 0, 0);
    ASSERT_NE(q, nullptr) << QTFileGetError();
    EXPECT_EQ(q->frames, 4u);
    EXPECT_EQ(q->rate_num, 10u);  // 600 units per second, 60 per frame
    EXPECT_EQ(q->rate_den, 1u);
    EXPECT_EQ(q->has_sound, 0);
    for (int n = 0; n < 4; ++n) {
      ASSERT_EQ(QTFileGet(q), 0) << QTFileGetError();
      EXPECT_EQ(Rgb(q), ExpectedRaw(n, c.depth)) << n;
      if (c.depth == 32) {
        // Byte 3 of pixel 5 is its alpha, which was stored as 255 - 5.
        EXPECT_EQ(q->pixels[3 + 4 * 5], 255 - 5);  // alpha kept
      }
    }
    QTFileClose(q);
  }
}

TEST(QuickTime, YuvsAndScaledBox) {
  // 'yuvs' 4 x 2 (Y0 U Y1 V): grey 128 left pair, white right pair; shown in an 8 x 2 box.
  ctest::MovTrack t{"vide", ctest::VideoEntry("yuvs", 4, 2, 24)};
  t.display_width = 8;
  t.display_height = 2;
  // Both rows are the same: luma 126 with chroma 128 for pixels 0 and 1, and luma 235 for pixels 2
  // and 3.
  const std::vector<uint8_t> frame = {126, 128, 126, 128, 235, 128, 235, 128, 126, 128, 126, 128, 235, 128, 235, 128};
  t.samples = {frame};
  Written w(ctest::BuildMov({t}));
  QTFILE* q = QTFileOpen(w.path.c_str(), 0, 0);
  ASSERT_NE(q, nullptr) << QTFileGetError();
  EXPECT_EQ(q->width, 8);
  ASSERT_EQ(QTFileGet(q), 0) << QTFileGetError();
  const std::vector<uint8_t> rgb = Rgb(q);
  // The player's studio-range arithmetic (it truncates): luma 126 gives 128, 235 gives 254.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(rgb[3 * x], x < 4 ? 128 : 254) << x;
  QTFileClose(q);
}

TEST(QuickTime, EditListsThatOffsetTheStart) {
  // Video: 4 frames at 10 per second; sound: 0.4 s at 8000 Hz of 16-bit mono.
  ctest::MovTrack v = RawTrack(24);
  ctest::MovTrack s{"soun", ctest::SoundEntry("sowt", 0, 1, 16, 8000)};
  s.time_scale = 8000;
  s.delta = 1;
  s.samples_per_chunk = 800;
  // Each one-sample chunk entry holds its own index as 16-bit little-endian, so the first
  // delivered sample tells which media frame sound starts from.
  for (int i = 0; i < 3200; ++i) s.samples.push_back({uint8_t(i), uint8_t(i >> 8)});
  struct Case {
    const char* name;
    // Each edit is {duration, media time}, with a media time of -1 marking an empty edit.
    // Durations here are in milliseconds, as the case names show. Media times are in each track's
    // own scale: 60 of 600 is one video frame, and 800 of 8000 is 0.1 s of sound.
    std::vector<std::array<int64_t, 2>> video_edits, sound_edits;
    std::vector<int> frames;     // expected raw frame per delivered frame (-1: black)
    uint32_t lead, skip;         // sound: silent sample frames in front, media frames skipped
  } cases[] = {
      {"no edits", {}, {}, {0, 1, 2, 3}, 0, 0},
      {"empty edit of 200 ms in front", {{200, -1}, {400, 0}}, {{200, -1}, {400, 0}}, {-1, -1, 0, 1, 2, 3}, 1600, 0},
      {"media from its second frame", {{300, 60}}, {{300, 800}}, {1, 2, 3}, 0, 800},
      {"two media segments: ignored", {{100, 0}, {100, 120}}, {{100, 0}, {100, 1600}}, {0, 1, 2, 3}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.edits = c.video_edits;
    s.edits = c.sound_edits;
    Written w(ctest::BuildMov({v, s}));
    QTFILE* q = QTFileOpen(w.path.c_str(), 0, 0);
    ASSERT_NE(q, nullptr) << QTFileGetError();
    EXPECT_EQ(q->rate_num, 10u);
    EXPECT_EQ(q->rate_den, 1u);
    std::vector<int> shown;
    for (uint32_t n = 0; n < q->frames; ++n) {
      ASSERT_EQ(QTFileGet(q), 0);
      const std::vector<uint8_t> rgb = Rgb(q);
      int which = -1;
      for (int k = 0; k < 4; ++k)
        if (rgb == ExpectedRaw(k, 24)) which = k;
      if (which < 0) {
        // A frame that matches no raw frame must be all black: 8 pixels of 3 zero bytes.
        EXPECT_EQ(rgb, std::vector<uint8_t>(24, 0));
      }
      shown.push_back(which);
    }
    EXPECT_EQ(shown, c.frames);
    QTFileClose(q);
    QTSFILE* a = QTSFileOpen(w.path.c_str(), 1);
    ASSERT_NE(a, nullptr) << QTFileGetError();
    // Two bytes per sample frame. For the case skipping 800, this gives 2 × 2400 = 4800 bytes.
    EXPECT_EQ(a->total_bytes, 2ull * (c.lead + 3200 - c.skip));
    const std::vector<uint8_t> pcm = AllSound(a);
    ASSERT_EQ(pcm.size(), 2ull * (c.lead + 3200 - c.skip));
    // The lead-in samples must be zero.
    for (uint32_t i = 0; i < c.lead; ++i) ASSERT_EQ(pcm[2 * i] | pcm[2 * i + 1], 0) << i;
    const uint32_t first = c.skip;  // the first media frame delivered
    EXPECT_EQ(pcm[2 * c.lead], uint8_t(first));
    EXPECT_EQ(pcm[2 * c.lead + 1], uint8_t(first >> 8));
    QTSFileClose(a);
  }
}

TEST(QuickTime, PcmVariants) {
  // One 16-bit value per channel and frame: v = 1000 * frame - 20000 + channel.
  struct Case {
    const char* name;
    const char* codec;
    // The lpcm flags follow the Core Audio format flags: 1 float, 2 big-endian, 4 signed integer,
    // 8 packed.
    uint32_t version, bits, flags;
    bool big, is_signed;
    std::vector<uint8_t> extensions;
  } cases[] = {
      {"lpcm 16 little signed", "lpcm", 2, 16, 4 | 8, false, true, {}},
      {"lpcm 16 big signed", "lpcm", 2, 16, 2 | 4 | 8, true, true, {}},
      {"lpcm 24 big signed", "lpcm", 2, 24, 2 | 4 | 8, true, true, {}},
      {"lpcm 8 unsigned", "lpcm", 2, 8, 8, true, false, {}},
      {"in24 big", "in24", 1, 24, 0, true, true, {}},
      {"in24 little (enda)", "in24", 1, 24, 0, false, true, {0, 0, 0, 10, 'e', 'n', 'd', 'a', 0, 1}},
      {"twos 8 signed", "twos", 0, 8, 0, true, true, {}},
      {"raw 8 unsigned", "raw ", 0, 8, 0, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctest::MovTrack s{"soun", ctest::SoundEntry(c.codec, c.version, 2, c.bits, 22050, c.flags, c.extensions)};
    s.time_scale = 22050;
    s.delta = 1;
    s.samples_per_chunk = 7;
    std::vector<int> values;
    for (int f = 0; f < 40; ++f)
      for (int ch = 0; ch < 2; ++ch) {
        const int v16 = 1000 * f - 20000 + ch;
        values.push_back(v16);
      }
    for (int f = 0; f < 40; ++f) {
      ctest::Bytes b;
      for (int ch = 0; ch < 2; ++ch) {
        const int v16 = values[2 * f + ch];
        // 8-bit stores the top byte of v16, plus 128 when unsigned. 16-bit stores v16 as it is.
        // 24-bit stores v16 shifted up 8 with a low byte of 0x5A that the reader must drop.
        // Example: v16 = -20000 (0xB1E0) gives 0xB1 signed, 0x31 unsigned, and 0xB1E05A in 24
        // bits.
        const uint32_t stored = c.bits == 8 ? uint32_t((v16 >> 8) + (c.is_signed ? 0 : 128)) & 0xFF
                                : c.bits == 16 ? uint32_t(v16) & 0xFFFF
                                               : (uint32_t(v16) << 8 | 0x5A) & 0xFFFFFF;
        const int n = int(c.bits / 8);
        // Writes the n bytes most significant first when big, least significant first otherwise.
        for (int k = 0; k < n; ++k) b.U8(stored >> (8 * (c.big ? n - 1 - k : k)));
      }
      s.samples.push_back(b.d);
    }
    Written w(ctest::BuildMov({s}));
    QTSFILE* r = QTSFileOpen(w.path.c_str(), 1);
    ASSERT_NE(r, nullptr) << QTFileGetError();
    EXPECT_EQ(r->rate, 22050u);
    EXPECT_EQ(r->channels, 2u);
    // 24-bit input is delivered as 16-bit, and 8-bit stays 8-bit.
    EXPECT_EQ(r->bits, c.bits == 8 ? 8u : 16u);
    const std::vector<uint8_t> pcm = AllSound(r);
    ASSERT_EQ(pcm.size(), 80u * r->bits / 8);
    for (size_t i = 0; i < values.size(); ++i) {
      if (c.bits == 8) {
        // 8-bit output is unsigned: the top byte of v16 plus 128, whether the input was signed or
        // not.
        EXPECT_EQ(pcm[i], uint8_t((values[i] >> 8) + 128)) << i;
      } else {
        EXPECT_EQ(int16_t(pcm[2 * i] | pcm[2 * i + 1] << 8), values[i]) << i;
      }
    }
    QTSFileClose(r);
  }
  // 32-bit lpcm with flags 1 | 8 is packed floating point, and the reader must refuse it.
  ctest::MovTrack f{"soun", ctest::SoundEntry("lpcm", 2, 2, 32, 48000, 1 | 8)};
  f.time_scale = 48000;
  f.delta = 1;
  f.samples = {std::vector<uint8_t>(8, 0)};
  Written w(ctest::BuildMov({f}));
  EXPECT_EQ(QTSFileOpen(w.path.c_str(), 1), nullptr);
  EXPECT_NE(std::string(QTFileGetError()).find("floating-point"), std::string::npos) << QTFileGetError();
}

// ---- damaged movies ----

// Reads every frame and the whole sound; returns the frames that decoded, or -1 when
// neither reader opens.
int ReadEverything(const std::string& path) {
  int good = -1;
  if (QTFILE* q = QTFileOpen(path.c_str(), 0, 0)) {
    good = 0;
    // At most 64 frames are read, so a damaged huge count cannot make the loop run long.
    for (uint32_t n = 0; n < q->frames && n < 64; ++n) good += QTFileGet(q) == 0;
    QTFileClose(q);
  }
  if (QTSFILE* s = QTSFileOpen(path.c_str(), 0)) {
    // If only the sound opens, the result is 0 rather than -1.
    good = std::max(good, 0);
    std::vector<uint8_t> buf(4096);
    // Reads at most 64 pieces, stopping early when QTSFileGet returns 0.
    for (int i = 0; i < 64 && QTSFileGet(s, buf.data(), 4096); ++i) {
    }
    QTSFileClose(s);
  }
  return good;
}

TEST(QuickTimeDamaged, TruncatedMoviesNeverCrash) {
  for (const char* name : {"mov_raw24_twos.mov", "mov_jpeg_raw8.mov", "mov_png_in24.mov"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> whole = vtest::ReadFile(Fixture(name));
    EXPECT_EQ(ReadEverything(Fixture(name)), 4);
    vtest::TempDir dir;
    // qtmux puts the movie header last: cuts before it are refused; cuts inside it open
    // only while the tables they need are whole.
    const size_t moov = std::string(whole.begin(), whole.end()).find("moov") - 4;
    // About 98 cuts spread evenly over the file, starting with an empty file.
    for (size_t cut = 0; cut < whole.size(); cut += whole.size() / 97 + 1) {
      const std::string path = dir.File("cut.mov");
      vtest::WriteFile(path, std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
      const int frames = ReadEverything(path);
      // Cuts at or past the movie header only have to return without crashing, so they are not
      // checked.
      if (cut < moov) {
        EXPECT_EQ(frames, -1) << cut;
      }
    }
  }
  // With the header first, cuts in the media data still open and fail their frames only.
  Written w(ctest::BuildMov({RawTrack(24)}, {true}));
  const std::vector<uint8_t> whole = vtest::ReadFile(w.path);
  int frames = 0;
  // The cuts leave 0, 1, 2 and then 3 whole frames, so the decoded counts add up to 6.
  for (size_t cut = whole.size() - 24 * 4; cut < whole.size(); cut += 24) {
    vtest::WriteFile(w.path, std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    frames += ReadEverything(w.path);
  }
  EXPECT_EQ(frames, 0 + 1 + 2 + 3);
}

TEST(QuickTimeDamaged, BadTablesFailCleanly) {
  const std::vector<uint8_t> good = vtest::ReadFile(Fixture("mov_jpeg_raw8.mov"));
  // Offsets count from the first payload byte of the first box of the type (a format's
  // name stands for its description entry); -8 is the box's size.
  struct Case {
    const char* name;
    const char* box;
    long offset;
    uint32_t value;
    int frames;  // frames that still decode; 0: only the sound opens; -1: nothing opens
  } cases[] = {
      {"first sample size huge (the chunk's later samples move too)", "stsz", 12, 0x7FFFFFFF, 0},
      {"sample count huge", "stsz", 8, 0x7FFFFFFF, 4},
      {"chunk offset past the end", "stco", 8, 0x7FFFFFF0, 0},
      {"chunk count huge", "stco", 4, 0xFFFFFFFF, 4},
      {"samples per chunk huge", "stsc", 12, 0xFFFFFFFF, 4},
      {"first chunk zero", "stsc", 8, 0, 0},
      {"time-to-sample delta zero", "stts", 12, 0, 4},
      {"media time scale zero", "mdhd", 12, 0, 4},
      {"movie time scale zero", "mvhd", 12, 0, 4},
      {"picture size huge", "jpeg", 24, 0xFFFF0000, 0},
      {"track box larger than the movie box", "trak", -8, 0x7FFFFFFF, 4},
      {"movie box size below its header", "moov", -8, 4, -1},
      {"description table size huge (it takes in the tables after it)", "stsd", -8, 0xFFFFFFF0, 0},
      {"a JPEG frame's first bytes", "mdat", 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d = good;
    const std::string s(d.begin(), d.end());
    const size_t found = s.find(c.box);
    ASSERT_NE(found, std::string::npos);
    // `found` is where the four-letter type starts, so +4 reaches the first payload byte.
    const size_t at = found + 4 + c.offset;  // found: the type
    // Writes the value big-endian, as box fields are stored.
    for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(c.value >> (24 - 8 * i));
    Written w(d);
    EXPECT_EQ(ReadEverything(w.path), c.frames) << QTFileGetError();
  }
}

TEST(QuickTimeDamaged, NestedAndLoopingBoxes) {
  // Boxes of size 0 (to the end), of size 8 (empty), nested far deeper than any movie, and
  // a child claiming more than its parent: refused or read, never a crash or a hang.
  ctest::Bytes deep;
  std::vector<size_t> open;
  // Opens 5000 nested boxes, alternating moov and trak. `Box` returns a position that `Close` uses
  // to fill in the size, so they are closed innermost first.
  for (int i = 0; i < 5000; ++i) open.push_back(deep.Box(i % 2 ? "trak" : "moov"));
  while (!open.empty()) deep.Close(open.back()), open.pop_back();
  ctest::Bytes zero;
  // A moov of size 0 (to the end) holds a trak of size 0 holding an empty 8-byte mdia.
  zero.Be32(0), zero.Tag("moov"), zero.Be32(0), zero.Tag("trak"), zero.Be32(8), zero.Tag("mdia");
  ctest::Bytes looping;
  // A 16-byte moov whose only child claims 0xFFFFFF00 bytes.
  looping.Be32(16), looping.Tag("moov"), looping.Be32(0xFFFFFF00), looping.Tag("trak");
  for (const auto* bytes : {&deep.d, &zero.d, &looping.d}) {
    Written w(*bytes);
    EXPECT_EQ(ReadEverything(w.path), -1) << QTFileGetError();
  }
}

}  // namespace

namespace {

// qtmux with the headers first and the pictures starting 0.2 s after the sound: its edit
// list puts an empty edit in front of the video.
TEST(QuickTime, GStreamerStartGap) {
  QTFILE* q = QTFileOpen(Fixture("mov_gap_raw24.mov").c_str(), 0, 0);
  ASSERT_NE(q, nullptr) << QTFileGetError();
  // Two frames' time at 10 per second covers the 0.2 s gap, followed by the four pictures.
  EXPECT_EQ(q->frames, 6u);  // two frames' time before the first picture
  EXPECT_EQ(q->rate_num, 10u);
  EXPECT_EQ(q->rate_den, 1u);
  for (int n = 0; n < 6; ++n) {
    ASSERT_EQ(QTFileGet(q), 0);
    const std::vector<uint8_t> want = n < 2 ? std::vector<uint8_t>(32 * 24 * 3, 0) : ctest::RefFrame("ref_rgb.rgb", n - 2, 32, 24);
    EXPECT_EQ(Rgb(q), want) << n;
  }
  QTFileClose(q);
  QTSFILE* s = QTSFileOpen(Fixture("mov_gap_raw24.mov").c_str(), 1);
  ASSERT_NE(s, nullptr) << QTFileGetError();
  EXPECT_EQ(s->total_bytes, 4800u * 2);  // the sound starts at once: 0.6 s
  const std::vector<uint8_t> pcm = AllSound(s), want = vtest::ReadFile(Fixture("ref_s16_mono.raw"));
  ASSERT_EQ(pcm.size(), 9600u);
  // Only the first 6400 bytes (0.4 s) are compared with the reference; the last 3200 bytes are not
  // checked.
  EXPECT_EQ(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 6400), want);
  QTSFileClose(s);
}

}  // namespace
