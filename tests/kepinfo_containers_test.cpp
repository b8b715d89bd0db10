// kepinfo on movies: what it prints about AVI, QuickTime and MP4 files, and the frames and
// sound it writes (compared with what the readers deliver).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediautil/containers/avi.h"
#include "mediautil/images/png.h"
#include "tests/container_util.h"

namespace {

using ctest::Fixture;

// Runs the built kepinfo with the given arguments. 2>&1 folds error messages into the captured
// text so the failure tests can search it, and the tests compare the returned value with the
// tool's exit status.
int Kepinfo(const std::string& args, std::string* out = nullptr) {
  return vtest::RunCommand(vtest::BuiltProgram("tools/kepinfo") + " " + args + " 2>&1", out);
}

// Each case gives a fixture, the exit status expected, and substrings that must all appear
// somewhere in the output. The numbers agree with one another: 4 frames at 10/1 last 0.400 s, and
// so do 3200 samples at 8000 Hz; 4 frames at 30000/1001 give 0.133 s; 3200 samples of 2 channels
// at 8 bits make 6400 bytes, and so do 3200 mono samples at 16 bits.
TEST(KepinfoContainers, DescribesEveryMovieKind) {
  struct Case {
    const char* file;
    int status;
    std::vector<const char*> facts;
  } cases[] = {
      {"avi_bgr24_s16.avi", 0, {"AVI:", "index: idx1", "2 streams, 32x24", "codec 'DIB' (uncompressed), 32x24, 24 bits",
                                "10/1 frames per second (10.000), start 0, 4 frames, 0.400 s",
                                "PCM, 1 channels, 8000 Hz, 16 bits", "3200 samples, 0.400 s"}},
      {"avi_mjpg_u8.avi", 0, {"codec 'MJPG' (Motion-JPEG)", "24/1 frames per second", "2 channels, 8000 Hz, 8 bits"}},
      {"avi_i420.avi", 0, {"codec 'I420' (YUV 4:2:0 (I420))", "30000/1001 frames per second (29.970)", "1 streams"}},
      {"mov_jpeg_raw8.mov", 0, {"QuickTime:", "brand 'qt  '", "video 'vide', codec 'jpeg', 32x24",
                                "4 frames, 0.133 s, 29.970 frames per second",
                                "codec 'raw ', 2 channels, 8000 Hz, 8 bits unsigned PCM", "3200 samples, 0.400 s",
                                "pictures: 4 frames of 32x24 at 30000/1001", "sound: 2 channels, 8000 Hz, 8 bits, 6400 bytes"}},
      {"mov_png_in24.mov", 0, {"codec 'png '", "1 channel, 8000 Hz, 24 bits little-endian PCM",
                               "sound: 1 channels, 8000 Hz, 16 bits, 6400 bytes"}},
      {"mp4_mp4v_mp3.mp4", 0, {"brand 'mp42'", "codec 'mp4v'", "codec 'mp4a'",
                               "pictures: none (The movie's video codec 'mp4v' (MPEG-4 video) is not supported.)",
                               "sound: none (The movie's sound codec 'mp4a' (MPEG-4 audio) is not supported"}},
      {"mp4_fragmented.mp4", 1, {"fragmented movie (moof boxes)"}},
      {"ref_rgb.rgb", 1, {"not a kind of file the media library reads"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out;
    EXPECT_EQ(Kepinfo(Fixture(c.file), &out), c.status);
    // Each fact is searched for on its own, so their order in the output is not checked. A miss
    // prints the fact and the whole output.
    for (const char* fact : c.facts) EXPECT_NE(out.find(fact), std::string::npos) << fact << "\n" << out;
  }
}

// The picture of a PNG kepinfo wrote, as R, G, B.
std::vector<uint8_t> PngRgb(const std::string& path, int w, int h) {
  const std::vector<uint8_t> png = vtest::ReadFile(path);
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  char error[200];
  // The target is a tightly packed w × h buffer of 3 bytes per pixel with stride w * 3. A decode
  // failure is recorded, but the buffer is still returned.
  EXPECT_TRUE(vell::PngDecode(png.data(), png.size(), {bgr.data(), w * 3, w, h, 3}, error, sizeof error)) << error;
  // Swaps bytes 0 and 2 of each pixel, which turns the decoder's B, G, R order into R, G, B.
  for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  return bgr;
}

// One run writes both a frame and the sound. tolerance and share are handed to ShareWithin, whose
// result must reach share: the uncompressed and PNG movies ask for 1.0 at tolerance 0, while the
// JPEG one asks for only 0.8 at 16. A null sound skips the PCM comparison.
TEST(KepinfoContainers, WritesFramesAndSound) {
  struct Case {
    const char* file;
    const char* reference;
    int tolerance;
    double share;
    const char* sound;  // the PCM the WAV must hold
  } cases[] = {
      {"avi_bgr24_s16.avi", "ref_rgb.rgb", 0, 1.0, "ref_s16_mono.raw"},
      {"avi_uyvy_s16.avi", "ref_422.rgb", 4, 1.0, "ref_s16_stereo.raw"},
      {"mov_png_in24.mov", "ref_rgb.rgb", 0, 1.0, nullptr},
      {"mov_jpeg_raw8.mov", "ref_mjpg.rgb", 16, 0.8, "ref_u8_stereo.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vtest::TempDir dir;
    std::string out;
    // --frame counts from 1, as the error below for frame 5 of a 4-frame movie shows.
    ASSERT_EQ(Kepinfo(Fixture(c.file) + " --frame 3 " + dir.File("f.png") + " --sound " + dir.File("s.wav"), &out), 0)
        << out;
    EXPECT_GE(ctest::ShareWithin(PngRgb(dir.File("f.png"), 32, 24), ctest::RefFrame(c.reference, 2, 32, 24), c.tolerance),
              c.share);
    const std::vector<uint8_t> wav = vtest::ReadFile(dir.File("s.wav"));
    // The WAV must hold more than the 44-byte header; the bytes after it are compared with the
    // reference PCM.
    ASSERT_GT(wav.size(), 44u);
    if (c.sound) {
      EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.end()), vtest::ReadFile(Fixture(c.sound)));
    }
  }
  vtest::TempDir dir;
  std::string out;
  // The failure paths: avi_i420.avi has 4 frames and only one stream, so asking for frame 5 or for
  // its sound each fails with status 1.
  EXPECT_EQ(Kepinfo(Fixture("avi_i420.avi") + " --frame 5 " + dir.File("f.png"), &out), 1);
  EXPECT_NE(out.find("frame 5 is past the last frame (4)"), std::string::npos) << out;
  EXPECT_EQ(Kepinfo(Fixture("avi_i420.avi") + " --sound " + dir.File("s.wav"), &out), 1);
  EXPECT_NE(out.find("no auds stream"), std::string::npos) << out;
  EXPECT_EQ(Kepinfo(Fixture("mov_sound_s8.mov") + " --frame 1 " + dir.File("f.png"), &out), 1);
  EXPECT_NE(out.find("has no video track"), std::string::npos) << out;
}

}  // namespace
