// The encoder library through its public API: file layout, key frames, data rate, worker
// determinism, cancellation, flushing mid-write, and every failure path with its message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "encoder/plane_encoder.h"
#include "encoder/vellmake_record.h"
#include "foundation/container.h"
#include "kepmem.h"
#include "tests/testutil.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

struct Messages {
  std::vector<std::pair<int, std::string>> list;
  int cancel_at_frame = 0;  // answer non-zero to "Compressing" of this frame (1-based)
  bool flush_in_callback = false;
  std::string tmp_path;
  std::vector<std::vector<uint8_t>> tmp_snapshots;
};
thread_local Messages* g_msgs = nullptr;

// Records every message as a (kind, text) pair. A non-zero return to a kind-1 "Compressing"
// message is what asks the encoder to stop, as the cancel test shows. Messages of kind 2 are the
// error reports that the failure tests check.
int32_t Callback(int32_t kind, VELLMAKE* h, const char* text) {
  // With no Messages installed, every message is dropped and encoding goes on.
  if (!g_msgs) return 0;
  g_msgs->list.emplace_back(kind, text);
  if (kind == 1 && std::string(text) == "Compressing") {
    // Testing frames_done > 0 skips the first frame, so each snapshot has at least one published
    // frame. The flush test relies on this for its strictly growing frame counts.
    if (g_msgs->flush_in_callback && h->frames_done > 0) {
      EXPECT_EQ(VellMakeFlush(h), 1);
      g_msgs->tmp_snapshots.push_back(vtest::ReadFile(g_msgs->tmp_path));
    }
    // progress_frame is compared 1-based. So cancel_at_frame 3 stops on the third "Compressing",
    // and the cancel test expects exactly three frames.
    if (g_msgs->cancel_at_frame && h->progress_frame == g_msgs->cancel_at_frame) return 1;
  }
  return 0;
}

// Parameters for Encode. The defaults give a 40x24 clip of 10 frames at 25/1, with a target of 500
// and a ceiling of 20000 per frame. The rate test compares the target with bytes per frame.
struct Clip {
  uint32_t width = 40, height = 24, frames = 10;
  uint32_t key_interval = 0, flags = 0, fps_num = 25, fps_den = 1, lookahead = 4;
  uint32_t target = 500, max = 20000;
  uint32_t put_frames = 0;  // frames actually passed (0 = all)
  // Passed as the key request for frame 0 only; later frames never request one.
  bool request_first_key = true;
  uint32_t noise = 0;       // amplitude of per-frame pseudo-random noise added to the clip
  // Handed to VellMake as its track array. An empty vector passes a null pointer and a count of 0.
  std::vector<VellMakeTrack> tracks;
};

// Grain that changes every frame, so that no data rate is enough for an exact picture.
void AddNoise(std::vector<uint32_t>& px, uint32_t frame, uint32_t amplitude) {
  // The seed depends only on the frame number, so a frame always gets the same grain. This keeps
  // repeated encodes byte for byte alike.
  uint32_t state = 0x9E3779B9u * (frame + 1);
  for (uint32_t& p : px) {
    // The top byte, alpha, is kept as it was; only the three low bytes are perturbed.
    uint32_t out = p & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
      // A linear congruential step. The top byte of state picks an offset in [-amplitude,
      // amplitude]. Example: amplitude 12 gives (state>>24) % 25 - 12, so -12..12.
      state = state * 1664525u + 1013904223u;
      int v = int((p >> shift) & 255) + int((state >> 24) % (2 * amplitude + 1)) - int(amplitude);
      // Clamped to 0..255, so a channel near black or white saturates instead of wrapping.
      out |= uint32_t(v < 0 ? 0 : v > 255 ? 255 : v) << shift;
    }
    p = out;
  }
}

// Encodes the generated sample clip; returns VellMakeClose's result.
uint64_t Encode(const std::string& path, const Clip& c, Messages* msgs = nullptr) {
  Messages local;
  // The local Messages takes the messages when the caller passes none, so Callback always has a
  // target. The .tmp path is set before VellMake runs, because snapshots read it.
  g_msgs = msgs ? msgs : &local;
  g_msgs->tmp_path = path + ".tmp";
  // The stride is width*4 bytes: one 32-bit pixel per column, rows packed.
  VELLMAKE* h = VellMake(path.c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, c.key_interval,
                         c.flags, c.fps_num, c.fps_den, uint32_t(c.tracks.size()),
                         c.tracks.empty() ? nullptr : c.tracks.data(), c.lookahead, Callback);
  // A refused open returns 0, like a failed close. g_msgs is cleared so that nothing can reach the
  // local Messages after it is gone.
  if (!h) {
    g_msgs = nullptr;
    return 0;
  }
  std::vector<uint32_t> px(size_t(c.width) * c.height);
  // put_frames below frames gives a clip that is shorter than announced; 0 passes every announced
  // frame.
  uint32_t n = c.put_frames ? c.put_frames : c.frames;
  for (uint32_t f = 0; f < n; ++f) {
    vsample::MakeFrame(c.width, c.height, f, px.data());
    if (c.noise) AddNoise(px, f, c.noise);
    VellMakePutVideo(h, c.target, c.max, f == 0 && c.request_first_key, px.data());
  }
  // A second argument of 0 keeps the file. The result equals the file size on success, and
  // DiscardLeavesNothing shows that 1 leaves no file.
  uint64_t size = VellMakeClose(h, 0);
  // Reset before returning, since g_msgs may point at the local Messages.
  g_msgs = nullptr;
  return size;
}

// Header, per-track tables and frame index, read straight from the file bytes.
struct Parsed {
  VellHeader h;
  std::vector<uint32_t> max_decoded, format, id, index;
};

Parsed Parse(const std::vector<uint8_t>& f) {
  Parsed p{};
  // A file shorter than the header fails the test and returns the value-initialized Parsed, with
  // no tables read.
  EXPECT_GE(f.size(), kHeaderSize);
  if (f.size() < kHeaderSize) return p;
  p.h = ParseHeader(f.data());
  uint32_t n = p.h.track_count;
  // Each table holds one little-endian 32-bit word per track, at offsets that depend on the track
  // count.
  for (uint32_t t = 0; t < n; ++t) {
    p.max_decoded.push_back(ReadLE32(&f[TrackMaxDecodedOffset(n) + 4 * t]));
    p.format.push_back(ReadLE32(&f[TrackFormatOffset(n) + 4 * t]));
    p.id.push_back(ReadLE32(&f[TrackIdOffset(n) + 4 * t]));
  }
  // The index has index_capacity + 1 words. Word k is where frame k starts and word k+1 is where
  // it ends, so the last frame ends in the extra slot. Example: capacity 6 reads 7 words.
  for (uint32_t i = 0; i <= p.h.index_capacity; ++i) p.index.push_back(ReadLE32(&f[FrameIndexOffset(n) + 4 * i]));
  return p;
}

// Checks the layout of every published frame packet; returns the key flags.
std::vector<bool> CheckPackets(const std::vector<uint8_t>& f, const Parsed& p) {
  std::vector<bool> keys;
  // Frames must lie back to back from just after the header, tables and index. After each frame,
  // expect moves to that frame's end.
  uint64_t expect = FirstFrameOffset(p.h.track_count, p.h.index_capacity);
  uint32_t largest = 0;
  for (uint32_t k = 0; k < p.h.frame_count; ++k) {
    // EntryOffset and EntryIsKey unpack a single index word into its offset and its key flag.
    uint32_t start = EntryOffset(p.index[k]), end = EntryOffset(p.index[k + 1]);
    EXPECT_EQ(start, expect) << "frame " << k;
    EXPECT_EQ(start % 4, 0u);
    EXPECT_LE(end, f.size());
    // Stopping on an impossible range keeps the reads below inside the buffer. The caller then
    // sees fewer flags than frame_count.
    if (end > f.size() || end <= start) return keys;
    keys.push_back(EntryIsKey(p.index[k]));
    largest = std::max(largest, end - start);
    uint32_t pos = start;
    // Each track chunk is a size word followed by size bytes, so an empty chunk is just 4 bytes.
    // In a non-empty chunk the first word must not exceed that track's max_decoded.
    for (uint32_t t = 0; t < p.h.track_count; ++t) {
      uint32_t size = ReadLE32(&f[pos]);
      if (size) {
        EXPECT_LE(ReadLE32(&f[pos + 4]), p.max_decoded[t]);
      }
      pos += 4 + size;
    }
    // With alpha, the alpha plane comes before luma. Each plane's first word is its full length,
    // including that word, so 8 means the length word plus one more word.
    if (p.h.video_flags & VIDEO_ALPHA) {
      uint32_t a = ReadLE32(&f[pos]);
      EXPECT_EQ(a % 4, 0u);
      EXPECT_GE(a, 8u);
      pos += a;
    }
    uint32_t luma = ReadLE32(&f[pos]);
    EXPECT_EQ(luma % 4, 0u);
    EXPECT_GE(luma, 8u);
    pos += luma;
    // Grayscale packets end right after luma. Colour packets need at least 8 more bytes.
    if (p.h.video_flags & VIDEO_GRAYSCALE)
      EXPECT_EQ(pos, end);
    else
      EXPECT_GE(end - pos, 8u);  // two chroma planes, each at least one word
    expect = end;
  }
  // The header's largest_frame_size must equal the widest start-to-end span seen.
  EXPECT_EQ(p.h.largest_frame_size, largest);
  if (p.h.frame_count) {
    // body_size counts every byte of the file except the first 8.
    EXPECT_EQ(uint64_t(p.h.body_size) + 8, f.size());
  }
  // Index slots past the last published end must stay zero. Example: 7 of 12 frames leaves slots
  // 8..12 zero.
  for (uint32_t k = p.h.frame_count + 1; k <= p.h.index_capacity; ++k) EXPECT_EQ(p.index[k], 0u);
  return keys;
}

TEST(VellMakeFile, HeaderTablesAndIndexForEachLayout) {
  // Each row pairs a flags value with the video_flags it must produce. 50/2 must be stored as
  // 25/1, and 0/5 as 0/1. For example, 1106 must yield alpha, grayscale and 6 in the top four
  // bits.
  struct Case {
    uint32_t flags, width, height, fps_num, fps_den, want_num, want_den, video_flags;
  } cases[] = {
      {0, 40, 24, 25, 1, 25, 1, 0},
      {3, 7, 5, 50, 2, 25, 1, 3u << 28},
      {100, 33, 17, 60000, 1001, 60000, 1001, VIDEO_GRAYSCALE},
      {1000, 24, 16, 30, 1, 30, 1, VIDEO_ALPHA},
      {1106, 16, 24, 0, 5, 0, 1, VIDEO_ALPHA | VIDEO_GRAYSCALE | (6u << 28)},
  };
  for (const Case& cs : cases) {
    vtest::TempDir dir;
    std::string out = dir.File("a.vel");
    Clip c;
    c.flags = cs.flags, c.width = cs.width, c.height = cs.height;
    c.fps_num = cs.fps_num, c.fps_den = cs.fps_den;
    // Six frames against a capacity of six, so the index ends up exactly full.
    c.frames = 6;
    uint64_t size = Encode(out, c);
    auto f = vtest::ReadFile(out);
    SCOPED_TRACE(cs.flags);
    ASSERT_EQ(size, f.size());
    // A successful close leaves no .tmp behind.
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    Parsed p = Parse(f);
    EXPECT_EQ(p.h.signature, kSignatureI);
    EXPECT_EQ(p.h.frame_count, 6u);
    EXPECT_EQ(p.h.index_capacity, 6u);
    EXPECT_EQ(p.h.width, cs.width);
    EXPECT_EQ(p.h.height, cs.height);
    EXPECT_EQ(p.h.rate_numerator, cs.want_num);
    EXPECT_EQ(p.h.rate_denominator, cs.want_den);
    EXPECT_EQ(p.h.video_flags, cs.video_flags);
    EXPECT_EQ(p.h.track_count, 0u);
    auto keys = CheckPackets(f, p);
    ASSERT_EQ(keys.size(), 6u);
    // Frame 0 must be a key frame in every layout, even with no key interval set.
    EXPECT_TRUE(keys[0]);
  }
}

TEST(VellMakeFile, KeyIntervalAndRequests) {
  vtest::TempDir dir;
  std::string out = dir.File("k.vel");
  // Interval 3 without requests: the countdown forces frames 2, 5, 8 (0-based), and frame 0
  // is coded as a key frame anyway. A request on frame 0 restarts the count: 0, 3, 6, 9.
  for (bool request : {false, true}) {
    Clip c;
    c.frames = 10, c.key_interval = 3, c.request_first_key = request;
    Encode(out, c);
    auto f = vtest::ReadFile(out);
    auto keys = CheckPackets(f, Parse(f));
    std::vector<bool> want = request ? std::vector<bool>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}
                                     : std::vector<bool>{1, 0, 1, 0, 0, 1, 0, 0, 1, 0};
    // The callback is left out, so these messages are dropped.
    EXPECT_EQ(keys, want) << request;
  }
}

TEST(VellMakeFile, FewerFramesThanAnnouncedAndLookaheadClamp) {
  // Lookahead 1 and 100 both finish. 100 is more than the 12 announced frames and still yields
  // every frame passed.
  for (uint32_t lookahead : {1u, 100u}) {
    vtest::TempDir dir;
    std::string out = dir.File("short.vel");
    Clip c;
    c.frames = 12, c.put_frames = 7, c.lookahead = lookahead;
    Encode(out, c);
    auto f = vtest::ReadFile(out);
    Parsed p = Parse(f);
    EXPECT_EQ(p.h.frame_count, 7u);
    // Capacity keeps the announced 12 while only 7 entries are filled; CheckPackets confirms the
    // rest are zero.
    EXPECT_EQ(p.h.index_capacity, 12u);
    EXPECT_EQ(CheckPackets(f, p).size(), 7u);
  }
}

TEST(VellMakeFile, FramesAfterTheAnnouncedCountAreIgnored) {
  vtest::TempDir dir;
  std::string out = dir.File("over.vel");
  // No callback here: VellMake accepts null, and messages then go nowhere.
  VELLMAKE* h = VellMake(out.c_str(), 16 * 4, 16, 16, 3, 0, 0, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> px(256, 0xFF808080u);
  // Six frames are offered to a handle announced with 3; frames_done must stop at 3.
  for (int i = 0; i < 6; ++i) VellMakePutVideo(h, 100, 1000, i == 0, px.data());
  EXPECT_EQ(h->frames_done, 3u);
  VellMakeClose(h, 0);
  Parsed p = Parse(vtest::ReadFile(out));
  EXPECT_EQ(p.h.frame_count, 3u);
  // A null handle is ignored everywhere.
  VellMakePutVideo(nullptr, 1, 1, 1, px.data());
  EXPECT_EQ(VellMakeFlush(nullptr), 0);
  EXPECT_EQ(VellMakeClose(nullptr, 0), 0u);
}

TEST(VellMakeFile, FlushMidWritePublishesTheFramesSoFar) {
  vtest::TempDir dir;
  std::string out = dir.File("mid.vel");
  Messages m;
  m.flush_in_callback = true;
  Clip c;
  c.frames = 8;
  Encode(out, c, &m);
  ASSERT_FALSE(m.tmp_snapshots.empty());
  uint32_t seen = 0;
  // Each snapshot must be a complete file on its own: the packets check out for exactly the frames
  // its header publishes.
  for (auto& snap : m.tmp_snapshots) {
    Parsed p = Parse(snap);
    EXPECT_GT(p.h.frame_count, seen);  // grows with every flush
    seen = p.h.frame_count;
    EXPECT_EQ(p.h.index_capacity, 8u);
    EXPECT_EQ(CheckPackets(snap, p).size(), p.h.frame_count);
  }
}

TEST(VellMakeFile, CancelFinishesTheCurrentFrameAndStops) {
  vtest::TempDir dir;
  std::string out = dir.File("cancel.vel");
  Messages m;
  m.cancel_at_frame = 3;
  Clip c;
  // Even with a look-ahead of 2, cancelling on the third "Compressing" keeps three frames and
  // reports no further "Compressing".
  c.frames = 10, c.lookahead = 2;
  Encode(out, c, &m);
  auto f = vtest::ReadFile(out);
  Parsed p = Parse(f);
  EXPECT_EQ(p.h.frame_count, 3u);
  EXPECT_EQ(CheckPackets(f, p).size(), 3u);
  int compressing = 0;
  for (auto& [kind, text] : m.list) compressing += kind == 1 && text == "Compressing";
  EXPECT_EQ(compressing, 3);
}

TEST(VellMakeFile, ProgressStagesInOrder) {
  vtest::TempDir dir;
  Messages m;
  Clip c;
  // Flags 1000 yields VIDEO_ALPHA in the layout test, so the alpha stages appear in the list.
  c.frames = 2, c.flags = 1000;
  Encode(dir.File("p.vel"), c, &m);
  std::vector<std::string> first;
  // Takes every message up to, but not including, the second "Compressing", which gives the stages
  // of the first frame alone.
  for (auto& [kind, text] : m.list) {
    if (kind == 1 && text == "Compressing" && !first.empty()) break;
    first.push_back(text);
  }
  std::vector<std::string> want = {"Compressing",
                                   "Compressing Y plane",
                                   "Compressing Cr plane",
                                   "Compressing Cb plane",
                                   "Compressing alpha plane",
                                   "Compressing Y high-plane",
                                   "Compressing Cr high-plane",
                                   "Compressing alpha high-plane",
                                   "Allocating bandwidth",
                                   "Merging multi-resolution planes",
                                   "Encoding Y plane",
                                   "Encoding Cr plane",
                                   "Encoding Cb plane",
                                   "Encoding alpha plane"};
  EXPECT_EQ(first, want);
}

TEST(VellMakeRate, AverageFollowsTheTarget) {
  // A clip much longer than the look-ahead: the carried balance keeps the average close.
  for (uint32_t target : {700u, 2000u}) {
    vtest::TempDir dir;
    std::string out = dir.File("rate.vel");
    Clip c;
    // The noise keeps every frame costly, so spending is limited by the target and not by the
    // picture. Forty frames span five look-ahead windows of 8.
    c.width = 64, c.height = 48, c.frames = 40, c.lookahead = 8, c.key_interval = 20, c.noise = 12;
    c.target = target, c.max = target * 4;
    Encode(out, c);
    auto f = vtest::ReadFile(out);
    Parsed p = Parse(f);
    ASSERT_EQ(p.h.frame_count, 40u);
    // Bytes per frame from the first frame's start to the end of frame 40, held in index slot 40.
    // Example: target 700 passes for a span of 26600..29400 bytes, which is 665..735 per frame.
    double avg = double(EntryOffset(p.index[40]) - EntryOffset(p.index[0])) / 40;
    SCOPED_TRACE(target);
    EXPECT_NEAR(avg, target, target * 0.05);
  }
}

TEST(VellMakeThreads, OutputIdenticalForOneAndTwoWorkers) {
  vtest::TempDir dir;
  Clip c;
  c.width = 64, c.height = 48, c.frames = 8, c.flags = 1000;
  // The value returned is used to restore the setting afterwards, so later tests run with the same
  // worker limit.
  uint32_t before = VellMakeSetMaxCPUs(1);
  Encode(dir.File("one.vel"), c);
  VellMakeSetMaxCPUs(2);
  Encode(dir.File("two.vel"), c);
  VellMakeSetMaxCPUs(before);
  // Byte-identical files: the worker count must not change any coded bit.
  EXPECT_EQ(vtest::ReadFile(dir.File("one.vel")), vtest::ReadFile(dir.File("two.vel")));
  // 0 and 33 only query.
  uint32_t now = VellMakeSetMaxCPUs(0);
  // 33 changes nothing, so the next query returns the same value.
  EXPECT_EQ(VellMakeSetMaxCPUs(33), now);
  EXPECT_EQ(VellMakeSetMaxCPUs(0), now);
}

TEST(VellMakeErrors, TemporaryFileCannotBeCreated) {
  vtest::TempDir dir;
  Messages m;
  Clip c;
  // The parent directories don't exist, so the .tmp beside the output can't be made.
  std::string out = dir.File("missing/sub/x.vel");
  EXPECT_EQ(Encode(out, c, &m), 0u);
  // Exactly one message: kind 2 with the full text below.
  ASSERT_EQ(m.list.size(), 1u);
  EXPECT_EQ(m.list[0].first, 2);
  EXPECT_EQ(m.list[0].second,
            "Couldn't create temporary file.\n\nSome possible reasons for this error include:\n"
            "  1) compressing to a read-only drive (like a CD-ROM),\n"
            "  2) compressing to a drive that is full (out of disk space), or\n"
            "  3) compressing multiple files to the same Vell output filename.");
}

TEST(VellMakeErrors, DestinationThatCannotBeReplacedKeepsTheTemporaryName) {
  vtest::TempDir dir;
  std::string out = dir.File("busy.vel");
  std::filesystem::create_directories(out + "/inside");  // a non-empty directory: not erasable
  Messages m;
  Clip c;
  c.frames = 3;
  uint64_t size = Encode(out, c, &m);
  // Close still returns the size of the file it wrote, now under the .tmp name.
  EXPECT_GT(size, 0u);
  ASSERT_FALSE(m.list.empty());
  EXPECT_EQ(m.list.back().first, 2);
  EXPECT_EQ(m.list.back().second,
            "Vell couldn't overwrite, '" + out + "', so the new Vell file is called: '" + out + ".tmp'.");
  auto f = vtest::ReadFile(out + ".tmp");
  EXPECT_EQ(f.size(), size);
  EXPECT_EQ(Parse(f).h.frame_count, 3u);
}

TEST(VellMakeErrors, TemporaryFileThatVanishedCannotBeRenamed) {
  vtest::TempDir dir;
  std::string out = dir.File("vanish.vel");
  Messages m;
  // Set directly, because this test drives the handle without Encode.
  g_msgs = &m;
  VELLMAKE* h = VellMake(out.c_str(), 64, 16, 16, 2, 0, 0, 25, 1, 0, nullptr, 2, Callback);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> px(256, 0xFF102030u);
  VellMakePutVideo(h, 100, 1000, 1, px.data());
  VellMakePutVideo(h, 100, 1000, 0, px.data());
  // Removing the .tmp between the frames and the close makes the final rename fail.
  ASSERT_EQ(std::remove((out + ".tmp").c_str()), 0);
  VellMakeClose(h, 0);
  g_msgs = nullptr;
  ASSERT_FALSE(m.list.empty());
  EXPECT_EQ(m.list.back(), std::make_pair(2, std::string("Vell couldn't rename the temporary file.")));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(VellMakeErrors, ExistingDestinationIsReplaced) {
  vtest::TempDir dir;
  std::string out = dir.File("old.vel");
  // Ten junk bytes at the destination must be replaced by the whole new file.
  vtest::WriteFile(out, std::vector<uint8_t>(10, 'x'));
  Clip c;
  c.frames = 2;
  uint64_t size = Encode(out, c);
  EXPECT_EQ(vtest::ReadFile(out).size(), size);
  EXPECT_EQ(Parse(vtest::ReadFile(out)).h.frame_count, 2u);
}

TEST(VellMakeErrors, FailedWriteDiscardsTheFile) {
  // A child process with a small file-size limit runs out of room mid-clip.
  vtest::TempDir dir;
  std::string out = dir.File("full.vel");
  // Past the writer's 128 KiB buffer, so the failure shows while frames are still coming.
  int status = vtest::RunWithFileSizeLimit(100000, [&] {
    Clip c;
    // With noise and a 4000-byte target, 60 frames aim at about 240000 bytes, well past the
    // 100000-byte limit.
    c.width = 64, c.height = 48, c.frames = 60, c.target = 4000, c.max = 6000;
    VELLMAKE* h = VellMake(out.c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, 0, 0, 25, 1, 0,
                           nullptr, 2, nullptr);
    if (!h) return 10;
    std::vector<uint32_t> px(size_t(c.width) * c.height);
    for (uint32_t i = 0; i < c.frames; ++i) {
      vsample::MakeFrame(c.width, c.height, i, px.data());
      AddNoise(px, i, 12);
      VellMakePutVideo(h, c.target, c.max, i == 0, px.data());
    }
    uint32_t err = h->error, done = h->frames_done;
    uint64_t size = VellMakeClose(h, 0);
    // Passes only if the handle flagged error 1, stopped before the last frame, and close returned
    // 0.
    if (!(err == 1 && done < c.frames && size == 0)) {
      fprintf(stderr, "error %u done %u size %llu\n", err, done, (unsigned long long)size);
      return 11;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST(VellMakeErrors, BadArgumentsAreRefusedWithAMessage) {
  vtest::TempDir dir;
  std::string out = dir.File("bad.vel");
  Messages m;
  g_msgs = &m;
  // Differs from the working track used later in its first four fields and in its null source and
  // callback.
  VellMakeTrack bad_track{1, 22050, 12, 1, 5, nullptr, nullptr};
  // Five refusals in turn: zero stride, zero width, zero frame rate, the bad track, and a
  // 260-character path. Each must leave one kind-2 message.
  EXPECT_EQ(VellMake(out.c_str(), 0, 16, 16, 3, 0, 0, 25, 1, 0, nullptr, 4, Callback), nullptr);
  EXPECT_EQ(VellMake(out.c_str(), 64, 0, 16, 3, 0, 0, 25, 1, 0, nullptr, 4, Callback), nullptr);
  EXPECT_EQ(VellMake(out.c_str(), 64, 16, 16, 3, 0, 0, 0, 0, 0, nullptr, 4, Callback), nullptr);
  EXPECT_EQ(VellMake(out.c_str(), 64, 16, 16, 3, 0, 0, 25, 1, 1, &bad_track, 4, Callback), nullptr);
  std::string long_path(260, 'a');
  EXPECT_EQ(VellMake(long_path.c_str(), 64, 16, 16, 3, 0, 0, 25, 1, 0, nullptr, 4, Callback), nullptr);
  g_msgs = nullptr;
  ASSERT_EQ(m.list.size(), 5u);
  for (auto& [kind, text] : m.list) EXPECT_EQ(kind, 2);
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST(VellMakeErrors, DiscardLeavesNothing) {
  vtest::TempDir dir;
  std::string out = dir.File("gone.vel");
  VELLMAKE* h = VellMake(out.c_str(), 64, 16, 16, 3, 0, 0, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> px(256, 0xFF102030u);
  VellMakePutVideo(h, 100, 1000, 1, px.data());
  VellMakePutVideo(h, 100, 1000, 0, px.data());
  // Close with 1 discards the output and returns 0.
  EXPECT_EQ(VellMakeClose(h, 1), 0u);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

// Allocation hook that refuses blocks of at least g_refuse_from bytes.
uint32_t g_refuse_from = 0xFFFFFFFFu;
// Example: with g_refuse_from at 100000, a 100000-byte request gets the all-ones pointer and a
// 99999-byte request gets null.
void* RefusingAlloc(uint32_t size) { return size >= g_refuse_from ? reinterpret_cast<void*>(~uintptr_t(0)) : nullptr; }

TEST(VellMakeErrors, OutOfMemoryWhileOpeningAndWhileCoding) {
  vtest::TempDir dir;
  std::string out = dir.File("mem.vel");
  Messages m;
  g_msgs = &m;
  // Opening: the record with its buffers is one large block.
  g_refuse_from = 100000;
  KEPSetMemory(RefusingAlloc, nullptr);
  EXPECT_EQ(VellMake(out.c_str(), 64 * 4, 64, 64, 10, 0, 0, 25, 1, 0, nullptr, 64, Callback), nullptr);
  // The hook is removed right after each guarded step, so nothing else runs under it.
  KEPSetMemory(nullptr, nullptr);
  ASSERT_EQ(m.list.size(), 1u);
  EXPECT_EQ(m.list[0], std::make_pair(2, std::string("Out of memory!")));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  // Coding: the per-frame working memory is refused, the frame fails, later frames are
  // ignored and the file is discarded at close.
  VELLMAKE* h = VellMake(out.c_str(), 64 * 4, 64, 64, 10, 0, 0, 25, 1, 0, nullptr, 2, Callback);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> px(64 * 64, 0xFF336699u);
  // The lower threshold is set only after the open succeeded, so it hits the memory of coding a
  // frame.
  g_refuse_from = 20000;
  KEPSetMemory(RefusingAlloc, nullptr);
  for (int i = 0; i < 4; ++i) VellMakePutVideo(h, 500, 2000, i == 0, px.data());
  KEPSetMemory(nullptr, nullptr);
  // Error 1 with no frame done: the first frame failed, and the three after it were not coded.
  EXPECT_EQ(h->error, 1u);
  EXPECT_EQ(h->frames_done, 0u);
  EXPECT_EQ(VellMakeClose(h, 0), 0u);
  g_msgs = nullptr;
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST(VellMakeFile, FlushFromAnotherThreadWhileEncoding) {
  vtest::TempDir dir;
  std::string out = dir.File("threads.vel");
  VELLMAKE* h = VellMake(out.c_str(), 48 * 4, 48, 32, 30, 0, 0, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> flushed{0};
  std::thread flusher([&] {
    while (!stop) {
      // Flush returns 1 when it published. The sum shows that at least one flush landed while
      // frames were arriving.
      flushed += VellMakeFlush(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing only
    }
  });
  std::vector<uint32_t> px(48 * 32);
  for (uint32_t i = 0; i < 30; ++i) {
    vsample::MakeFrame(48, 32, i, px.data());
    VellMakePutVideo(h, 800, 3000, i == 0, px.data());
  }
  // Stopping and joining before Close means no flush touches the handle once it is closed.
  stop = true;
  flusher.join();
  EXPECT_GT(flushed.load(), 0);
  VellMakeClose(h, 0);
  auto f = vtest::ReadFile(out);
  Parsed p = Parse(f);
  EXPECT_EQ(p.h.frame_count, 30u);
  EXPECT_EQ(CheckPackets(f, p).size(), 30u);
}

}  // namespace

namespace {

// A silent-ish PCM source of a fixed length (16-bit samples).
struct RampSource {
  // left counts the bytes still to hand out; phase carries the sawtooth across calls.
  uint64_t left;
  uint32_t phase = 0;
};
uint32_t RampCallback(VELLMAKE*, void* user, void* dest, uint32_t bytes) {
  auto* s = static_cast<RampSource*>(user);
  // Rounded down to even, so only whole 16-bit samples go out. Once left reaches 0, the callback
  // returns 0.
  uint32_t n = uint32_t(std::min<uint64_t>(bytes, s->left)) & ~1u;
  auto* out = static_cast<int16_t*>(dest);
  // A sawtooth with a period of 200 samples, running from -4000 to 3960.
  for (uint32_t i = 0; i < n / 2; ++i) out[i] = int16_t((s->phase++ % 200) * 40 - 4000);
  s->left -= n;
  return n;
}

TEST(VellMakeFile, SlowFrameRatesStillCarryTheWholeSoundtrack) {
  // The sound runs three quarters of a second ahead of the pictures; at rates slower than
  // one frame per 0.75 s the last frame must still take everything that is left.
  struct Case {
    uint32_t fps_num, fps_den, frames;
  } cases[] = {{25, 1, 10}, {1, 1, 3}, {2, 3, 2}, {1, 2, 2}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.fps_num) + "/" + std::to_string(cs.fps_den));
    vtest::TempDir dir;
    std::string out = dir.File("slow.vel");
    const uint32_t per_sec = 8000 * 2;  // 8 kHz mono, 16-bit
    // The sound lasts exactly as long as the pictures. Example: 2/3 fps with 2 frames gives
    // 16000*2*3/2 = 48000 bytes, three seconds.
    const uint64_t total = uint64_t(per_sec) * cs.frames * cs.fps_den / cs.fps_num;
    RampSource src{total};
    Clip c;
    c.width = 16, c.height = 16, c.frames = cs.frames, c.fps_num = cs.fps_num, c.fps_den = cs.fps_den;
    c.lookahead = 2;
    // One 8000 Hz, 16-bit mono track, filled from src through RampCallback.
    c.tracks = {{7, 8000, 16, 1, 5, &src, RampCallback}};
    ASSERT_GT(Encode(out, c), 0u);
    auto f = vtest::ReadFile(out);
    Parsed p = Parse(f);
    ASSERT_EQ(p.h.frame_count, cs.frames);
    ASSERT_EQ(CheckPackets(f, p).size(), cs.frames);
    uint64_t decoded = 0;
    for (uint32_t k = 0; k < cs.frames; ++k) {
      uint32_t start = EntryOffset(p.index[k]);
      // A non-empty chunk's second word is its decoded size. Summed over all frames, it must equal
      // every byte the source gave.
      if (ReadLE32(&f[start])) decoded += ReadLE32(&f[start + 4]);
    }
    EXPECT_EQ(decoded, total);
    // The source must be fully drained.
    EXPECT_EQ(src.left, 0u);
  }
}

}  // namespace

namespace {

struct CommitLog {
  bool in_flush = false;  // only the commits of VellMakeFlush are judged
  int commits = 0;
  int shared = 0;  // commits during which a writer could have entered, or was inside
};
// Counts and judges only the commits made while in_flush is set. Commits outside VellMakeFlush,
// such as those from VellMakePutVideo, are ignored.
void OnCommit(void* ctx, VellMakeRecord* e) {
  auto* log = static_cast<CommitLog*>(ctx);
  if (!log->in_flush) return;
  log->commits++;
  // A flush may run on any thread; while it commits the stream the compressing thread must
  // be held off (a header update is in progress) and must not be inside.
  if (!(__atomic_load_n(&e->updater_busy, __ATOMIC_SEQ_CST) == 1 &&
        __atomic_load_n(&e->writer_busy, __ATOMIC_SEQ_CST) == 0))
    log->shared++;
}

TEST(VellMakeFile, FlushCommitsWithTheWriterHeldOff) {
  vtest::TempDir dir;
  std::string out = dir.File("commit.vel");
  VELLMAKE* h = VellMake(out.c_str(), 16 * 4, 16, 16, 4, 0, 0, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> px(256, 0xFF405060u);
  CommitLog log;
  // Installed for the loop and removed before Close, so Close's own commits are never seen.
  SetCommitObserver(OnCommit, &log);
  for (int i = 0; i < 4; ++i) {
    VellMakePutVideo(h, 200, 2000, i == 0, px.data());
    int before = log.commits;
    log.in_flush = true;
    EXPECT_EQ(VellMakeFlush(h), 1);
    log.in_flush = false;
    // Each flush must make exactly one commit.
    EXPECT_EQ(log.commits, before + 1);
  }
  SetCommitObserver(nullptr, nullptr);
  EXPECT_EQ(log.shared, 0);
  VellMakeClose(h, 0);
  // All four frames are published after the flushes and the close.
  EXPECT_EQ(Parse(vtest::ReadFile(out)).h.frame_count, 4u);
}

}  // namespace
