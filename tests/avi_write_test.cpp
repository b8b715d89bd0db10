// The AVI writer: files read back in our reader and in GStreamer's avidemux, uncompressed
// exactly and Motion-JPEG within a stated PSNR; the headers players rely on; OpenDML past
// the RIFF limit; the codec setting; failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kepfile.h"
#include "mediautil/containers/avi.h"
#include "tests/container_util.h"

namespace {

using namespace vell;

// 40 x 30 keeps every row a multiple of 4 bytes in both depths (120 bytes at 24 bits, 40 at 8), so
// an uncompressed 24-bit frame is 3600 bytes with no padding.
constexpr int kWidth = 40, kHeight = 30;
// At 25 frames per second this rate gives 22050 / 25 = 882 samples per frame, the count Sound and
// the sound checks use.
constexpr uint32_t kSoundRate = 22050;

// Frame n of the clip as top-down R, G, B: smooth gradients that move (Motion-JPEG keeps
// them well) with a few sharp details.
std::vector<uint8_t> Picture(int n, int w = kWidth, int h = kHeight) {
  // Three bytes per pixel, rows top first, with no padding; the expected output that DibToRgb
  // results and GStreamer's RGB output are compared against.
  std::vector<uint8_t> p(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = &p[(size_t(y) * w + x) * 3];
      // t runs 0 to 509 and advances 20 per frame; the blue line below folds it into a rise and
      // fall, e.g. t = 300 gives 509 - 300 = 209.
      const int t = (n * 20 + x * 3 + y * 2) % 510;
      // Dividing by w - 1 and h - 1 makes the last column and row reach exactly 255; it needs w
      // and h of at least 2.
      d[0] = uint8_t(x * 255 / (w - 1));
      d[1] = uint8_t(y * 255 / (h - 1));
      d[2] = uint8_t(t < 256 ? t : 509 - t);
    }
  return p;
}

// 8-bit frames: index (x + 2y + n) through one of two palettes.
uint8_t Index8(int n, int x, int y) { return uint8_t(x + 2 * y + n); }
// 256 four-byte entries; the fourth byte of each stays 0 from the vector's zero fill. The red byte
// wraps through uint8_t, e.g. entry 100 of palette 0 gives 700 mod 256 = 188.
std::vector<uint8_t> Palette8(int which) {  // B, G, R, 0
  std::vector<uint8_t> p(1024);
  for (int i = 0; i < 256; ++i) {
    p[4 * i] = uint8_t(which ? 255 - i : i);
    p[4 * i + 1] = uint8_t(which ? i : 255 - i);
    p[4 * i + 2] = uint8_t(i * (which ? 3 : 7));
  }
  return p;
}

// The expected output of an 8-bit frame: the same index as Dib8, looked up in the palette, with
// the B, G, R entry reordered to R, G, B.
std::vector<uint8_t> Picture8(int n, int palette) {
  const std::vector<uint8_t> pal = Palette8(palette);
  std::vector<uint8_t> p(size_t(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* c = &pal[4 * Index8(n, x, y)];
      uint8_t* d = &p[(size_t(y) * kWidth + x) * 3];
      d[0] = c[2], d[1] = c[1], d[2] = c[0];
    }
  return p;
}

// Bottom-up DIB rows (B, G, R, padded to 4 bytes) of a top-down R, G, B picture.
std::vector<uint8_t> Dib24(const std::vector<uint8_t>& rgb, int w = kWidth, int h = kHeight) {
  // Rounds a row up to a multiple of 4: 40 pixels give 120 bytes unchanged, 41 would give 123
  // rounded to 124.
  const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> d(stride * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = &rgb[(size_t(y) * w + x) * 3];
      // Row y of the top-down picture lands in row h - 1 - y, since DIB rows are stored bottom
      // first.
      uint8_t* o = &d[stride * size_t(h - 1 - y) + size_t(x) * 3];
      o[0] = s[2], o[1] = s[1], o[2] = s[0];
    }
  return d;
}

std::vector<uint8_t> Dib8(int n) {
  // The same rounding for one byte per pixel; 40 stays 40.
  const size_t stride = (kWidth + 3) & ~3;
  std::vector<uint8_t> d(stride * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) d[stride * size_t(kHeight - 1 - y) + x] = Index8(n, x, y);
  return d;
}

// The sound of frame n at 25 frames per second: 882 stereo 16-bit samples.
std::vector<uint8_t> Sound(int n) {
  // 882 samples of 4 bytes each (left and right 16-bit), 3528 bytes.
  std::vector<uint8_t> s(882 * 4);
  for (int i = 0; i < 882; ++i) {
    // The left phase continues across frames through n * 882 + i, and the right ramp differs per
    // frame, so a sample placed in the wrong frame shows up; both are stored in host byte order.
    const int16_t l = int16_t(8000 * std::sin((n * 882 + i) * 0.05)), r = int16_t(n * 100 - i);
    std::memcpy(&s[4 * i], &l, 2);
    std::memcpy(&s[4 * i + 2], &r, 2);
  }
  return s;
}

// A video stream of 25 frames per second.
AVISTREAM* CreateVideo25(AVIFILE* f) {
  // Only the type and the 1 / 25 timing are set; the frame size and format come later from
  // AVIStreamSetFormat.
  AVISTREAMINFO vi{};
  vi.type = kStreamVideo;
  vi.scale = 1;
  vi.rate = 25;
  return AVIFileCreateStream(f, &vi);
}

// One write setting for WriteClip; ExpectedPicture picks the reference pictures from it.
struct Clip {
  const char* codec;  // AVISaveOptions setting
  int bits;           // 8 (palette, changed at frame 3) or 24
  int frames;
  bool sound;
};

// Writes a clip at 25 frames per second; false (with the error in the test log) on failure.
bool WriteClip(const std::string& path, const Clip& c) {
  AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_CREATE);
  EXPECT_NE(f, nullptr) << AVIGetError();
  if (!f) return false;
  AVISTREAMINFO vi{};
  vi.type = kStreamVideo;
  // The readers expect the handler of the chosen codec, so the compressed stream must replace this
  // value when it writes.
  vi.handler = FourCC("MSVC");
  vi.scale = 1;
  vi.rate = 25;
  vi.frame_right = kWidth;
  vi.frame_bottom = kHeight;
  std::snprintf(vi.name, sizeof vi.name, "pictures");
  AVISTREAM* v = AVIFileCreateStream(f, &vi);
  AVISTREAM* a = nullptr;
  if (c.sound) {
    AVISTREAMINFO ai{};
    ai.type = kStreamAudio;
    // Scale 4 and rate 4 x 22050 give 22050 samples per second, each sample_size 4 bytes (stereo,
    // 16 bits).
    ai.scale = 4;
    ai.rate = kSoundRate * 4;
    ai.sample_size = 4;
    // Read back unchanged by OurReaderReadsBackWhatWasWritten.
    ai.initial_frames = 16540;
    a = AVIFileCreateStream(f, &ai);
    // Describes two-channel 16-bit sound at kSoundRate, matching the caps the GStreamer check asks
    // for.
    const std::vector<uint8_t> wf = ctest::WaveFormatBytes(1, 2, kSoundRate, 16);
    EXPECT_EQ(AVIStreamSetFormat(a, 0, wf.data(), int32_t(wf.size())), 1) << AVIGetError();
  }
  // Filled from the codec setting; CodecSetting covers which settings are accepted.
  AVICOMPRESSOPTIONS o;
  EXPECT_EQ(AVISaveOptions(&o, c.codec), 1) << AVIGetError();
  // Video goes through cs; v is only its source and is never written directly.
  AVISTREAM* cs = AVIMakeCompressedStream(v, &o);
  EXPECT_NE(cs, nullptr) << AVIGetError();
  // If any stream failed to appear, ok stays false, the loop is skipped, and the releases below
  // still run.
  bool ok = v && cs && (!c.sound || a);
  for (int n = 0; ok && n < c.frames; ++n) {
    // 0 for frames 0 to 2 and 1 from frame 3 on.
    const int palette = n >= 3;
    // The format is set at frame 0 and, for 8 bits, once more at frame 3 with the second palette;
    // the readers expect one palette change from this for uncompressed 8-bit clips.
    if (n == 0 || (c.bits == 8 && n == 3)) {
      std::vector<uint8_t> fmt = c.bits == 8 ? ctest::BitmapFormat(kWidth, kHeight, 8, 0, Palette8(palette), 256)
                                             : ctest::BitmapFormat(kWidth, kHeight, 24, 0);
      ok = AVIStreamSetFormat(cs, n, fmt.data(), int32_t(fmt.size())) == 1;
      EXPECT_TRUE(ok) << AVIGetError();
    }
    const std::vector<uint8_t> bits = c.bits == 8 ? Dib8(n) : Dib24(Picture(n));
    int32_t written = 0;
    // The && keeps a failed format from being followed by a write.
    ok = ok && AVIStreamWrite(cs, n, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, &written, nullptr) == 1;
    EXPECT_TRUE(ok) << AVIGetError();
    EXPECT_EQ(written, 1);
    if (ok && a) {
      const std::vector<uint8_t> s = Sound(n);
      // Position -1 appends the sound after what is already written: 3528 bytes, 882 samples.
      ok = AVIStreamWrite(a, -1, int32_t(s.size() / 4), s.data(), int32_t(s.size()), 0, &written, nullptr) == 1;
      EXPECT_TRUE(ok) << AVIGetError();
      EXPECT_EQ(written, 882);
    }
  }
  // The compressed stream goes before its source and the streams before the file; AVIFileRelease
  // returns what is still open, and 0 is required for success.
  AVIStreamRelease(cs);
  AVIStreamRelease(v);
  AVIStreamRelease(a);
  const int32_t left = AVIFileRelease(f);
  EXPECT_EQ(left, 0) << AVIGetError();
  return ok && left == 0;
}

// The palette index here must follow the one WriteClip uses: palette 1 from frame 3.
std::vector<uint8_t> ExpectedPicture(const Clip& c, int n) { return c.bits == 8 ? Picture8(n, n >= 3) : Picture(n); }

// The first `size` bytes after the first `tag` in a file.
uint32_t FieldAfter(const std::vector<uint8_t>& d, const char* tag, size_t offset) {
  const size_t at = std::string(d.begin(), d.end()).find(tag) + 8 + offset;
  uint32_t v;
  std::memcpy(&v, &d[at], 4);
  return v;
}

TEST(AviWrite, OurReaderReadsBackWhatWasWritten) {
  // Both codecs at both depths; the 8-bit Motion-JPEG clip has 5 frames, so it still passes the
  // palette change at frame 3.
  const Clip clips[] = {{"DIB", 24, 6, true}, {"DIB", 8, 6, false}, {"MJPG:90", 24, 6, true}, {"MJPG:90", 8, 5, false}};
  for (const Clip& c : clips) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.bits));
    vtest::TempDir dir;
    const std::string path = dir.File("out.avi");
    ASSERT_TRUE(WriteClip(path, c));
    // Only the Motion-JPEG settings begin with 'M'.
    const bool mjpeg = c.codec[0] == 'M';
    AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_READ);
    ASSERT_NE(f, nullptr) << AVIGetError();
    // A file this small stays within one RIFF, so the reader uses the AVI 1.0 index.
    EXPECT_EQ(AVIFileIndexKind(f), AVI_INDEX_IDX1);
    AVIFILEINFO fi;
    AVIFileInfo(f, &fi);
    EXPECT_EQ(fi.streams, c.sound ? 2u : 1u);
    EXPECT_EQ(fi.width, uint32_t(kWidth));
    EXPECT_EQ(fi.height, uint32_t(kHeight));
    // 1000000 / 25 = 40000.
    EXPECT_EQ(fi.scale, 40000u);  // microseconds per frame
    EXPECT_EQ(fi.length, uint32_t(c.frames));
    AVISTREAM* v = AVIFileGetStream(f, kStreamVideo, 0);
    ASSERT_NE(v, nullptr);
    AVISTREAMINFO info;
    AVIStreamInfo(v, &info);
    EXPECT_EQ(info.handler, mjpeg ? kCodecMjpeg : kCodecUncompressed);
    EXPECT_EQ(info.rate, 25u);
    EXPECT_EQ(info.scale, 1u);
    EXPECT_EQ(info.length, uint32_t(c.frames));
    EXPECT_STREQ(info.name, "pictures");
    // The test expects a counted format change only for the uncompressed 8-bit clip, where frame 3
    // brings the second palette.
    EXPECT_EQ(info.format_change_count, c.bits == 8 && !mjpeg ? 1u : 0u);
    uint32_t largest = 0;
    for (int n = 0; n < c.frames; ++n) {
      int32_t bytes = 0;
      // With no buffer the read reports only the frame's size, so this loop finds the largest
      // frame for the suggested-buffer check.
      AVIStreamRead(v, n, 1, nullptr, 0, &bytes, nullptr);
      largest = std::max(largest, uint32_t(bytes));
    }
    EXPECT_EQ(info.suggested_buffer_size, largest);
    AVIGETFRAME* g = AVIStreamGetFrameOpen(v, nullptr);
    ASSERT_NE(g, nullptr) << AVIGetError();
    for (int n = 0; n < c.frames; ++n) {
      const uint8_t* dib = AVIStreamGetFrame(g, n);
      ASSERT_NE(dib, nullptr) << AVIGetError();
      const std::vector<uint8_t> got = ctest::DibToRgb(dib), want = ExpectedPicture(c, n);
      if (mjpeg) {
        // The 8-bit clip changes colour at every pixel, which Motion-JPEG keeps less well.
        EXPECT_GE(ctest::Psnr(got, want), c.bits == 8 ? 23.0 : 40.0) << "frame " << n;
      } else {
        EXPECT_EQ(got, want) << "frame " << n;
        // Byte 14 of the bitmap header is the low byte of the bit count, so uncompressed frames
        // come back at the depth they were written in.
        EXPECT_EQ(dib[14], c.bits);
      }
    }
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(v);
    if (c.sound) {
      AVISTREAM* a = AVIFileGetStream(f, kStreamAudio, 0);
      ASSERT_NE(a, nullptr);
      AVIStreamInfo(a, &info);
      // The length counts samples, not bytes: 882 per frame.
      EXPECT_EQ(info.length, uint32_t(882 * c.frames));
      EXPECT_EQ(info.initial_frames, 16540u);
      std::vector<uint8_t> all(882 * 4 * c.frames), want;
      int32_t bytes = 0;
      // One read across all frames checks that the audio chunks join with no gap or overlap.
      ASSERT_EQ(AVIStreamRead(a, 0, 882 * c.frames, all.data(), int32_t(all.size()), &bytes, nullptr), 1);
      for (int n = 0; n < c.frames; ++n) {
        const std::vector<uint8_t> s = Sound(n);
        want.insert(want.end(), s.begin(), s.end());
      }
      EXPECT_EQ(all, want);
      AVIStreamRelease(a);
    }
    AVIFileRelease(f);
    // Header fields players read: the frame total, the streams, the index flag, every
    // idx1 entry a key frame.
    const std::vector<uint8_t> bytes = vtest::ReadFile(path);
    // Offsets in the main AVI header: 12 flags, 16 total frames, 24 streams, 28 suggested buffer
    // size.
    EXPECT_EQ(FieldAfter(bytes, "avih", 16), uint32_t(c.frames));
    EXPECT_EQ(FieldAfter(bytes, "avih", 24), c.sound ? 2u : 1u);
    // 0x10 is the flag that the file has an index.
    EXPECT_NE(FieldAfter(bytes, "avih", 12) & 0x10, 0u);
    EXPECT_GE(FieldAfter(bytes, "avih", 28), largest);
    const size_t idx1 = std::string(bytes.begin(), bytes.end()).rfind("idx1");
    // Each idx1 entry is 16 bytes (chunk id, flags, offset, size); e.g. 6 frames with sound give
    // 12 entries, and the 8-bit uncompressed clip gives 6 plus one palette change.
    const uint32_t entries = FieldAfter(bytes, "idx1", -4) / 16;
    EXPECT_EQ(entries, uint32_t(c.frames * (c.sound ? 2 : 1) + (c.bits == 8 && !mjpeg)));
    for (uint32_t e = 0; e < entries; ++e) {
      // The 8 skips the idx1 tag and its size.
      const uint8_t* en = &bytes[idx1 + 8 + 16 * e];
      uint32_t flags;
      std::memcpy(&flags, en + 4, 4);
      // Chunk ids end in "pc" for a palette change, as in "00pc".
      if (en[2] == 'p' && en[3] == 'c') {
        EXPECT_EQ(flags, 0x100u) << e;  // a palette change takes no time
      } else {
        EXPECT_EQ(flags, 0x10u) << e;   // a key frame
      }
    }
  }
}

// Runs a GStreamer pipeline that decodes `path` to raw bytes; returns them.
std::vector<uint8_t> GStreamerDecode(const std::string& path, const std::string& branch, const std::string& out) {
  std::string text;
  // Standard error is folded into text so a failing pipeline's messages appear in the test log;
  // the decoded bytes are read back from out.
  const std::string cmd = "gst-launch-1.0 filesrc location=" + path + " ! avidemux name=d " + branch +
                          " ! filesink location=" + out + " 2>&1";
  EXPECT_EQ(vtest::RunCommand(cmd, &text), 0) << cmd << "\n" << text;
  return vtest::ReadFile(out);
}

bool HaveGStreamer() {
  // Both elements are needed: avidemux for every clip and jpegdec for the Motion-JPEG one.
  return vtest::RunCommand("gst-inspect-1.0 avidemux >/dev/null 2>&1 && gst-inspect-1.0 jpegdec >/dev/null 2>&1") == 0;
}

TEST(AviWrite, GStreamerReadsOurFiles) {
  if (!HaveGStreamer()) GTEST_SKIP() << "GStreamer's avidemux is not installed (scripts/setup.sh installs it)";
  // The 8-bit clip stops at 3 frames, before WriteClip changes the palette, so only the first
  // palette is written.
  const Clip clips[] = {{"DIB", 24, 6, true}, {"DIB", 8, 3, false}, {"MJPG:90", 24, 6, true}};
  for (const Clip& c : clips) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.bits));
    vtest::TempDir dir;
    const std::string path = dir.File("out.avi");
    ASSERT_TRUE(WriteClip(path, c));
    const bool mjpeg = c.codec[0] == 'M';
    const std::vector<uint8_t> pictures =
        GStreamerDecode(path, std::string("d.video_0 ! ") + (mjpeg ? "jpegdec ! " : "") +
                                  "videoconvert ! video/x-raw,format=RGB", dir.File("video.rgb"));
    // One RGB frame is 40 x 30 x 3 = 3600 bytes, so the output must be exactly frames times that.
    const size_t frame = size_t(kWidth) * kHeight * 3;
    ASSERT_EQ(pictures.size(), frame * c.frames);
    for (int n = 0; n < c.frames; ++n) {
      const std::vector<uint8_t> got(pictures.begin() + frame * n, pictures.begin() + frame * (n + 1));
      if (mjpeg) {
        EXPECT_GE(ctest::Psnr(got, ExpectedPicture(c, n)), 35.0) << "frame " << n;
      } else {
        EXPECT_EQ(got, ExpectedPicture(c, n)) << "frame " << n;
      }
    }
    if (c.sound) {
      const std::vector<uint8_t> sound =
          GStreamerDecode(path, "d.audio_0 ! audio/x-raw,format=S16LE,rate=22050,channels=2", dir.File("sound.raw"));
      std::vector<uint8_t> want;
      for (int n = 0; n < c.frames; ++n) {
        const std::vector<uint8_t> s = Sound(n);
        want.insert(want.end(), s.begin(), s.end());
      }
      EXPECT_EQ(sound, want);
    }
  }
}

TEST(AviWrite, OpenDmlPastTheRiffLimit) {
  // A 64 KB limit stands in for 1 GB: 40 frames of 3600 bytes need three RIFFs.
  AVISetRiffLimit(64 * 1024);
  vtest::TempDir dir;
  const std::string path = dir.File("big.avi");
  const Clip c{"DIB", 24, 40, true};
  const bool written = WriteClip(path, c);
  // Reset before the assertion so a failed write does not leave the small limit for later tests.
  AVISetRiffLimit(0);
  ASSERT_TRUE(written);
  const std::vector<uint8_t> bytes = vtest::ReadFile(path);
  const std::string text(bytes.begin(), bytes.end());
  size_t riffs = 0;
  // Each RIFF after the first is typed AVIX, so three RIFFs give two.
  for (size_t at = text.find("AVIX"); at != std::string::npos; at = text.find("AVIX", at + 4)) ++riffs;
  EXPECT_GE(riffs, 2u);
  // indx is the OpenDML stream index that the reader needs once frames lie past the first RIFF.
  EXPECT_NE(text.find("indx"), std::string::npos);
  AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_READ);
  ASSERT_NE(f, nullptr) << AVIGetError();
  EXPECT_EQ(AVIFileIndexKind(f), AVI_INDEX_OPENDML);
  AVIFILEINFO fi;
  AVIFileInfo(f, &fi);
  EXPECT_EQ(fi.length, 40u);
  // The main header's total counts only the first RIFF's frames; the bounds show it is neither all
  // 40 nor a token few.
  const uint32_t first_riff_frames = FieldAfter(bytes, "avih", 16);
  EXPECT_GT(first_riff_frames, 5u);
  EXPECT_LT(first_riff_frames, 40u);
  AVISTREAM* v = AVIFileGetStream(f, kStreamVideo, 0);
  AVISTREAM* a = AVIFileGetStream(f, kStreamAudio, 0);
  // The streams are read after the file is released, so the test expects them to hold on to what
  // they need.
  AVIFileRelease(f);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(AVIStreamLength(v), 40);
  EXPECT_EQ(AVIStreamLength(a), 40 * 882);
  AVIGETFRAME* g = AVIStreamGetFrameOpen(v, nullptr);
  for (int n = 0; n < 40; ++n) {
    const uint8_t* dib = AVIStreamGetFrame(g, n);
    ASSERT_NE(dib, nullptr) << n << ": " << AVIGetError();
    EXPECT_EQ(ctest::DibToRgb(dib), Picture(n)) << n;
  }
  AVIStreamGetFrameClose(g);
  std::vector<uint8_t> s(882 * 4);
  // Frame 39's sound starts at sample 882 x 39.
  ASSERT_EQ(AVIStreamRead(a, 882 * 39, 882, s.data(), int32_t(s.size()), nullptr, nullptr), 1);
  EXPECT_EQ(s, Sound(39));
  AVIStreamRelease(v);
  AVIStreamRelease(a);
  // The first RIFF alone is a complete AVI 1.0 file for readers that stop there.
  const uint32_t first_riff = FieldAfter(bytes, "RIFF", -4) + 8;
  vtest::WriteFile(dir.File("first.avi"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + first_riff));
  AVIFILE* first = AVIFileOpen(dir.File("first.avi").c_str(), AVI_OPEN_READ);
  ASSERT_NE(first, nullptr) << AVIGetError();
  EXPECT_EQ(AVIFileIndexKind(first), AVI_INDEX_IDX1);
  AVISTREAM* fv = AVIFileGetStream(first, kStreamVideo, 0);
  // A reader of the cut file sees just the frames that the main header counts.
  EXPECT_EQ(AVIStreamLength(fv), int32_t(first_riff_frames));
  AVIStreamRelease(fv);
  AVIFileRelease(first);
  if (HaveGStreamer()) {
    const std::vector<uint8_t> pictures =
        GStreamerDecode(path, "d.video_0 ! videoconvert ! video/x-raw,format=RGB", dir.File("video.rgb"));
    const size_t frame = size_t(kWidth) * kHeight * 3;
    ASSERT_EQ(pictures.size(), frame * 40);
    // Only the last frame is compared, the one that lies furthest into the extra RIFFs.
    EXPECT_EQ(std::vector<uint8_t>(pictures.end() - frame, pictures.end()), Picture(39));
  }
}

TEST(AviWrite, CodecSetting) {
  struct Case {
    const char* setting;
    const char* profile;  // contents of the profile file, or null for none
    int32_t result;
    uint32_t handler, quality;
  } cases[] = {
      {"DIB", nullptr, 1, kCodecUncompressed, 10000},   {"uncompressed", nullptr, 1, kCodecUncompressed, 10000},
      {"mjpg", nullptr, 1, kCodecMjpeg, 9000},          {"MJPG:55", nullptr, 1, kCodecMjpeg, 5500},
      {"MJPG:0", nullptr, 0, 0, 0},                     {"MJPG:101", nullptr, 0, 0, 0},
      {"MJPG:x", nullptr, 0, 0, 0},                     {"H264", nullptr, 0, 0, 0},
      {nullptr, nullptr, 1, kCodecUncompressed, 10000}, {"", "[Kestrune]\nAVICodec = MJPG:70\n", 1, kCodecMjpeg, 7000},
      {nullptr, "[Other]\nAVICodec=MJPG\n[kestrune]\navicodec=DIB\n", 1, kCodecUncompressed, 10000},
  };
  vtest::TempDir dir;
  const std::string profile = dir.File("profile.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(null)") + (c.profile ? " with profile" : ""));
    // The profile file is rewritten only for cases that have one; other cases point at none.ini,
    // which is never created.
    if (c.profile) vtest::WriteFile(profile, std::vector<uint8_t>(c.profile, c.profile + std::strlen(c.profile)));
    setenv("KESTRUNE_PROFILE", c.profile ? profile.c_str() : dir.File("none.ini").c_str(), 1);
    AVICOMPRESSOPTIONS o{};
    EXPECT_EQ(AVISaveOptions(&o, c.setting), c.result);
    if (c.result) {
      EXPECT_EQ(o.handler, c.handler);
      EXPECT_EQ(o.quality, c.quality);
    } else {
      EXPECT_NE(std::string(AVIGetError()), "");
    }
  }
  // Cleared so later tests are not affected.
  unsetenv("KESTRUNE_PROFILE");
}

TEST(AviWrite, MisuseAndFullDiskFailWithAText) {
  vtest::TempDir dir;
  // The directory does not exist, so creating fails and leaves a message.
  EXPECT_EQ(AVIFileOpen(dir.File("missing/out.avi").c_str(), AVI_OPEN_CREATE), nullptr);
  EXPECT_NE(std::string(AVIGetError()).find("Error creating"), std::string::npos) << AVIGetError();

  AVIFILE* f = AVIFileOpen(dir.File("out.avi").c_str(), AVI_OPEN_CREATE);
  ASSERT_NE(f, nullptr);
  AVISTREAMINFO vi{};
  vi.type = kStreamVideo;
  // A video stream with a zero rate is refused.
  EXPECT_EQ(AVIFileCreateStream(f, &vi), nullptr);  // no rate
  vi.scale = 1;
  vi.rate = 10;
  AVISTREAM* v = AVIFileCreateStream(f, &vi);
  ASSERT_NE(v, nullptr);
  const std::vector<uint8_t> bits = Dib24(Picture(0));
  // Frames cannot be written before the stream has a format.
  EXPECT_EQ(AVIStreamWrite(v, 0, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr), 0);
  EXPECT_NE(std::string(AVIGetError()).find("format must be set"), std::string::npos) << AVIGetError();
  const std::vector<uint8_t> fmt = ctest::BitmapFormat(kWidth, kHeight, 24, 0);
  ASSERT_EQ(AVIStreamSetFormat(v, 0, fmt.data(), int32_t(fmt.size())), 1);
  ASSERT_EQ(AVIStreamWrite(v, 0, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr), 1);
  // A second write at position 0 is refused.
  EXPECT_EQ(AVIStreamWrite(v, 0, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr), 0);
  const std::vector<uint8_t> other = ctest::BitmapFormat(kWidth, kHeight * 2, 24, 0);
  // A format change that alters the frame size is refused.
  EXPECT_EQ(AVIStreamSetFormat(v, 1, other.data(), int32_t(other.size())), 0);
  // A later position leaves empty frames between (they repeat the frame before).
  ASSERT_EQ(AVIStreamWrite(v, 3, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr), 1);
  AVIStreamRelease(v);
  ASSERT_EQ(AVIFileRelease(f), 0) << AVIGetError();
  AVISTREAM* r = AVIStreamOpenFromFile(dir.File("out.avi").c_str(), kStreamVideo, 0);
  ASSERT_NE(r, nullptr);
  // Frames 1 and 2 were never written, yet the length is 4 because frame 3 was.
  EXPECT_EQ(AVIStreamLength(r), 4);
  AVIGETFRAME* g = AVIStreamGetFrameOpen(r, nullptr);
  ASSERT_NE(g, nullptr);
  for (int n = 0; n < 4; ++n) {
    const uint8_t* dib = AVIStreamGetFrame(g, n);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(ctest::DibToRgb(dib), Picture(0)) << n;
  }
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(r);

  // A full disk: the writes fail and the final release says so.
  if (FILE* probe = std::fopen("/dev/full", "w")) {
    std::fclose(probe);
    AVIFILE* full = AVIFileOpen("/dev/full", AVI_OPEN_CREATE);
    ASSERT_NE(full, nullptr) << AVIGetError();
    AVISTREAM* s = AVIFileCreateStream(full, &vi);
    ASSERT_EQ(AVIStreamSetFormat(s, 0, fmt.data(), int32_t(fmt.size())), 1);
    int failures = 0;
    // Not every write needs to fail, since data may be held before reaching the file; at least one
    // failure is required.
    for (int n = 0; n < 40; ++n)
      failures += AVIStreamWrite(s, n, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr) == 0;
    EXPECT_GT(failures, 0);
    AVIStreamRelease(s);
    // -1 reports that the file could not be finished.
    EXPECT_EQ(AVIFileRelease(full), -1);
    EXPECT_NE(std::string(AVIGetError()).find("disk full"), std::string::npos) << AVIGetError();
  }
}


// An 8-bit format whose colour count says more than 256 (with that many entries after the
// header) gives the stream the first 256; the rest must not be copied anywhere. Both for
// a palette change of an uncompressed stream and for the frames Motion-JPEG compresses
// (busy pictures: about 24.5 dB at quality 95).
TEST(AviWrite, PalettesClaimingMoreThan256ColoursKeepTheFirst256) {
  for (const char* codec : {"DIB", "MJPG:95"}) {
    SCOPED_TRACE(codec);
    vtest::TempDir dir;
    const std::string path = dir.File("out.avi");
    AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_CREATE);
    ASSERT_NE(f, nullptr) << AVIGetError();
    AVISTREAM* v = CreateVideo25(f);
    AVICOMPRESSOPTIONS o;
    ASSERT_EQ(AVISaveOptions(&o, codec), 1) << AVIGetError();
    AVISTREAM* cs = AVIMakeCompressedStream(v, &o);
    ASSERT_NE(cs, nullptr) << AVIGetError();
    for (int n = 0; n < 2; ++n) {
      std::vector<uint8_t> entries = Palette8(n);
      // 44 extra entries of 4 bytes; the values wrap through uint8_t.
      for (int i = 0; i < 44 * 4; ++i) entries.push_back(uint8_t(0xA5 + i));  // entries 256 to 299
      // Frame 0 carries the extra bytes but claims 256; frame 1, a palette change, claims 300.
      const std::vector<uint8_t> fmt = ctest::BitmapFormat(kWidth, kHeight, 8, 0, entries, n ? 300 : 256);
      ASSERT_EQ(AVIStreamSetFormat(cs, n, fmt.data(), int32_t(fmt.size())), 1) << AVIGetError();
      const std::vector<uint8_t> bits = Dib8(n);
      ASSERT_EQ(AVIStreamWrite(cs, n, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr), 1)
          << AVIGetError();
    }
    AVIStreamRelease(cs);
    AVIStreamRelease(v);
    ASSERT_EQ(AVIFileRelease(f), 0) << AVIGetError();
    AVISTREAM* r = AVIStreamOpenFromFile(path.c_str(), kStreamVideo, 0);
    ASSERT_NE(r, nullptr) << AVIGetError();
    BitmapHeader want{};
    // Asks for 24-bit frames so the 8-bit and Motion-JPEG streams are compared the same way.
    want.bit_count = 24;
    AVIGETFRAME* g = AVIStreamGetFrameOpen(r, &want);
    ASSERT_NE(g, nullptr) << AVIGetError();
    for (int n = 0; n < 2; ++n) {
      const uint8_t* dib = AVIStreamGetFrame(g, n);
      ASSERT_NE(dib, nullptr) << AVIGetError();
      // Frame n used palette n; 99 dB demands an exact match from the uncompressed stream.
      EXPECT_GE(ctest::Psnr(ctest::DibToRgb(dib), Picture8(n, n)), codec[0] == 'D' ? 99.0 : 23.0) << n;
    }
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(r);
  }
}

}  // namespace

namespace {

// Past 1 GB for real: 1400 uncompressed 640 x 480 frames (1.3 GB) with sound, or as many
// as $VELL_LARGE_AVI_FRAMES says (5000 make 4.6 GB, past 32-bit offsets). Not part of the
// default run (it writes and reads that much); scripts/avi_large_test.sh runs it.
TEST(AviWriteLarge, DISABLED_PastOneGigabyteReadsInGStreamerAndOurReader) {
  constexpr int w = 640, h = 480;
  const char* wanted = std::getenv("VELL_LARGE_AVI_FRAMES");
  // A missing, zero, negative or non-numeric value gives the default 1400.
  const int frames = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 1400;
  // 640 x 3 = 1920 bytes, already a multiple of 4, so rows need no padding.
  const uint32_t stride = w * 3;
  auto frame = [&](int n) {
    std::vector<uint8_t> bits(size_t(stride) * h);
    // Each row is one byte value that changes with n and y, so a shifted row or a wrong frame does
    // not compare equal.
    for (int y = 0; y < h; ++y) std::memset(&bits[size_t(y) * stride], (n * 7 + y) & 255, stride);
    // Row 0 in memory is the bottom row of the picture.
    std::memcpy(bits.data(), &n, sizeof n);  // bottom row starts with the frame number
    return bits;
  };
  vtest::TempDir dir;
  const std::string path = dir.File("large.avi");
  AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_CREATE);
  ASSERT_NE(f, nullptr) << AVIGetError();
  AVISTREAM* v = CreateVideo25(f);
  AVISTREAMINFO ai{};
  ai.type = kStreamAudio;
  ai.scale = 4;
  // Stereo 16-bit at 44100; 1764 samples per frame is 44100 / 25.
  ai.rate = 44100 * 4;
  ai.sample_size = 4;
  AVISTREAM* a = AVIFileCreateStream(f, &ai);
  const std::vector<uint8_t> vf = ctest::BitmapFormat(w, h, 24, 0), af = ctest::WaveFormatBytes(1, 2, 44100, 16);
  ASSERT_EQ(AVIStreamSetFormat(v, 0, vf.data(), int32_t(vf.size())), 1);
  ASSERT_EQ(AVIStreamSetFormat(a, 0, af.data(), int32_t(af.size())), 1);
  std::vector<uint8_t> sound(1764 * 4, 0x11);
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t> bits = frame(n);
    ASSERT_EQ(AVIStreamWrite(v, n, 1, bits.data(), int32_t(bits.size()), AVI_KEYFRAME, nullptr, nullptr), 1)
        << AVIGetError();
    ASSERT_EQ(AVIStreamWrite(a, -1, 1764, sound.data(), int32_t(sound.size()), 0, nullptr, nullptr), 1);
  }
  AVIStreamRelease(v);
  AVIStreamRelease(a);
  ASSERT_EQ(AVIFileRelease(f), 0) << AVIGetError();
  const uint64_t size = kepfilesize(path.c_str());
  std::printf("wrote %llu bytes\n", static_cast<unsigned long long>(size));
  // 1400 frames of 921600 bytes come to about 1.29e9, past 2^30.
  EXPECT_GT(size, 1ull << 30);

  AVIFILE* r = AVIFileOpen(path.c_str(), AVI_OPEN_READ);
  ASSERT_NE(r, nullptr) << AVIGetError();
  EXPECT_EQ(AVIFileIndexKind(r), AVI_INDEX_OPENDML);
  AVISTREAM* rv = AVIFileGetStream(r, kStreamVideo, 0);
  AVISTREAM* ra = AVIFileGetStream(r, kStreamAudio, 0);
  AVIFileRelease(r);
  EXPECT_EQ(AVIStreamLength(rv), frames);
  EXPECT_EQ(AVIStreamLength(ra), frames * 1764);
  std::vector<uint8_t> got(size_t(stride) * h);
  for (int n = 0; n < frames; ++n) {
    int32_t bytes = 0;
    ASSERT_EQ(AVIStreamRead(rv, n, 1, got.data(), int32_t(got.size()), &bytes, nullptr), 1) << n;
    ASSERT_EQ(got, frame(n)) << n;
  }
  AVIStreamRelease(rv);
  AVIStreamRelease(ra);

  // Our reader's checks above still count when GStreamer is absent.
  if (vtest::RunCommand("gst-inspect-1.0 avidemux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GStreamer";
  // GStreamer: every frame arrives; the last one is kept and compared.
  std::string text;
  const std::string cmd = "gst-launch-1.0 filesrc location=" + path +
                          " ! avidemux name=d d.video_0 ! identity silent=false ! videoconvert ! "
                          "video/x-raw,format=BGR ! multifilesink max-files=1 location=" + dir.File("last%d.bgr") +
                          " -v 2>&1 | grep -c 'chain.*identity0:sink'";
  ASSERT_EQ(vtest::RunCommand(cmd, &text), 0) << text;
  // grep -c prints the count, so every frame must have passed through.
  EXPECT_EQ(std::stoi(text), frames);
  const std::vector<uint8_t> last = vtest::ReadFile(dir.File("last" + std::to_string(frames - 1) + ".bgr"));
  const std::vector<uint8_t> want = frame(frames - 1);
  ASSERT_EQ(last.size(), want.size());
  // Row y of GStreamer's output matches row h - 1 - y of the bottom-up frame.
  for (int y = 0; y < h; ++y)  // GStreamer's rows run top first
    ASSERT_EQ(std::memcmp(&last[size_t(y) * stride], &want[size_t(h - 1 - y) * stride], stride), 0) << y;
}

}  // namespace
