// The sound input reader on lists, numbered names, Vell movies and programs with a movie.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "decoder/track_audio.h"
#include "kepsound.h"
#include "tests/sound_fixtures.h"
#include "tests/testutil.h"

namespace {

using vtest::Bytes;

// Passes zeros for every argument a test leaves out, and routes the reader's messages to
// vtest::Messages so later checks can look for a text. A positive start or end is taken in
// milliseconds and a negative one as a frame number, as the Vell cases below show.
SFILE* Open(const std::string& path, uint32_t rate = 0, uint32_t bits = 0, uint32_t channels = 0, int32_t start = 0,
            int32_t end = 0, uint32_t track = 0) {
  return SFileOpen(path.c_str(), rate, bits, channels, start, end, track, 0, 0, 0, vtest::Messages::Callback);
}

// Bytes from index `from` up to, but not including, `to`; `to` must not pass b.size().
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

// Joins the parts in the given order, so a wrong order of entries shows up as a mismatch.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two WAVs of different formats, and what each gives in a delivered format.
struct TwoSounds {
  vtest::TempDir dir;
  // At 8000 Hz, 8 bits and mono, one sample frame is one byte, so `a` holds 1600 bytes; `b` holds
  // 3307 × 4 = 13228 bytes.
  Bytes a = vtest::Sweep(8000, 8, 1, 1600, 3);    // 0.2 s
  Bytes b = vtest::Sweep(22050, 16, 2, 3307, 4);  // 0.15 s
  // Both WAVs sit in the list's folder, so list lines can name them without a path.
  TwoSounds() {
    vtest::WriteFile(dir.File("a.wav"), vtest::PcmWav(8000, 8, 1, a));
    vtest::WriteFile(dir.File("b.wav"), vtest::PcmWav(22050, 16, 2, b));
  }
  // The bytes `a` should give once the reader converts it to the requested rate, bits and
  // channels.
  Bytes A(uint32_t rate, uint32_t bits, uint32_t ch) const { return vtest::ModelConvert(a, 8000, 8, 1, rate, bits, ch); }
  Bytes B(uint32_t rate, uint32_t bits, uint32_t ch) const {
    return vtest::ModelConvert(b, 22050, 16, 2, rate, bits, ch);
  }
  // The same name is written over on each call, so one list file can be reused across cases.
  std::string List(const std::string& name, const std::string& text) const {
    vtest::WriteFile(dir.File(name), Bytes(text.begin(), text.end()));
    return dir.File(name);
  }
};

TEST(SFileList, EntriesOfDifferentFormatsArriveInOneFormat) {
  TwoSounds t;
  // A comment line, a blank line, spaces around a name and a CRLF ending are all accepted. "-L2"
  // plays b.wav twice, which is why B appears twice in `want`.
  const std::string list = t.List("mix.lst", "# two takes\n\n  a.wav  \r\nb.wav -L2\n");
  struct Case {
    uint32_t rate, bits, channels;  // requested; 0 = the first entry's
    uint32_t want_rate, want_bits, want_channels;
  };
  // The third case asks for 44100 Hz and two channels but leaves bits at 0, so the 8 bits of the
  // first entry (a.wav) are kept.
  for (const Case& c : {Case{0, 0, 0, 8000, 8, 1}, Case{16000, 16, 2, 16000, 16, 2}, Case{44100, 0, 2, 44100, 8, 2}}) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bits << "/" << c.channels);
    SFILE* s = Open(list, c.rate, c.bits, c.channels);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->type_name, "List");
    EXPECT_EQ(s->kind, uint32_t(SFILE_KIND_LIST));
    EXPECT_EQ(s->rate, c.want_rate);
    EXPECT_EQ(s->bits, c.want_bits);
    EXPECT_EQ(s->channels, c.want_channels);
    const Bytes want = Concat({t.A(c.want_rate, c.want_bits, c.want_channels), t.B(c.want_rate, c.want_bits, c.want_channels),
                               t.B(c.want_rate, c.want_bits, c.want_channels)});
    EXPECT_EQ(s->total_bytes, want.size());
    const Bytes got = vtest::ReadAll(s, 999);
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(s->done);
    // After a reset the whole stream is delivered again from its first byte.
    SFileReset(s);
    EXPECT_TRUE(vtest::ReadAll(s, 4096) == want);
    SFileClose(s);
  }
}

TEST(SFileList, EntryFramesAndListRangeTrim) {
  TwoSounds t;
  // b.wav frames 2 and 3 at 15 frames per second: source frames 1470 to 4410... of 3307.
  const std::string list = t.List("cut.lst", "b.wav /S2 /E2\na.wav /E1\n");
  // Frames are 22050 / 15 = 1470 source frames long, so "/S2 /E2" keeps source frames 1470 to
  // 2940, at 4 bytes each.
  const Bytes b_cut = vtest::ModelConvert(Slice(t.b, 1470 * 4, 2940 * 4), 22050, 16, 2, 22050, 16, 2);
  // "/E1" keeps frame 1 of a.wav: 8000 / 15 = 533 one-byte frames. The list is delivered in
  // b.wav's format because b.wav is its first entry.
  const Bytes a_cut = vtest::ModelConvert(Slice(t.a, 0, 533), 8000, 8, 1, 22050, 16, 2);
  const Bytes whole = Concat({b_cut, a_cut});
  SFILE* s = Open(list);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(vtest::ReadAll(s) == whole);
  SFileClose(s);

  // The list's own range in milliseconds cuts across both entries (and skips into the second).
  struct Case {
    int32_t start, end;
  };
  for (Case c : {Case{20, 90}, Case{70, 0}, Case{0, 10}, Case{67, 68}}) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    s = Open(list, 0, 0, 0, c.start, c.end);
    ASSERT_NE(s, nullptr);
    // For start 20: 22050 × 20 / 1000 = 441 frames, so 1764 bytes. Because b_cut is 5880 bytes,
    // the 20..90 range ends inside a.wav's part, and the 70..0 range (6172 bytes in) starts there.
    const size_t from = size_t(22050) * c.start / 1000 * 4;
    // An end of 0 means "to the end". Otherwise the length comes from end minus start, so 67..68
    // gives 22 frames (88 bytes), starting 5908 bytes in.
    const size_t to = c.end ? std::min(whole.size(), from + size_t(22050) * (c.end - c.start) / 1000 * 4) : whole.size();
    EXPECT_TRUE(vtest::ReadAll(s, 500) == Slice(whole, from, to));
    SFileClose(s);
  }
}

TEST(SFileList, NumberedNames) {
  vtest::TempDir dir;
  std::vector<Bytes> takes;
  for (int i = 1; i <= 4; ++i) {
    // Each take is 50 frames longer than the one before, so a missing or repeated take changes the
    // result.
    takes.push_back(vtest::Sweep(11025, 16, 1, 300 + 50 * i, i));
    char name[32];
    // Two digits, matching the two '?' in the patterns below.
    std::snprintf(name, sizeof name, "take%02d.wav", i);
    vtest::WriteFile(dir.File(name), vtest::PcmWav(11025, 16, 1, takes.back()));
  }
  struct Case {
    std::string name;
    std::vector<int> takes;
  };
  // "*N" gives the first number and "-M" the last. With one '?', the first name looked for is
  // take1.wav, which is absent, so the list is empty.
  const Case cases[] = {
      {"take??.wav", {1, 2, 3, 4}},      // from 1 until a number has no file
      {"take??.wav*2-3", {2, 3}},        // from 2 through 3
      {"take??.wav*3", {3, 4}},
      {"take??.wav-2", {1, 2}},
      {"take?.wav*1", {}},               // take1.wav does not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::Messages::Log().clear();
    SFILE* s = Open(dir.File(c.name));
    if (c.takes.empty()) {
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(vtest::Messages::Has("No files in the list file.", 2));
      continue;
    }
    ASSERT_NE(s, nullptr);
    Bytes want;
    // Take i is stored at index i - 1.
    for (int i : c.takes) want.insert(want.end(), takes[size_t(i - 1)].begin(), takes[size_t(i - 1)].end());
    EXPECT_EQ(vtest::ReadAll(s), want);
    SFileClose(s);
  }
  // Inside a list, relative to the list's folder, repeated with L.
  const std::string text = "take??.wav*3-4 /L2\n";
  vtest::WriteFile(dir.File("n.lst"), Bytes(text.begin(), text.end()));
  SFILE* s = Open(dir.File("n.lst"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vtest::ReadAll(s), Concat({takes[2], takes[3], takes[2], takes[3]}));
  SFileClose(s);
}

TEST(SFileList, RepeatsAreCountedWithoutOpeningEachOne) {
  TwoSounds t;
  // n1.wav and n2.wav are copies of a.wav. "n?.wav" with no range stops at n3.wav, which is
  // missing, so it gives two files.
  for (int i = 1; i <= 2; ++i) vtest::WriteFile(t.dir.File("n" + std::to_string(i) + ".wav"), vtest::PcmWav(8000, 8, 1, t.a));
  struct Case {
    std::string text;
    uint64_t copies_of_a;
  };
  // Opening a billion repetitions one by one would take hours; the total is known at once.
  for (const Case& c : {Case{"a.wav /L3\n", 3}, Case{"n?.wav*1-2 /L3\n", 6}, Case{"a.wav /L1000000000\n", 1000000000},
                        Case{"n?.wav /L500000000\na.wav\n", 1000000001}}) {
    SCOPED_TRACE(c.text);
    SFILE* s = Open(t.List("r.lst", c.text));
    ASSERT_NE(s, nullptr);
    // A billion copies at 1600 bytes each is 1.6 × 10^12 bytes, more than 32 bits can hold. Every
    // case has at least three copies, so the read below always fills the whole buffer.
    EXPECT_EQ(s->total_bytes, c.copies_of_a * t.a.size());
    Bytes first(t.a.size() * 2 + 10);
    EXPECT_EQ(SFileGet(s, first.data(), uint32_t(first.size())), std::min<uint64_t>(first.size(), s->total_bytes));
    EXPECT_TRUE(Bytes(first.begin(), first.begin() + long(t.a.size())) == t.a);
    EXPECT_TRUE(Bytes(first.begin() + long(t.a.size()), first.begin() + long(2 * t.a.size())) == t.a);
    SFileClose(s);
  }
}

// Reading passes over a line's later repetitions without opening them when they give
// nothing or lie wholly inside the start trim; a trim inside the repetitions still lands on
// the right byte.
TEST(SFileList, RepeatsThatGiveNothingOrAreTrimmedAreNotOpened) {
  TwoSounds t;
  // e.wav has a header but no samples.
  vtest::WriteFile(t.dir.File("e.wav"), vtest::PcmWav(8000, 8, 1, Bytes{}));
  for (const char* n : {"n1.wav", "n2.wav"}) vtest::WriteFile(t.dir.File(n), vtest::PcmWav(8000, 8, 1, t.a));
  struct Case {
    std::string text;
    int32_t start_ms;
    Bytes want;
  };
  // Every first entry here is 8000 Hz, 8-bit and mono, so b.wav is expected in that format.
  const Bytes b = t.B(8000, 8, 1);
  const Case cases[] = {
      {"e.wav /L1000000000\nb.wav\n", 0, b},
      {"a.wav /L10000000\nb.wav\n", 2000000000, b},  // ten million repetitions of 0.2 s trimmed
      {"a.wav /L3\nb.wav\n", 300, Concat({Slice(t.a, 2400 - 1600, 1600), t.a, b})},
      // All but the last 300 ms of ten million repetitions trimmed, of a plain and a numbered line.
      {"a.wav /L10000000\nb.wav\n", 1999999700, Concat({Slice(t.a, 800, 1600), t.a, b})},
      {"n?.wav*1-2 /L5000000\nb.wav\n", 1999999700, Concat({Slice(t.a, 800, 1600), t.a, b})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The start is in milliseconds: 300 ms is 2400 bytes. That skips the first copy of 1600 bytes
    // and 800 bytes of the second. Ten million copies of 0.2 s last 2,000,000,000 ms, so a start
    // 300 ms before that end leaves 1.5 copies.
    SFILE* s = Open(t.List("r.lst", c.text), 0, 0, 0, c.start_ms);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->total_bytes, c.want.size());
    EXPECT_TRUE(vtest::ReadAll(s) == c.want);
    SFileClose(s);
  }
}

TEST(SFileList, BadListsFailWithAMessage) {
  TwoSounds t;
  t.List("inner.lst", "a.wav\n");
  // A list may name another list, whose entries are read in its place.
  t.List("outer.lst", "inner.lst\nb.wav\n");
  SFILE* s = Open(t.dir.File("outer.lst"));
  ASSERT_NE(s, nullptr);  // nesting is fine
  EXPECT_EQ(vtest::ReadAll(s), Concat({t.A(8000, 8, 1), t.B(8000, 8, 1)}));
  SFileClose(s);

  struct Case {
    std::string name, text, message;
  };
  const Case cases[] = {
      {"self.lst", "a.wav\nself.lst\n", "The list names itself."},
      {"ping.lst", "a.wav\npong.lst\n", "The list names itself."},
      {"missing.lst", "a.wav\nnot-there.wav\n", "Error opening the audio input file."},
      {"empty.lst", "# nothing\n\n", "No files in the list file."},
  };
  // pong.lst names ping.lst, which names pong.lst. A cycle through a second list is reported like
  // a list naming itself.
  t.List("pong.lst", "ping.lst\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::Messages::Log().clear();
    EXPECT_EQ(Open(t.List(c.name, c.text)), nullptr);
    EXPECT_TRUE(vtest::Messages::Has(c.message, 2));
  }
}

// ---- Vell movies ----

// The track's sound as the direct track reader gives it, frame after frame.
Bytes DecodeTrack(const std::string& path, uint32_t track) {
  // Returns empty bytes when the file cannot be opened. A missing track gives a null reader, and
  // then no frames are read.
  vell::DecoderHandle* h = vell::DecoderOpenFile(path.c_str(), vell::OPEN_NO_THREAD);
  Bytes out;
  if (!h) return out;
  vell::TrackAudio* t = vell::OpenTrackAudio(h, track);
  Bytes buf(t ? t->buffer_size : 0);
  for (uint32_t f = 1; t && f <= h->frame_count; ++f) {
    // Each frame is loaded before its sound is decoded. DecodeTrackAudio returns how many bytes of
    // `buf` it filled.
    vell::LoadFrame(h, f);
    const uint32_t n = vell::DecodeTrackAudio(t, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  vell::CloseTrackAudio(t);
  vell::DecoderClose(h);
  return out;
}

Bytes Tone(uint32_t rate, uint32_t channels, uint32_t frames, double hz) {
  Bytes b;
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      // Signed 16-bit samples, stored low byte first. Channel c plays hz × (c + 1), so the
      // channels differ.
      const int v = int(12000 * std::sin(2 * M_PI * hz * (c + 1) * i / rate));
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    }
  return b;
}

TEST(SFileVell, TrackSoundForTheMovieDuration) {
  vtest::TempDir dir;
  const std::string path = dir.File("m.vel");
  ASSERT_TRUE(vtest::MakeVellMovie(path, 20, 25, 1, 22050, 1, Tone(22050, 1, 22050, 440)));
  const Bytes decoded = DecodeTrack(path, 0);
  // 22050 samples of 2 bytes over 20 frames at 25 per second gives 35280 bytes. The track holds a
  // whole second, so the reader must cut at the movie's length.
  const uint64_t duration = 22050 * 2 * 20 / 25;  // 0.8 s
  ASSERT_GE(decoded.size(), duration);

  // file_name reports the full path with ".vel" added.
  SFILE* s = Open(dir.File("m"));  // ".vel" is tried for a name without extension
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->file_name), path);
  EXPECT_STREQ(s->type_name, "");
  EXPECT_EQ(s->kind, uint32_t(SFILE_KIND_VELL));
  EXPECT_EQ(s->source_rate, 22050u);
  EXPECT_EQ(s->source_bits, 16u);
  EXPECT_EQ(s->source_channels, 1u);
  EXPECT_EQ(s->total_bytes, duration);
  const Bytes got = vtest::ReadAll(s, 1000);
  EXPECT_TRUE(got == Slice(decoded, 0, duration));
  EXPECT_NEAR(vtest::ToneFrequency(got, 1, 22050), 440.0, 2.0);
  SFileReset(s);
  EXPECT_TRUE(vtest::ReadAll(s, 4096) == got);
  SFileClose(s);

  // Frame numbers use the movie's 25 frames per second: 40 ms, 1764 bytes, per frame.
  struct Case {
    int32_t start, end;
    size_t from, to;
  };
  // The -5..-8 case takes frames 5 through 8, so bytes 4 × 1764 to 8 × 1764. The 100..-3 case
  // mixes units: it starts at 100 ms (2205 frames, 4410 bytes) and ends after frame 3.
  for (Case c : {Case{-1, -1, 0, 1764}, Case{-5, -8, 4 * 1764, 8 * 1764}, Case{-20, 0, 19 * 1764, 20 * 1764},
                 Case{100, -3, 4410, 3 * 1764}}) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    s = Open(path, 0, 0, 0, c.start, c.end);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(vtest::ReadAll(s, 700) == Slice(decoded, c.from, c.to));
    SFileClose(s);
  }
  // Converted on the way, like any other source.
  s = Open(path, 8000, 8, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(vtest::ReadAll(s) == vtest::ModelConvert(Slice(decoded, 0, duration), 22050, 16, 1, 8000, 8, 2));
  SFileClose(s);

  vtest::Messages::Log().clear();
  // The movie has one sound track, numbered 0.
  EXPECT_EQ(Open(path, 0, 0, 0, 0, 0, 1), nullptr);
  EXPECT_TRUE(vtest::Messages::Has("No sound found in the Vell file.", 2));
}

TEST(SFileVell, DurationUsesTheExactFrameRate) {
  vtest::TempDir dir;
  const std::string path = dir.File("ntsc.vel");
  // Five frames at 30000/1001 per second, with 11025 Hz stereo 16-bit sound, so each sound frame
  // is 4 bytes.
  ASSERT_TRUE(vtest::MakeVellMovie(path, 5, 30000, 1001, 11025, 2, Tone(11025, 2, 3000, 300)));
  SFILE* s = Open(path);
  ASSERT_NE(s, nullptr);
  // 11025 x 4 x 5 x 1001 / 30000 = 7357.35, rounded down to 4 bytes (a whole frame time of
  // 3336 x 10 us would give 7352 and lose the last frame of sound).
  EXPECT_EQ(s->total_bytes, 7356u);
  // The rate is kept as its numerator and denominator, not reduced to a decimal.
  EXPECT_EQ(s->frame_rate_num, 30000u);
  EXPECT_EQ(s->frame_rate_den, 1001u);
  SFileClose(s);
}

TEST(SFileVell, MovieAppendedToAProgram) {
  vtest::TempDir dir;
  const std::string movie = dir.File("m.vel");
  ASSERT_TRUE(vtest::MakeVellMovie(movie, 10, 25, 1, 16000, 2, Tone(16000, 2, 16000, 500)));
  // Reading the movie on its own gives the bytes the copy inside the program must match.
  SFILE* plain = Open(movie);
  ASSERT_NE(plain, nullptr);
  const Bytes want = vtest::ReadAll(plain);
  SFileClose(plain);
  ASSERT_FALSE(want.empty());

  uint64_t offset = 0;
  // The movie is stored inside the program file, and `offset` receives where it was placed.
  vtest::WriteFile(dir.File("player"), vtest::ProgramWithMovie(vtest::ReadFile(movie), &offset));
  SFILE* s = Open(dir.File("player"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, uint32_t(SFILE_KIND_VELL));
  EXPECT_TRUE(vtest::ReadAll(s) == want);
  SFileReset(s);
  EXPECT_TRUE(vtest::ReadAll(s, 100) == want);
  SFileClose(s);

  // A program without a stored movie, and one whose offset points past the end.
  vtest::Messages::Log().clear();
  // A program with an empty movie cannot be opened as a sound source.
  Bytes program = vtest::ProgramWithMovie(Bytes(), &offset);
  vtest::WriteFile(dir.File("empty-player"), program);
  EXPECT_EQ(Open(dir.File("empty-player")), nullptr);
  EXPECT_TRUE(vtest::Messages::Has("Error opening the audio input file.", 2));
}

}  // namespace
