// The sound input reader on AVI and QuickTime/MP4 movies made by GStreamer (the containers'
// fixtures, with the PCM GStreamer was given beside them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kepsound.h"
#include "tests/sound_fixtures.h"
#include "tests/testutil.h"

namespace {

using vtest::Bytes;

std::string Fixture(const std::string& name) { return std::string(VELL_SOURCE_DIR) + "/tests/fixtures/containers/" + name; }

SFILE* Open(const std::string& path, uint32_t rate = 0, uint32_t bits = 0, uint32_t channels = 0, int32_t start = 0,
            int32_t end = 0, uint32_t track = 0) {
  return SFileOpen(path.c_str(), rate, bits, channels, start, end, track, 0, 0, 0, vtest::Messages::Callback);
}

// How the reference PCM was stored, and what the reader delivers from it.
enum class Stored { kSame, kBigEndian16, kSigned8, kLittle24 };

Bytes AsDelivered(const Bytes& stored, Stored how) {
  Bytes out;
  for (size_t i = 0; i < stored.size();) {
    switch (how) {
      case Stored::kSame:
        out.push_back(stored[i++]);
        break;
      case Stored::kBigEndian16:
        out.push_back(stored[i + 1]);
        out.push_back(stored[i]);
        i += 2;
        break;
      case Stored::kSigned8:
        out.push_back(uint8_t(stored[i++] ^ 0x80));
        break;
      case Stored::kLittle24:  // the top 16 bits
        out.push_back(stored[i + 1]);
        out.push_back(stored[i + 2]);
        i += 3;
        break;
    }
  }
  return out;
}

struct Movie {
  const char* file;
  const char* type;
  uint32_t kind, bits, channels;
  const char* reference;
  Stored stored;
  uint32_t fps;  // picture rate for frame numbers (15 without pictures)
};

const Movie kMovies[] = {
    {"avi_bgr24_s16.avi", "AVI", SFILE_KIND_AVI, 16, 1, "ref_s16_mono.raw", Stored::kSame, 10},
    {"avi_bgrx32_u8.avi", "AVI", SFILE_KIND_AVI, 8, 2, "ref_u8_stereo.raw", Stored::kSame, 25},
    {"avi_uyvy_s16.avi", "AVI", SFILE_KIND_AVI, 16, 2, "ref_s16_stereo.raw", Stored::kSame, 12},
    {"avi_mjpg_u8.avi", "AVI", SFILE_KIND_AVI, 8, 2, "ref_u8_stereo.raw", Stored::kSame, 24},
    {"mov_raw24_twos.mov", "QuickTime", SFILE_KIND_QUICKTIME, 16, 2, "ref_s16be_stereo.raw", Stored::kBigEndian16, 10},
    {"mov_2vuy_sowt.mov", "QuickTime", SFILE_KIND_QUICKTIME, 16, 1, "ref_s16_mono.raw", Stored::kSame, 10},
    {"mov_jpeg_raw8.mov", "QuickTime", SFILE_KIND_QUICKTIME, 8, 2, "ref_u8_stereo.raw", Stored::kSame, 10},
    // A movie's frame numbers count its pictures over the movie's whole duration: here four
    // pictures (shown at 12 per second) in a movie of 0.4 s.
    {"mov_png_in24.mov", "QuickTime", SFILE_KIND_QUICKTIME, 16, 1, "ref_s24_mono.raw", Stored::kLittle24, 10},
    {"mov_sound_s8.mov", "QuickTime", SFILE_KIND_QUICKTIME, 8, 1, "ref_s8_mono.raw", Stored::kSigned8, 15},
};

TEST(SFileMovies, SoundOfAviAndQuickTimeMovies) {
  for (const Movie& m : kMovies) {
    SCOPED_TRACE(m.file);
    const Bytes want = AsDelivered(vtest::ReadFile(Fixture(m.reference)), m.stored);
    ASSERT_EQ(want.size(), 3200u * m.bits / 8 * m.channels);  // 0.4 s at 8000 Hz
    SFILE* s = Open(Fixture(m.file));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->type_name, m.type);
    EXPECT_EQ(s->kind, m.kind);
    EXPECT_EQ(s->source_rate, 8000u);
    EXPECT_EQ(s->bits, m.bits);
    EXPECT_EQ(s->channels, m.channels);
    EXPECT_EQ(s->total_bytes, want.size());
    EXPECT_EQ(uint64_t(s->frame_rate_num), uint64_t(s->frame_rate_den) * m.fps);
    EXPECT_TRUE(vtest::ReadAll(s, 999) == want);
    SFileReset(s);
    EXPECT_TRUE(vtest::ReadAll(s, 4096) == want);
    SFileClose(s);

    // Frames 2 and 3 of the pictures; and the whole sound converted on the way.
    const size_t frame = m.bits / 8 * m.channels;
    s = Open(Fixture(m.file), 0, 0, 0, -2, -3);
    ASSERT_NE(s, nullptr);
    // From the start of frame 2, for the length of two frames (each rounded down).
    const size_t from = 8000 / m.fps, to = from + 2 * 8000 / m.fps;
    EXPECT_TRUE(vtest::ReadAll(s) == Bytes(want.begin() + long(from * frame), want.begin() + long(to * frame)));
    SFileClose(s);
    s = Open(Fixture(m.file), 22050, 16, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(vtest::ReadAll(s) == vtest::ModelConvert(want, 8000, m.bits, m.channels, 22050, 16, 2));
    SFileClose(s);
  }
}

TEST(SFileMovies, MoviesWithoutReadableSoundSayWhy) {
  struct Case {
    const char* file;
    uint32_t track;
    const char* reason;  // the warning, or null
  };
  const Case cases[] = {
      {"mp4_mp4v_mp3.mp4", 0, "The movie's sound codec 'mp4a' (MPEG-4 audio) is not supported (16 bits, 1 channel)."},
      {"avi_gray8.avi", 0, "The AVI file has no sound stream of that number."},
      {"avi_bgr24_s16.avi", 1, "The AVI file has no sound stream of that number."},
      {"mov_raw24_twos.mov", 1, nullptr},
      {"mp4_fragmented.mp4", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vtest::Messages::Log().clear();
    EXPECT_EQ(Open(Fixture(c.file), 0, 0, 0, 0, 0, c.track), nullptr);
    EXPECT_TRUE(vtest::Messages::Has("Error opening the audio input file.", 2));
    if (c.reason) {
      EXPECT_TRUE(vtest::Messages::Has(c.reason, 4));
    }
  }
}

// A list of a WAV, an AVI and a QuickTime movie delivers them one after another in the
// first entry's format.
TEST(SFileMovies, ListsSpanningWavAndMovies) {
  vtest::TempDir dir;
  const Bytes wav = vtest::Sweep(11025, 16, 1, 2000, 4);
  vtest::WriteFile(dir.File("a.wav"), vtest::PcmWav(11025, 16, 1, wav));
  const std::string text = "a.wav\n" + Fixture("avi_bgrx32_u8.avi") + " /S2\n" + Fixture("mov_sound_s8.mov") + "\n";
  vtest::WriteFile(dir.File("mix.lst"), Bytes(text.begin(), text.end()));
  SFILE* s = Open(dir.File("mix.lst"));
  ASSERT_NE(s, nullptr);
  const Bytes avi = AsDelivered(vtest::ReadFile(Fixture("ref_u8_stereo.raw")), Stored::kSame);
  const Bytes mov = AsDelivered(vtest::ReadFile(Fixture("ref_s8_mono.raw")), Stored::kSigned8);
  Bytes want = wav;
  // The AVI from its second picture on (25 per second: 320 sample frames in).
  const Bytes avi_cut = vtest::ModelConvert(Bytes(avi.begin() + 320 * 2, avi.end()), 8000, 8, 2, 11025, 16, 1);
  const Bytes mov_all = vtest::ModelConvert(mov, 8000, 8, 1, 11025, 16, 1);
  want.insert(want.end(), avi_cut.begin(), avi_cut.end());
  want.insert(want.end(), mov_all.begin(), mov_all.end());
  EXPECT_EQ(s->total_bytes, want.size());
  EXPECT_TRUE(vtest::ReadAll(s, 1000) == want);
  SFileClose(s);
}

}  // namespace
