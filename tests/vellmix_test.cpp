// VellMix and the vellmix command: audio tracks replaced, removed and added without touching
// the video; silence in front of new sound; a new frame rate; inputs inside other data; and
// failures and stop requests that leave the destination as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "decoder/track_audio.h"
#include "decoder/video_handle.h"
#include "encoder/mix.h"
#include "foundation/container.h"
#include "kepmem.h"
#include "tests/testutil.h"
#include "tests/vell_builder.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

// ---- sound sources ----

// A rising sweep, different per channel and per seed: no two shifts of it look alike.
int16_t Sweep(uint32_t rate, uint64_t i, uint32_t channel, uint32_t seed) {
  double t = double(i) / rate;
  double f0 = 250 + 130 * channel + 40 * seed;
  return int16_t(7000 * std::sin(2 * M_PI * (f0 * t + 700 * t * t)));
}

struct SweepSource {
  uint32_t rate = 22050, channels = 1, seed = 0;
  uint64_t total = ~0ull;  // sample frames it holds
  uint64_t silence = 0;     // sample frames of zeros before the sweep
  uint64_t pos = 0;
  // What the audio callbacks were handed as the handle, and its progress record then.
  std::vector<std::pair<const void*, uint32_t>> handles;
};

uint32_t SweepCallback(VELLMAKE* h, void* user, void* dest, uint32_t bytes) {
  auto* s = static_cast<SweepSource*>(user);
  s->handles.emplace_back(h, reinterpret_cast<const VellMixProgress*>(h)->frame);
  uint64_t n = std::min<uint64_t>(bytes / (2 * s->channels), s->total - s->pos);
  auto* out = static_cast<int16_t*>(dest);
  for (uint64_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < s->channels; ++c) {
      uint64_t at = s->pos + i;
      out[i * s->channels + c] = at < s->silence ? 0 : Sweep(s->rate, at - s->silence, c, s->seed);
    }
  s->pos += n;
  return uint32_t(n * 2 * s->channels);
}

VellMakeTrack Descriptor(uint32_t id, SweepSource* src, uint32_t quality = 0) {
  return {id, src->rate, 16, src->channels, quality, src, SweepCallback};
}
VellMakeTrack Removal(uint32_t id) { return {id, 1, 16, 1, 0, nullptr, nullptr}; }

// ---- inputs ----

struct InputSpec {
  uint32_t frames = 12, fps_num = 30, fps_den = 1, flags = 0;
  std::vector<SweepSource> tracks;  // ids 1, 2, ... in this order
};

// Encodes a 32x24 clip with the sweep tracks; returns the file.
std::vector<uint8_t> MakeInput(const std::string& path, InputSpec spec) {
  std::vector<VellMakeTrack> tracks;
  for (size_t t = 0; t < spec.tracks.size(); ++t) tracks.push_back(Descriptor(uint32_t(t + 1), &spec.tracks[t], 5));
  VELLMAKE* h = VellMake(path.c_str(), 32 * 4, 32, 24, spec.frames, 5, spec.flags, spec.fps_num, spec.fps_den,
                         uint32_t(tracks.size()), tracks.data(), 2, nullptr);
  EXPECT_NE(h, nullptr);
  if (!h) return {};
  std::vector<uint32_t> px(32 * 24);
  for (uint32_t i = 0; i < spec.frames; ++i) {
    vsample::MakeFrame(32, 24, i, px.data());
    VellMakePutVideo(h, 400, 4000, i == 0, px.data());
  }
  EXPECT_GT(VellMakeClose(h, 0), 0u);
  return vtest::ReadFile(path);
}

InputSpec TwoTracks() {
  InputSpec s;
  s.tracks.resize(2);
  s.tracks[0].channels = 2, s.tracks[0].seed = 1;
  s.tracks[1].rate = 8000, s.tracks[1].seed = 2;
  return s;
}

// ---- reading results ----

struct Parsed {
  VellHeader h{};
  std::vector<uint32_t> max_decoded, format, id, index;
  std::vector<std::vector<std::vector<uint8_t>>> parts;  // per frame, per track: size word and data
  std::vector<std::vector<uint8_t>> video;               // per frame: everything after the audio
};

// Splits a file into its pieces, checking the layout a writer must produce.
Parsed Parse(const std::vector<uint8_t>& f) {
  Parsed p;
  EXPECT_GE(f.size(), kHeaderSize);
  if (f.size() < kHeaderSize) return p;
  p.h = ParseHeader(f.data());
  const uint32_t n = p.h.track_count;
  EXPECT_EQ(uint64_t(p.h.body_size) + 8, f.size());
  auto word = [&](uint64_t at) { return at + 4 <= f.size() ? ReadLE32(&f[at]) : 0u; };
  for (uint32_t t = 0; t < n; ++t) {
    p.max_decoded.push_back(word(TrackMaxDecodedOffset(n) + 4 * t));
    p.format.push_back(word(TrackFormatOffset(n) + 4 * t));
    p.id.push_back(word(TrackIdOffset(n) + 4 * t));
  }
  for (uint32_t k = 0; k <= p.h.index_capacity; ++k) p.index.push_back(word(FrameIndexOffset(n) + 4 * k));
  EXPECT_EQ(EntryOffset(p.index[0]), FirstFrameOffset(n, p.h.index_capacity));
  EXPECT_EQ(EntryOffset(p.index[p.h.frame_count]), f.size());
  uint32_t largest = 0;
  std::vector<uint32_t> most(n, 0);
  for (uint32_t k = 0; k < p.h.frame_count; ++k) {
    uint32_t start = EntryOffset(p.index[k]), end = EntryOffset(p.index[k + 1]);
    EXPECT_LE(start, end);
    EXPECT_LE(end, f.size());
    if (start > end || end > f.size()) return p;
    largest = std::max(largest, end - start);
    uint32_t at = start;
    p.parts.emplace_back();
    for (uint32_t t = 0; t < n; ++t) {
      uint32_t size = word(at);
      EXPECT_LE(uint64_t(at) + 4 + size, end);
      if (uint64_t(at) + 4 + size > end) return p;
      if (size) most[t] = std::max(most[t], word(at + 4));
      p.parts.back().emplace_back(f.begin() + at, f.begin() + at + 4 + size);
      at += 4 + size;
    }
    p.video.emplace_back(f.begin() + at, f.begin() + end);
  }
  EXPECT_EQ(p.h.largest_frame_size, largest);
  EXPECT_EQ(p.max_decoded, most);
  return p;
}

// Every frame's decoded planes (and alpha plane), cropped to the picture.
std::vector<std::vector<uint8_t>> DecodeVideo(const std::string& path) {
  std::vector<std::vector<uint8_t>> frames;
  DecoderHandle* h = DecoderOpenFile(path.c_str(), OPEN_NO_THREAD | OPEN_NO_FILL | OPEN_ALPHA);
  EXPECT_NE(h, nullptr) << path << ": " << GetDecoderError();
  if (!h) return frames;
  for (uint32_t n = 1; n <= h->frame_count; ++n) {
    EXPECT_EQ(DecodeHandleVideo(h), 0u) << "frame " << n;
    const uint8_t* set = h->yuv_planes[h->plane_set];
    size_t luma = size_t(h->luma_pitch) * h->luma_rows, chroma = size_t(h->chroma_width) * h->chroma_height;
    std::vector<uint8_t> f(set, set + luma + 2 * chroma);
    if (h->alpha_planes[h->plane_set]) f.insert(f.end(), h->alpha_planes[h->plane_set], h->alpha_planes[h->plane_set] + luma);
    frames.push_back(std::move(f));
    if (n < h->frame_count) NextFrame(h);
  }
  DecoderClose(h);
  return frames;
}

// A track's whole decoded sound (16-bit samples, or 8-bit for tracks without TRACK_16BIT).
std::vector<uint8_t> DecodeTrack(const std::string& path, uint32_t track) {
  std::vector<uint8_t> pcm;
  DecoderHandle* h = DecoderOpenFile(path.c_str(), OPEN_NO_THREAD | OPEN_NO_FILL);
  EXPECT_NE(h, nullptr) << path;
  if (!h) return pcm;
  TrackAudio* t = OpenTrackAudio(h, track);
  EXPECT_NE(t, nullptr);
  std::vector<uint8_t> buf(t ? t->buffer_size + 4 : 0);
  for (uint32_t f = 1; t && f <= h->frame_count; ++f) {
    EXPECT_TRUE(LoadFrame(h, f));
    uint32_t n = DecodeTrackAudio(t, buf.data());
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
  }
  CloseTrackAudio(t);
  DecoderClose(h);
  return pcm;
}

std::vector<int16_t> Samples16(const std::vector<uint8_t>& pcm) {
  std::vector<int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), s.size() * 2);
  return s;
}

// SNR in dB of decoded interleaved samples against `source` delayed by `shift` sample frames,
// over the sample frames [from, to) of the decoded sound.
double Snr(const std::vector<int16_t>& got, uint32_t channels, const std::function<double(uint64_t, uint32_t)>& source,
           uint64_t shift, uint64_t from, uint64_t to) {
  double signal = 0, noise = 0;
  for (uint64_t i = from; i < to && (i + 1) * channels <= got.size(); ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      double want = i >= shift ? source(i - shift, c) : 0.0;
      double d = got[i * channels + c] - want;
      signal += want * want;
      noise += d * d;
    }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The mixed file `out` holds the video of `in` byte for byte, decodes to the same pictures,
// keeps the key frames, and output track k (for each pair {k, t} of `kept`) is input track t
// unchanged: table entries, every audio part and the decoded sound.
void CheckKeeps(const std::string& in, const std::string& out, const std::vector<std::pair<uint32_t, uint32_t>>& kept) {
  Parsed a = Parse(vtest::ReadFile(in)), b = Parse(vtest::ReadFile(out));
  ASSERT_EQ(b.h.frame_count, a.h.frame_count);
  EXPECT_EQ(b.h.index_capacity, a.h.index_capacity);
  EXPECT_EQ(b.h.width, a.h.width);
  EXPECT_EQ(b.h.height, a.h.height);
  EXPECT_EQ(b.h.video_flags, a.h.video_flags);
  EXPECT_EQ(b.h.signature, a.h.signature);
  ASSERT_EQ(b.video.size(), a.video.size());
  for (uint32_t k = 0; k < a.h.frame_count; ++k) {
    EXPECT_EQ(b.video[k], a.video[k]) << "video of frame " << k;
    EXPECT_EQ(EntryIsKey(b.index[k]), EntryIsKey(a.index[k])) << "key flag of frame " << k;
    for (auto [o, i] : kept) EXPECT_EQ(b.parts[k][o], a.parts[k][i]) << "frame " << k << " track " << o;
  }
  for (auto [o, i] : kept) {
    EXPECT_EQ(b.max_decoded[o], a.max_decoded[i]);
    EXPECT_EQ(b.format[o], a.format[i]);
    EXPECT_EQ(b.id[o], a.id[i]);
    EXPECT_EQ(DecodeTrack(out, o), DecodeTrack(in, i)) << "track " << o;
  }
  auto va = DecodeVideo(in), vb = DecodeVideo(out);
  ASSERT_EQ(vb.size(), a.h.frame_count);
  EXPECT_TRUE(va == vb) << "decoded pictures differ";
}

// Messages of VellMix.
struct Log {
  std::vector<std::pair<int, std::string>> messages;
  std::vector<VellMixProgress> progress;
  std::vector<const void*> handles;
  uint32_t stop_at = ~0u;  // answer non-zero to the progress of this frame
};
thread_local Log* g_log = nullptr;

int32_t MixCallback(int32_t kind, VELLMAKE* h, const char* text) {
  if (!g_log) return 0;
  const auto* p = reinterpret_cast<const VellMixProgress*>(h);
  if (kind == 1) {
    EXPECT_STREQ(text, "");
    g_log->progress.push_back(*p);
    g_log->handles.push_back(h);
    return p->frame == g_log->stop_at;
  }
  g_log->messages.emplace_back(kind, text);
  return 0;
}

uint64_t Mix(const std::string& in, const std::string& out, std::vector<VellMakeTrack> tracks, Log* log = nullptr,
             int32_t delay = 0, uint32_t fps_num = 0, uint32_t fps_den = 0, uint64_t offset = 0) {
  g_log = log;
  uint64_t size = VellMix(in.c_str(), out.c_str(), offset, fps_num, fps_den, delay, uint32_t(tracks.size()),
                          tracks.data(), MixCallback);
  g_log = nullptr;
  return size;
}

// ---- the library ----

TEST(VellMix, DescriptorsThatChangeNothingGiveTheInputBack) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  std::vector<uint8_t> image = MakeInput(in, TwoTracks());
  SweepSource src;
  struct Case {
    const char* name;
    VellMakeTrack desc;
  } cases[] = {
      {"an id that matches no track, without a source", Removal(99)},
      {"a used descriptor (rate 0) naming track 1", {1, 0, 16, 1, 0, &src, SweepCallback}},
      {"a used descriptor naming track 2 without a source", {2, 0, 16, 1, 0, nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VellMakeTrack> tracks{c.desc};
    Log log;
    g_log = &log;
    uint64_t size = VellMix(in.c_str(), out.c_str(), 0, 0, 0, 0, 1, tracks.data(), MixCallback);
    g_log = nullptr;
    EXPECT_EQ(size, image.size());
    EXPECT_TRUE(vtest::ReadFile(out) == image);
    EXPECT_EQ(tracks[0].rate, 0u);  // marked used
    EXPECT_TRUE(log.messages.empty());
    ASSERT_EQ(log.progress.size(), 12u);
    for (uint32_t j = 0; j < 12; ++j) {
      EXPECT_EQ(log.progress[j].frame, j);
      EXPECT_EQ(log.progress[j].position, EntryOffset(ReadLE32(&image[FrameIndexOffset(2) + 4 * j])));
    }
  }
  // No descriptors at all: nothing is written.
  std::filesystem::remove(out);
  EXPECT_EQ(VellMix(in.c_str(), out.c_str(), 0, 0, 0, 0, 0, nullptr, MixCallback), 0u);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST(VellMix, RemovingOneOfTwoAndAddingOneKeepsTheOldFirst) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  InputSpec spec = TwoTracks();
  MakeInput(in, spec);
  SweepSource added;
  added.rate = 22050, added.channels = 2, added.seed = 7;
  Log log;
  uint64_t size = Mix(in, out, {Descriptor(7, &added), Removal(1)}, &log);
  ASSERT_GT(size, 0u) << (log.messages.empty() ? "" : log.messages[0].second);
  EXPECT_TRUE(log.messages.empty());
  Parsed p = Parse(vtest::ReadFile(out));
  EXPECT_EQ(size, vtest::ReadFile(out).size());
  ASSERT_EQ(p.h.track_count, 2u);
  EXPECT_EQ(p.id, (std::vector<uint32_t>{2, 7}));
  EXPECT_EQ(p.format[1], 22050u | TRACK_16BIT | TRACK_STEREO | TRACK_DCT);
  CheckKeeps(in, out, {{0, 1}});
  // The audio callback saw the mix progress record as its handle, during frames in order.
  ASSERT_FALSE(added.handles.empty());
  for (size_t i = 0; i < added.handles.size(); ++i) {
    EXPECT_EQ(added.handles[i].first, log.handles.front());
    if (i) {
      EXPECT_GE(added.handles[i].second, added.handles[i - 1].second);
    }
  }
  // The whole soundtrack, 12 frames at 30 per second, is there and sounds like the source.
  std::vector<int16_t> got = Samples16(DecodeTrack(out, 1));
  EXPECT_EQ(got.size() * 2, 22050u * 4 * 12 / 30);
  auto source = [&](uint64_t i, uint32_t c) { return double(Sweep(22050, i, c, 7)); };
  double snr = Snr(got, 2, source, 0, 0, got.size() / 2);
  std::printf("new 22050 Hz stereo track, quality 0: SNR %.1f dB\n", snr);
  EXPECT_GT(snr, 15.0);
}

TEST(VellMix, NewSoundIsWrittenAsTheEncoderWritesIt) {
  // A track encoded by VellMix is the track VellMake writes from the same sound at the same
  // rate: every audio part and the table entries byte for byte. The silence of a delay is
  // the same as a source that starts with that many zero samples.
  vtest::TempDir dir;
  struct Case {
    uint32_t fps_num, fps_den;  // the rate of the encoded reference; the input is at 30/1
    int32_t delay;
    uint64_t silent_frames;     // sample frames of silence in the reference's source
  } cases[] = {{30, 1, 0, 0}, {25, 1, 0, 0}, {30, 1, 3, 1470}, {24000, 1001, -40, 882}};
  InputSpec base = TwoTracks();
  base.frames = 20;
  const std::string in = dir.File("in.vel");
  MakeInput(in, base);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps_num) + "/" + std::to_string(c.fps_den) + " delay " + std::to_string(c.delay));
    InputSpec ref_spec = base;
    ref_spec.fps_num = c.fps_num, ref_spec.fps_den = c.fps_den;
    ref_spec.tracks[0].silence = c.silent_frames;
    const std::string ref = dir.File("ref.vel"), out = dir.File("out.vel");
    MakeInput(ref, ref_spec);
    SweepSource src = base.tracks[0];
    uint32_t new_num = c.fps_num == 30 ? 0 : c.fps_num, new_den = c.fps_num == 30 ? 0 : c.fps_den;
    ASSERT_GT(Mix(in, out, {Descriptor(1, &src, 5)}, nullptr, c.delay, new_num, new_den), 0u);
    Parsed r = Parse(vtest::ReadFile(ref)), m = Parse(vtest::ReadFile(out));
    ASSERT_EQ(m.parts.size(), r.parts.size());
    ASSERT_EQ(m.id, r.id);
    EXPECT_EQ(m.max_decoded[0], r.max_decoded[0]);
    EXPECT_EQ(m.format[0], r.format[0]);
    for (size_t k = 0; k < r.parts.size(); ++k) EXPECT_EQ(m.parts[k][0], r.parts[k][0]) << "frame " << k;
  }
}

TEST(VellMix, DelayBytes) {
  struct Case {
    uint32_t bytes_per_sec;
    int32_t delay;
    uint32_t fps_num, fps_den;
    uint64_t bytes;
  } cases[] = {
      {176400, 0, 30, 1, 0},          // no delay
      {176400, 1, 30, 1, 0},          // one frame: no silence
      {176400, 3, 30, 1, 11760},      // 2 x 176400 / 30
      {16000, 2, 30000, 1001, 532},   // 533.87 rounded down to a multiple of 4
      {176400, -100, 30, 1, 17640},   // 100 ms
      {22050, -7, 30, 1, 152},        // 154.35 ms-bytes down to a multiple of 4
      {262140, INT32_MIN, 25, 1, 562941363484ull},  // 2^31 ms
      {262140, INT32_MAX, 1, 0xFFFFFFFFu, ~uint64_t(3)},  // beyond 64 bits: as much as can be
  };
  for (const Case& c : cases)
    EXPECT_EQ(MixDelayBytes(c.bytes_per_sec, c.delay, c.fps_num, c.fps_den), c.bytes)
        << c.bytes_per_sec << " " << c.delay << " " << c.fps_num << "/" << c.fps_den;
}

TEST(VellMix, DelayPutsSilenceBeforeTheNewSound) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  InputSpec spec;
  spec.frames = 24;
  spec.tracks.resize(1);
  MakeInput(in, spec);
  struct Case {
    int32_t delay;
    uint64_t silent_frames;  // sample frames of silence at 44100 Hz stereo
  } cases[] = {{3, 2940}, {-50, 2205}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    SweepSource src;
    src.rate = 44100, src.channels = 2, src.seed = 3;
    Log log;
    ASSERT_GT(Mix(in, out, {Descriptor(1, &src)}, &log, c.delay), 0u);
    if (c.delay == 3) CheckKeeps(in, out, {});
    std::vector<int16_t> got = Samples16(DecodeTrack(out, 0));
    ASSERT_EQ(got.size() * 2, 44100u * 4 * 24 / 30);
    // Silence up to one transform length before the sound starts.
    for (uint64_t i = 0; i + 2048 < c.silent_frames; ++i) ASSERT_LE(std::abs(got[2 * i]), 2) << "sample " << i;
    // The sound lines up with the source delayed by exactly the silence, not a sample off.
    auto source = [&](uint64_t i, uint32_t ch) { return double(Sweep(44100, i, ch, 3)); };
    uint64_t from = c.silent_frames + 2048, to = got.size() / 2;
    double at = Snr(got, 2, source, c.silent_frames, from, to);
    for (int64_t off : {-2, -1, 1, 2}) {
      if (int64_t(c.silent_frames) + off >= 0) {
        EXPECT_LT(Snr(got, 2, source, c.silent_frames + off, from, to), at - 3.0) << off;
      }
    }
  }
}

TEST(VellMix, NewRateRetimesOnlyTheNewSound) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  InputSpec spec;
  spec.frames = 60;
  spec.tracks.resize(2);
  spec.tracks[0].rate = spec.tracks[1].rate = 8000;
  MakeInput(in, spec);
  struct Case {
    uint32_t num, den, want_num, want_den;
  } cases[] = {{50, 2, 25, 1}, {0, 7, 30, 1}, {24000, 1001, 24000, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    SweepSource src;
    src.seed = 4;  // 22050 Hz mono: 44100 bytes a second
    ASSERT_GT(Mix(in, out, {Descriptor(2, &src)}, nullptr, 0, c.num, c.den), 0u);
    Parsed p = Parse(vtest::ReadFile(out));
    EXPECT_EQ(p.h.rate_numerator, c.want_num);
    EXPECT_EQ(p.h.rate_denominator, c.want_den);
    EXPECT_EQ(p.id, (std::vector<uint32_t>{1, 2}));
    if (c.num == 50) CheckKeeps(in, out, {{0, 0}});
    // After frame f the track's sound reaches three quarters of a second past the frame's
    // time at the new rate, by less than one block, until the whole soundtrack is written.
    const uint64_t bps = 44100, lead = bps * 3 / 4, step = 1920;
    const uint64_t total = ((bps * 60 * c.want_den + c.want_num - 1) / c.want_num + 3) & ~uint64_t(3);
    uint64_t sum = 0;
    for (uint32_t f = 0; f < 60; ++f) {
      if (ReadLE32(p.parts[f][1].data())) sum += ReadLE32(p.parts[f][1].data() + 4);
      uint64_t due = f * bps * c.want_den / c.want_num + lead;
      if (due >= total) {
        EXPECT_EQ(sum, total) << "frame " << f;
      } else {
        EXPECT_GE(sum, due) << "frame " << f;
        EXPECT_LT(sum, due + step) << "frame " << f;
      }
    }
    EXPECT_EQ(DecodeTrack(out, 1).size(), total);
  }
  // The bounds above tell the rates apart: at 25 per second frame 40 is due 11760 bytes
  // later than at 30 (and still before the end), far more than a block.
  static_assert(40 * 44100 / 25 - 40 * 44100 / 30 > 1920);
  static_assert(40 * 44100 / 25 + 44100 * 3 / 4 < 44100 * 60 / 25);
}

TEST(VellMix, InputInsideOtherDataGivesAFileOfItsOwn) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), bundle = dir.File("bundle.bin");
  std::vector<uint8_t> image = MakeInput(in, TwoTracks());
  std::vector<uint8_t> data(1001, 0x7F);
  data.insert(data.end(), image.begin(), image.end());
  data.resize(data.size() + 333, 0x55);  // more data after the movie
  vtest::WriteFile(bundle, data);
  SweepSource a, b;
  a.seed = b.seed = 9;
  ASSERT_GT(Mix(in, dir.File("plain.vel"), {Descriptor(2, &a)}), 0u);
  ASSERT_GT(Mix(bundle, dir.File("inside.vel"), {Descriptor(2, &b)}, nullptr, 0, 0, 0, 1001), 0u);
  EXPECT_TRUE(vtest::ReadFile(dir.File("inside.vel")) == vtest::ReadFile(dir.File("plain.vel")));
  CheckKeeps(in, dir.File("inside.vel"), {{0, 0}});
}

TEST(VellMix, AFileMixedOntoItselfIsReplaced) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), copy = dir.File("copy.vel");
  vtest::WriteFile(copy, MakeInput(in, TwoTracks()));
  ASSERT_GT(Mix(in, in, {Removal(1)}), 0u);
  EXPECT_EQ(Parse(vtest::ReadFile(in)).id, (std::vector<uint32_t>{2}));
  CheckKeeps(copy, in, {{0, 1}});
  EXPECT_FALSE(std::filesystem::exists(in + ".tmp"));
}

TEST(VellMix, EveryLayoutKeepsItsVideo) {
  for (uint32_t flags : {0u, 100u, 1000u, 1103u}) {
    SCOPED_TRACE(flags);
    vtest::TempDir dir;
    std::string in = dir.File("in.vel"), out = dir.File("out.vel");
    InputSpec spec;
    spec.frames = 8, spec.flags = flags;
    spec.tracks.resize(1);
    MakeInput(in, spec);
    SweepSource src;
    src.rate = 11025;
    ASSERT_GT(Mix(in, out, {Descriptor(1, &src, 150)}), 0u);
    EXPECT_EQ(Parse(vtest::ReadFile(out)).format[0], 11025u | TRACK_16BIT | TRACK_DFT);
    CheckKeeps(in, out, {});
  }
}

TEST(VellMix, OlderVersionsKeepTheirSignature) {
  // Packets copied as they are: the version that tells how to read them stays.
  vtest::TempDir dir;
  vtest::VellFileSpec spec;
  spec.signature = kSignatureF;
  spec.tracks = {{64, 11025 | TRACK_DCT | TRACK_16BIT, 4}, {96, 22050 | TRACK_DFT, 5}};
  for (uint32_t k = 0; k < 3; ++k) {
    std::vector<uint8_t> packet;
    vtest::AppendAudioPacket(packet, 64, std::vector<uint8_t>(8, uint8_t(k)));
    vtest::AppendAudioPacket(packet, k == 1 ? 0 : 96, k == 1 ? std::vector<uint8_t>{} : std::vector<uint8_t>(12, 0xA0));
    std::vector<uint8_t> video = vtest::PatternPacket(k, 40);
    packet.insert(packet.end(), video.begin(), video.end());
    spec.frames.push_back({packet, k != 1});
  }
  std::string in = dir.File("old.vel"), out = dir.File("out.vel");
  vtest::WriteVell(in, spec);
  ASSERT_GT(Mix(in, out, {Removal(4)}), 0u);
  Parsed a = Parse(vtest::ReadFile(in)), b = Parse(vtest::ReadFile(out));
  EXPECT_EQ(b.h.signature, kSignatureF);
  ASSERT_EQ(b.h.track_count, 1u);
  EXPECT_EQ(b.id[0], 5u);
  ASSERT_EQ(b.parts.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(b.parts[k][0], a.parts[k][1]);
    EXPECT_EQ(b.video[k], a.video[k]);
    EXPECT_EQ(EntryIsKey(b.index[k]), k != 1);
  }
}

TEST(VellMix, StopRequestLeavesTheDestinationUntouched) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  MakeInput(in, TwoTracks());
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  vtest::WriteFile(out, old);
  SweepSource src;
  Log log;
  log.stop_at = 3;
  EXPECT_EQ(Mix(in, out, {Descriptor(1, &src)}, &log), 0u);
  EXPECT_EQ(log.progress.size(), 4u);  // the frame that asked is the last one copied
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(vtest::ReadFile(out), old);
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

// ---- failures ----

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  const char* message;
  uint32_t stop_at = ~0u;  // a stop request at this frame's progress (keeps a missed refusal short)
};

TEST(VellMixErrors, BadInputsLeaveTheDestinationUntouched) {
  vtest::TempDir dir;
  std::string good = dir.File("good.vel");
  const std::vector<uint8_t> image = MakeInput(good, TwoTracks());
  const VellHeader h = ParseHeader(image.data());
  const uint64_t index = FrameIndexOffset(2);
  auto put = [](std::vector<uint8_t>& f, uint64_t at, uint32_t v) { vtest::PutWord(f, at, v); };
  const uint32_t frame3 = EntryOffset(ReadLE32(&image[index + 12]));
  const Damage cases[] = {
      {"not a Vell file", [](auto& f) { f.assign(200, 'x'); }, "Input file isn't a Vell file."},
      {"shorter than a header", [](auto& f) { f.resize(30); }, "Input file isn't a Vell file."},
      {"cut in half", [](auto& f) { f.resize(f.size() / 2); }, nullptr},
      {"huge track count", [&](auto& f) { put(f, 40, 0x40000000); },
       "Input Vell file is damaged: its track table runs past the end."},
      {"huge index", [&](auto& f) { put(f, 16, 0xFFFFFFFF); },
       "Input Vell file is damaged: its frame index runs past the end."},
      {"more frames than index entries", [&](auto& f) { put(f, 8, h.index_capacity + 1); },
       "Input Vell file is damaged: it has more frames than index entries."},
      {"no frames yet", [&](auto& f) { put(f, 8, 0); }, "Input Vell file doesn't contain any compressed frames yet."},
      {"index running backwards", [&](auto& f) { put(f, index + 8, ReadLE32(&f[index + 4]) - 8); },
       "Input Vell file is damaged: frame 2 ends before it starts."},
      {"sound running past its packet", [&](auto& f) { put(f, frame3, 0x7FFFFFF0); },
       "Input Vell file is damaged: frame 4 has sound that runs past its packet."},
      {"frame rate 0", [&](auto& f) { put(f, 28, 0); }, "Input Vell file is damaged: its frame rate is 0."},
      {"a frame lasting days", [&](auto& f) { put(f, 32, 83951617); },
       "The frame rate is too slow for new sound (one frame would carry more than 4 GB of it)."},
      // 3.09 GB of sound a frame: the last of two frames takes the rest, 6.17 GB less the lead.
      {"a last frame carrying two frames' sound", [&](auto& f) { put(f, 8, 2), put(f, 32, 2100000); },
       "The frame rate is too slow for new sound (one frame would carry more than 4 GB of it).", 0},
  };
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = image;
    c.apply(f);
    std::string in = dir.File("bad.vel"), out = dir.File("out.vel");
    vtest::WriteFile(in, f);
    vtest::WriteFile(out, old);
    SweepSource src;
    Log log;
    log.stop_at = c.stop_at;
    EXPECT_EQ(Mix(in, out, {Descriptor(1, &src)}, &log), 0u);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].first, 2);
    if (c.message)
      EXPECT_EQ(log.messages[0].second, c.message);
    else
      EXPECT_EQ(log.messages[0].second.rfind("Input Vell file is damaged: frame ", 0), 0u) << log.messages[0].second;
    EXPECT_EQ(vtest::ReadFile(out), old);
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  }
}

TEST(VellMixErrors, DroppedSoundOfAnOddSizeIsDamage) {
  // Frame 2's part of track 64 is 9 bytes long, which no writer makes. Dropping it would
  // start the next packet at an odd offset, where the index has only the key flag's bit:
  // the mix refuses it. Dropping the other track keeps every packet even and works.
  vtest::TempDir dir;
  vtest::VellFileSpec spec;
  spec.tracks = {{64, 11025 | TRACK_DCT | TRACK_16BIT, 64}, {96, 22050 | TRACK_DFT, 96}};
  for (uint32_t k = 0; k < 3; ++k) {
    std::vector<uint8_t> packet;
    if (k == 1) {
      vtest::AppendWord(packet, 5);
      vtest::AppendWord(packet, 64);
      packet.push_back(0x5A);
    } else {
      vtest::AppendAudioPacket(packet, 64, std::vector<uint8_t>(8, uint8_t(k)));
    }
    vtest::AppendAudioPacket(packet, 96, std::vector<uint8_t>(12, 0xA0));
    std::vector<uint8_t> video = vtest::PatternPacket(k, 40);
    packet.insert(packet.end(), video.begin(), video.end());
    spec.frames.push_back({packet, k != 1});
  }
  const std::string in = dir.File("odd.vel"), out = dir.File("out.vel");
  vtest::WriteVell(in, spec);
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  SweepSource src;
  struct Case {
    const char* name;
    VellMakeTrack desc;
    const char* message;  // null: the mix works
  } cases[] = {
      {"removed", Removal(64), "Input Vell file is damaged: frame 2 has sound of an odd size."},
      {"replaced", Descriptor(64, &src), "Input Vell file is damaged: frame 2 has sound of an odd size."},
      {"kept", Removal(96), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::WriteFile(out, old);
    Log log;
    uint64_t size = Mix(in, out, {c.desc}, &log);
    if (c.message) {
      EXPECT_EQ(size, 0u);
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0], std::make_pair(2, std::string(c.message)));
      EXPECT_EQ(vtest::ReadFile(out), old);
    } else {
      ASSERT_GT(size, 0u);
      EXPECT_TRUE(log.messages.empty());
      Parsed a = Parse(vtest::ReadFile(in)), b = Parse(vtest::ReadFile(out));
      ASSERT_EQ(b.parts.size(), 3u);
      for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(b.parts[k][0], a.parts[k][0]);
        EXPECT_EQ(b.video[k], a.video[k]);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  }
}

TEST(VellMixErrors, ArgumentsAndPathsThatCannotWork) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel");
  MakeInput(in, TwoTracks());
  SweepSource src;
  VellMakeTrack twelve_bits = Descriptor(1, &src);
  twelve_bits.bits = 12;
  struct Case {
    const char* name;
    std::string in, out;
    VellMakeTrack desc;
    const char* message;
  } cases[] = {
      {"missing input", dir.File("none.vel"), dir.File("o.vel"), Descriptor(1, &src), "Couldn't open input Vell file."},
      {"bad descriptor", in, dir.File("o.vel"), twelve_bits, "Invalid audio track."},
      {"destination folder missing", in, dir.File("no/such/o.vel"), Descriptor(1, &src),
       "Couldn't create temporary file.\n\nSome possible reasons for this error include:\n"
       "  1) mixing to a read-only drive (like a CD-ROM),\n"
       "  2) mixing to a drive that is full (out of disk space), or\n"
       "  3) mixing multiple files to the same Vell output filename."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    EXPECT_EQ(Mix(c.in, c.out, {c.desc}, &log), 0u);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], std::make_pair(2, std::string(c.message)));
    EXPECT_FALSE(std::filesystem::exists(c.out));
    EXPECT_FALSE(std::filesystem::exists(c.out + ".tmp"));
  }
  // An input under the temporary file's name (a file left by an earlier mix that could not
  // replace its destination) is open, so the temporary file cannot be created over it.
  const std::string left = dir.File("left.vel.tmp");
  const std::vector<uint8_t> image = vtest::ReadFile(in);
  vtest::WriteFile(left, image);
  Log log;
  EXPECT_EQ(Mix(left, dir.File("left.vel"), {Removal(1)}, &log), 0u);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].second.rfind("Couldn't create temporary file.", 0), 0u);
  EXPECT_TRUE(vtest::ReadFile(left) == image);
  EXPECT_FALSE(std::filesystem::exists(dir.File("left.vel")));
}

// Allocation hook that refuses blocks of at least g_refuse_from bytes.
uint32_t g_refuse_from = 0xFFFFFFFFu;
void* RefusingAlloc(uint32_t size) { return size >= g_refuse_from ? reinterpret_cast<void*>(~uintptr_t(0)) : nullptr; }

TEST(VellMixErrors, OutOfMemoryLeavesTheDestinationUntouched) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  MakeInput(in, TwoTracks());
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  SweepSource src;
  src.rate = 44100, src.channels = 2;
  // The audio encoder's tables; the slots of very many (unused) descriptors.
  std::vector<VellMakeTrack> one{Descriptor(1, &src)}, many(200000, VellMakeTrack{});
  many[0] = Descriptor(1, &src);
  for (const auto* tracks : {&one, &many}) {
    vtest::WriteFile(out, old);
    Log log;
    g_refuse_from = 30000;
    KEPSetMemory(RefusingAlloc, nullptr);
    uint64_t size = Mix(in, out, *tracks, &log);
    KEPSetMemory(nullptr, nullptr);
    g_refuse_from = 0xFFFFFFFFu;
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], std::make_pair(2, std::string("Out of memory!")));
    EXPECT_EQ(vtest::ReadFile(out), old);
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  }
}

TEST(VellMixErrors, DestinationThatCannotBeReplacedKeepsTheTemporaryName) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("busy.vel");
  MakeInput(in, TwoTracks());
  std::filesystem::create_directories(out + "/inside");  // a non-empty directory: not erasable
  Log log;
  uint64_t size = Mix(in, out, {Removal(2)}, &log);
  EXPECT_GT(size, 0u);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].second,
            "Vell couldn't overwrite, '" + out + "', so the new Vell file is called: '" + out + ".tmp'.");
  EXPECT_EQ(Parse(vtest::ReadFile(out + ".tmp")).id, (std::vector<uint32_t>{1}));
}

TEST(VellMixErrors, FullDiskLeavesTheDestinationUntouched) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  std::vector<uint8_t> image = MakeInput(in, TwoTracks());
  ASSERT_GT(image.size(), 6000u);
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  vtest::WriteFile(out, old);
  // Files cannot grow past 3000 bytes: the drive is "full" mid-mix.
  int status = vtest::RunWithFileSizeLimit(3000, [&] {
    Log log;
    SweepSource src;
    uint64_t size = Mix(in, out, {Descriptor(1, &src)}, &log);
    bool told = log.messages.size() == 1 &&
                log.messages[0].second == "Couldn't write the temporary file (the drive may be full).";
    return size == 0 && told ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(vtest::ReadFile(out), old);
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

// ---- the vellmix command ----

std::string VellmixCommand() { return vtest::BuiltProgram("tools/vellmix"); }

// A WAV file of `frames` sample frames of the sweep. tag 1 is plain PCM; 0xFFFE the
// extensible form with the PCM sub-format; other tags are written as they are.
std::string WriteWav(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t frames,
                     uint32_t seed, uint32_t tag = 1) {
  const bool ext = tag == 0xFFFE;
  const uint32_t fmt_size = ext ? 40 : 16, block = channels * bits / 8, data = frames * block;
  std::vector<uint8_t> f;
  auto put = [&](const void* p, size_t n) { f.insert(f.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
  auto u32 = [&](uint32_t v) { uint8_t b[4]; WriteLE32(b, v); put(b, 4); };
  auto u16 = [&](uint32_t v) { uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)}; put(b, 2); };
  put("RIFF", 4), u32(4 + 8 + fmt_size + 8 + 4 + 8 + data), put("WAVE", 4);
  put("LIST", 4), u32(4), put("INFO", 4);  // a chunk to skip
  put("fmt ", 4), u32(fmt_size), u16(tag), u16(channels), u32(rate), u32(rate * block), u16(block), u16(bits);
  if (ext) u16(22), u16(bits), u32(channels == 2 ? 3 : 4), u16(1), put("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  put("data", 4), u32(data);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      int16_t v = Sweep(rate, i, c, seed);
      if (bits == 8) f.push_back(uint8_t((v >> 8) + 128));
      else if (bits == 16) u16(uint16_t(v));
      else f.push_back(0), f.push_back(0), f.resize(f.size() + bits / 8 - 2);  // other widths: silence
    }
  vtest::WriteFile(path, f);
  return path;
}

TEST(Vellmix, ReplaceAddAndRemoveFromWavFiles) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  InputSpec spec = TwoTracks();
  spec.frames = 15;  // half a second
  MakeInput(in, spec);
  struct Wav {
    const char* option;
    uint32_t id, rate, channels, bits, frames, tag, format;
  } wavs[] = {
      {"--replace", 1, 32000, 2, 16, 16000, 1, 32000 | TRACK_16BIT | TRACK_STEREO | TRACK_DCT},
      {"--add", 5, 11025, 1, 8, 2500, 1, 11025 | TRACK_DCT},  // shorter than the video
      {"--add", 6, 16000, 1, 16, 8000, 0xFFFE, 16000 | TRACK_16BIT | TRACK_DCT},
  };
  std::string cmd = VellmixCommand() + " " + in + " -o " + out + " --remove 2 --quality 0 --quiet";
  for (const Wav& w : wavs)
    cmd += std::string(" ") + w.option + " " + std::to_string(w.id) + "=" +
           WriteWav(dir.File(std::to_string(w.id) + ".wav"), w.rate, w.channels, w.bits, w.frames, w.id, w.tag);
  std::string text;
  ASSERT_EQ(vtest::RunCommand(cmd + " 2>&1", &text), 0) << text;
  Parsed p = Parse(vtest::ReadFile(out));
  ASSERT_EQ(p.id, (std::vector<uint32_t>{1, 5, 6}));
  CheckKeeps(in, out, {});
  for (uint32_t t = 0; t < 3; ++t) {
    const Wav& w = wavs[t];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(p.format[t], w.format);
    std::vector<uint8_t> pcm = DecodeTrack(out, t);
    std::vector<int16_t> got = w.bits == 16 ? Samples16(pcm) : std::vector<int16_t>(pcm.size());
    if (w.bits == 8)
      for (size_t i = 0; i < pcm.size(); ++i) got[i] = int16_t((int(pcm[i]) - 128) * 256);
    // The whole half second (in whole 32-bit words), silence after a short WAV.
    ASSERT_EQ(got.size(), ((w.rate * w.channels + 3) & ~3u) / 2);
    auto source = [&](uint64_t i, uint32_t c) {
      int16_t v = Sweep(w.rate, i, c, w.id);
      return w.bits == 8 ? double(((v >> 8)) * 256) : double(v);
    };
    double snr = Snr(got, w.channels, source, 0, 0, w.frames);
    std::printf("vellmix %u Hz %u-bit %s: SNR %.1f dB\n", w.rate, w.bits, w.channels == 2 ? "stereo" : "mono", snr);
    EXPECT_GT(snr, 15.0);
    for (size_t i = (w.frames + 1024) * w.channels; i < got.size(); ++i) ASSERT_LE(std::abs(got[i]), 256) << i;
  }
}

TEST(Vellmix, DelayAndRateOptions) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  InputSpec spec = TwoTracks();
  spec.frames = 30;
  const std::vector<uint8_t> image = MakeInput(in, spec);
  std::string wav = WriteWav(dir.File("w.wav"), 22050, 1, 16, 22050, 8);
  struct Case {
    std::string options;
    uint32_t num, den;
    uint64_t silent_frames;  // before the new track 2's sound
  } cases[] = {
      {"--delay 2 --fps 25/1", 25, 1, 1764},  // two frames at 25 per second
      {"--delay-ms 40", 30, 1, 882},
      {"--delay 0 --fps 60/2", 30, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string text;
    ASSERT_EQ(vtest::RunCommand(VellmixCommand() + " " + in + " -o " + out + " --replace 2=" + wav + " " + c.options +
                                    " --quality 0 --quiet 2>&1", &text), 0) << text;
    Parsed p = Parse(vtest::ReadFile(out));
    EXPECT_EQ(p.h.rate_numerator, c.num);
    EXPECT_EQ(p.h.rate_denominator, c.den);
    if (c.num == 25) CheckKeeps(in, out, {{0, 0}});
    std::vector<int16_t> got = Samples16(DecodeTrack(out, 1));
    auto source = [&](uint64_t i, uint32_t ch) { return i < 22050 ? double(Sweep(22050, i, ch, 8)) : 0.0; };
    uint64_t from = c.silent_frames + 1024, to = std::min<uint64_t>(got.size(), 22050);
    double at = Snr(got, 1, source, c.silent_frames, from, to);
    EXPECT_GT(at, 15.0);
    EXPECT_LT(Snr(got, 1, source, c.silent_frames + 1, from, to), at - 3.0);
  }
  // A new rate alone copies everything else.
  std::string text;
  ASSERT_EQ(vtest::RunCommand(VellmixCommand() + " " + in + " -o " + out + " --fps 24000/1001 --quiet 2>&1", &text), 0)
      << text;
  std::vector<uint8_t> want = image;
  vtest::PutWord(want, 28, 24000);
  vtest::PutWord(want, 32, 1001);
  EXPECT_TRUE(vtest::ReadFile(out) == want);
}

TEST(Vellmix, BadInputGetsAClearErrorAndLeavesTheDestination) {
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel");
  const std::vector<uint8_t> image = MakeInput(in, TwoTracks());
  std::vector<uint8_t> cut(image.begin(), image.begin() + image.size() / 2);
  vtest::WriteFile(dir.File("cut.vel"), cut);
  std::string good = WriteWav(dir.File("good.wav"), 22050, 1, 16, 1000, 1);
  std::string flt = WriteWav(dir.File("float.wav"), 22050, 1, 32, 1000, 1, 3);
  std::string b24 = WriteWav(dir.File("24.wav"), 22050, 1, 24, 1000, 1);
  vtest::WriteFile(dir.File("text.wav"), std::vector<uint8_t>(64, 'x'));
  struct Case {
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {in + " -o " + out + " --replace 1=" + flt, 1, "not PCM (format tag 3)"},
      {in + " -o " + out + " --replace 1=" + b24, 1, "24-bit, 1 channel(s), 22050 Hz"},
      {in + " -o " + out + " --add 3=" + dir.File("text.wav"), 1, "not a WAV file"},
      {in + " -o " + out + " --add 3=" + dir.File("none.wav"), 1, "cannot open"},
      {in + " -o " + out + " --replace 9=" + good, 1, "has no track 9 (its track ids: 1, 2)"},
      {in + " -o " + out + " --remove 9", 1, "has no track 9"},
      {in + " -o " + out + " --add 1=" + good, 1, "already has a track 1"},
      {in + " -o " + in + " --remove 1", 1, "another file than the input"},
      {in + " -o " + dir.path() + "/./in.vel --remove 1", 1, "another file than the input"},
      {dir.File("cut.vel") + " -o " + out + " --remove 1", 1, "Input Vell file is damaged: frame "},
      {dir.File("none.vel") + " -o " + out + " --remove 1", 1, "Couldn't open input Vell file."},
      {in + " -o " + out + " --remove 1 --delay 2 --delay-ms 5", 2, "not both"},
      {in + " -o " + out + " --remove 1 --add 1=" + good, 2, "more than one option"},
      {in + " -o " + out + " --fps 25/0", 2, "--fps takes N/D"},
      {in + " -o " + out + " --replace 1", 2, "ID=FILE.wav"},
      {in + " --remove 1", 2, "usage"},
  };
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    vtest::WriteFile(out, old);
    std::string text;
    EXPECT_EQ(vtest::RunCommand(VellmixCommand() + " " + c.args + " --quiet 2>&1", &text), c.status);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(vtest::ReadFile(out), old);
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    EXPECT_TRUE(vtest::ReadFile(in) == image);
  }
  // A full disk: a file-size limit reaches vellmix through the shell.
  vtest::WriteFile(out, old);
  std::string log = dir.File("log.txt");
  int status = vtest::RunWithFileSizeLimit(4096, [&] {
    return vtest::RunCommand(VellmixCommand() + " " + in + " -o " + out + " --remove 1 --quiet 2>" + log);
  });
  EXPECT_EQ(status, 1);
  std::vector<uint8_t> said = vtest::ReadFile(log);
  EXPECT_NE(std::string(said.begin(), said.end()).find("the drive may be full"), std::string::npos);
  EXPECT_EQ(vtest::ReadFile(out), old);
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST(Vellmix, InterruptLeavesTheDestinationUntouched) {
  // The new sound comes through a pipe: the mix waits in the first frame for sound that the
  // test holds back, the test interrupts, then ends the sound; the stop is seen at the next
  // frame, however loaded the machine.
  vtest::TempDir dir;
  std::string in = dir.File("in.vel"), out = dir.File("out.vel"), fifo = dir.File("sound.wav");
  MakeInput(in, TwoTracks());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  vtest::WriteFile(out, old);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VellmixCommand().c_str(), "vellmix", in.c_str(), "-o", out.c_str(), "--replace",
          ("1=" + fifo).c_str(), "--quiet", (char*)nullptr);
    _exit(127);
  }
  // A header that promises a second of sound, without the sound.
  std::vector<uint8_t> header = vtest::ReadFile(WriteWav(dir.File("h.wav"), 22050, 1, 16, 22050, 0));
  header.resize(header.size() - 44100);
  // Opening the pipe succeeds once vellmix has it open for reading (its interrupt handler is
  // set up by then); a vellmix that ended before is a failure, not a wait.
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 60000; ++tries) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    int st = 0;
    if (fd < 0 && waitpid(pid, &st, WNOHANG) == pid) FAIL() << "vellmix ended before reading the sound";
    if (fd < 0) usleep(1000);
  }
  ASSERT_GE(fd, 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(fd, header.data(), header.size()), ssize_t(header.size()));
  kill(pid, SIGINT);
  close(fd);
  signal(SIGPIPE, old_pipe);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(vtest::ReadFile(out), old);
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

}  // namespace
