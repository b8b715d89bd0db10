// Every file the encoder writes decodes, with the decoder's own frame decoding, to exactly
// the planes the encoder reconstructed, frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "decoder/video.h"
#include "encoder/plane_encoder.h"
#include "encoder/vellmake_record.h"
#include "foundation/container.h"
#include "tests/testutil.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

// Reconstructed planes of one frame, at the encoder's padded geometry.
struct Recon {
  // Whole padded planes, not cropped to the picture, so the encoder's padding must match the
  // decoder's too; Cr comes before Cb, the order the decoder lays them out in.
  std::vector<uint8_t> y, cr, cb, a;
};

// recon_sel picks which reconstruction buffer holds the frame just coded; the slot argument is not
// used here.
void Observe(void* ctx, const VellMakeRecord* e, uint32_t) {
  auto* out = static_cast<std::vector<Recon>*>(ctx);
  // Luma and alpha planes are pad_w by pad_h bytes, and each chroma plane is chroma_w by chroma_h.
  uint32_t s = e->recon_sel, ny = e->pad_w * e->pad_h, nc = e->chroma_w * e->chroma_h;
  Recon r;
  r.y.assign(e->recon_y[s], e->recon_y[s] + ny);
  if (!(e->video_flags & VIDEO_GRAYSCALE)) {
    r.cr.assign(e->recon_cr[s], e->recon_cr[s] + nc);
    r.cb.assign(e->recon_cb[s], e->recon_cb[s] + nc);
  }
  if (e->video_flags & VIDEO_ALPHA) r.a.assign(e->recon_a[s], e->recon_a[s] + ny);
  out->push_back(std::move(r));
}

struct RoundTripCase {
  const char* name;
  uint32_t width, height, frames, flags, target, lookahead, key_interval, noise;
  // The half-size clip is made first and noise is added before doubling, so each 2x2 square stays
  // uniform.
  bool doubled = false;  // every pixel of a half-size clip shown as a 2x2 square
};

// Seeded per frame, and unlike a grain that keeps alpha, this shifts all four bytes including
// alpha; with amplitude 10 each byte moves by (state >> 24) % 21 - 10, from -10 to 10, then is
// clamped to 0..255.
void AddNoise(std::vector<uint32_t>& px, uint32_t frame, uint32_t amplitude) {
  uint32_t state = 0x2545F491u * (frame + 7);
  for (uint32_t& p : px) {
    uint32_t out = p & 0xFF000000u;
    for (int shift = 0; shift < 32; shift += 8) {
      state = state * 1664525u + 1013904223u;
      int v = int((p >> shift) & 255) + int((state >> 24) % (2 * amplitude + 1)) - int(amplitude);
      out = (out & ~(255u << shift)) | uint32_t(v < 0 ? 0 : v > 255 ? 255 : v) << shift;
    }
    p = out;
  }
}

// The decoded plane is pitched and the reconstruction tightly packed; only the first mismatch is
// reported, with its coordinates and both values.
bool SamePlane(const uint8_t* dec, uint32_t pitch, const std::vector<uint8_t>& rec, uint32_t w, uint32_t h,
               std::string* where) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (dec[size_t(y) * pitch + x] != rec[size_t(y) * w + x]) {
        *where = "x " + std::to_string(x) + " y " + std::to_string(y) + ": decoded " +
                 std::to_string(dec[size_t(y) * pitch + x]) + " encoder " + std::to_string(rec[size_t(y) * w + x]);
        return false;
      }
  return true;
}

// Decodes every frame of file f and compares it with the encoder's reconstruction.
void CheckDecodesToRecon(const std::vector<uint8_t>& f, const std::vector<Recon>& recon) {
  ASSERT_GE(f.size(), kHeaderSize);
  VellHeader h = ParseHeader(f.data());
  ASSERT_EQ(h.frame_count, recon.size());
  // The decoder's pitches come from ComputeGeometry, while the comparison uses the encoder's size
  // rounded up to a multiple of 8, for example 33x17 becomes 40x24.
  PlaneGeometry g = ComputeGeometry(h.width, h.height);
  uint32_t pad_w = (h.width + 7) & ~7u, pad_h = (h.height + 7) & ~7u;
  // A set is luma followed by two quarter-size chroma planes, Cr at offset luma and Cb at luma +
  // luma / 4.
  size_t luma = size_t(g.luma_pitch) * g.luma_rows, set_size = luma + luma / 2;
  // Two sets alternate: frame k decodes into set k & 1 and references the other set, which holds
  // frame k - 1.
  std::vector<uint8_t> sets[2] = {std::vector<uint8_t>(set_size, 0), std::vector<uint8_t>(set_size, 0)};
  std::vector<uint8_t> alpha[2] = {std::vector<uint8_t>(luma, 0), std::vector<uint8_t>(luma, 0)};
  // One byte for each 16x16 luma block, plus one.
  std::vector<uint8_t> map(size_t(g.luma_pitch / 16) * (g.luma_rows / 16) + 1);
  std::vector<std::vector<uint8_t>> bundles(kBundleCount);
  VideoFrameContext ctx{};
  for (int i = 0; i < kBundleCount; ++i) {
    bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
    ctx.bundle_buffers[i] = bundles[i].data();
  }
  // The index has an entry for each frame plus one more, so entries k and k + 1 bound packet k; it
  // sits at an offset that depends on the track count.
  uint64_t index_at = FrameIndexOffset(h.track_count);
  for (uint32_t k = 0; k < h.frame_count; ++k) {
    uint32_t start = EntryOffset(ReadLE32(&f[index_at + 4 * k]));
    uint32_t end = EntryOffset(ReadLE32(&f[index_at + 4 * k + 4]));
    ASSERT_LE(end, f.size());
    ASSERT_LT(start, end);
    int cur = k & 1;
    ctx.packet = f.data() + start;
    ctx.packet_size = end - start;
    ctx.track_count = h.track_count;
    ctx.coded_width = h.width, ctx.coded_height = h.height;
    ctx.luma_pitch = g.luma_pitch, ctx.luma_rows = g.luma_rows;
    ctx.dest_planes = sets[cur].data();
    ctx.ref_planes = sets[cur ^ 1].data();
    ctx.dest_alpha = alpha[cur].data();
    ctx.ref_alpha = alpha[cur ^ 1].data();
    ctx.changed_map = map.data();
    ctx.map_stride = 0;
    // Alpha is requested from the decoder only when the file carries it.
    ctx.open_flags = (h.video_flags & VIDEO_ALPHA) ? OPEN_ALPHA : 0;
    ctx.file_video_flags = h.video_flags;
    ASSERT_EQ(DecodeFrameVideo(ctx), 0u) << "frame " << k;
    const Recon& r = recon[k];
    std::string where;
    const uint8_t* d = sets[cur].data();
    // Compared over the whole padded area, not just the picture.
    ASSERT_TRUE(SamePlane(d, g.luma_pitch, r.y, pad_w, pad_h, &where)) << "Y frame " << k << " " << where;
    if (!(h.video_flags & VIDEO_GRAYSCALE)) {
      // Chroma pitch is half the luma pitch.
      ASSERT_TRUE(SamePlane(d + luma, g.luma_pitch / 2, r.cr, g.chroma_width, g.chroma_height, &where))
          << "Cr frame " << k << " " << where;
      ASSERT_TRUE(SamePlane(d + luma + luma / 4, g.luma_pitch / 2, r.cb, g.chroma_width, g.chroma_height, &where))
          << "Cb frame " << k << " " << where;
    }
    if (h.video_flags & VIDEO_ALPHA) {
      ASSERT_TRUE(SamePlane(alpha[cur].data(), g.luma_pitch, r.a, pad_w, pad_h, &where))
          << "alpha frame " << k << " " << where;
    }
  }
}

TEST(VellMakeRoundTrip, DecoderRebuildsTheEncodersPlanes) {
  // The fields are size, frame count, flags, target, look-ahead, key interval and noise; together
  // the cases cover low and high rates, look-ahead from 2 to 64, alpha, grayscale, sizes not a
  // multiple of 8, a 7x5 picture and doubled pixels.
  const RoundTripCase cases[] = {
      {"colour low rate", 64, 48, 12, 0, 300, 4, 0, 0},
      {"colour high rate", 64, 48, 10, 0, 12000, 4, 0, 0},
      {"noisy mid rate look-ahead 2", 48, 32, 10, 0, 1500, 2, 4, 10},
      {"alpha", 40, 40, 8, 1000, 1500, 3, 0, 6},
      {"grayscale", 56, 24, 8, 100, 800, 4, 0, 0},
      {"grayscale alpha odd size", 33, 17, 8, 1100, 900, 4, 3, 3},
      {"tiny", 7, 5, 6, 0, 100, 2, 0, 20},
      {"look-ahead 64", 32, 32, 70, 0, 400, 64, 25, 2},
      {"pixel-doubled, scaled blocks", 64, 48, 6, 1000, 1200, 2, 0, 0, true},
      {"pixel-doubled noisy", 48, 48, 6, 0, 5000, 2, 0, 30, true},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    std::string out = dir.File("rt.vel");
    std::vector<Recon> recon;
    // The observer is set before the encoder opens and cleared after it closes, so recon holds
    // exactly one entry per coded frame in file order.
    SetFrameObserver(Observe, &recon);
    VELLMAKE* h = VellMake(out.c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, c.key_interval,
                           c.flags, 25, 1, 0, nullptr, c.lookahead, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> px(size_t(c.width) * c.height);
    for (uint32_t i = 0; i < c.frames; ++i) {
      if (c.doubled) {
        std::vector<uint32_t> half(size_t(c.width / 2) * (c.height / 2));
        vsample::MakeFrame(c.width / 2, c.height / 2, i, half.data());
        if (c.noise) AddNoise(half, i, c.noise);
        for (uint32_t y = 0; y < c.height; ++y)
          for (uint32_t x = 0; x < c.width; ++x) px[y * c.width + x] = half[(y / 2) * (c.width / 2) + x / 2];
      } else {
        vsample::MakeFrame(c.width, c.height, i, px.data());
        if (c.noise) AddNoise(px, i, c.noise);
      }
      // The maximum rate is three times the target.
      VellMakePutVideo(h, c.target, c.target * 3, i == 0, px.data());
    }
    VellMakeClose(h, 0);
    SetFrameObserver(nullptr, nullptr);
    CheckDecodesToRecon(vtest::ReadFile(out), recon);
  }
}

// The faster speed levels and the squared-difference measure make other decisions, but every
// file still decodes to the planes the encoder reconstructed; a level or measure out of range
// is refused with a message and changes nothing.
TEST(VellMakeRoundTrip, EverySpeedLevelDecodesToTheEncodersPlanes) {
  const uint32_t w = 64, h = 48, frames = 8;
  struct Setting {
    uint32_t speed, tune;
  };
  std::vector<Setting> settings;
  // Every speed from 1 to the maximum with the absolute measure, plus speeds 0 and the maximum
  // with squared differences.
  for (uint32_t speed = 1; speed <= VELLMAKE_MAX_SPEED; ++speed) settings.push_back({speed, VELLMAKE_TUNE_SAD});
  settings.push_back({0, VELLMAKE_TUNE_PSNR});
  settings.push_back({VELLMAKE_MAX_SPEED, VELLMAKE_TUNE_PSNR});
  for (const Setting& setting : settings) {
    const uint32_t speed = setting.speed;
    SCOPED_TRACE("speed " + std::to_string(speed) + ", tune " + std::to_string(setting.tune));
    vtest::TempDir dir;
    std::string out = dir.File("speed.vel");
    std::vector<Recon> recon;
    SetFrameObserver(Observe, &recon);
    // A captureless lambda is needed to convert to the callback's function pointer type, so the
    // messages go into a static rather than a captured local.
    static std::vector<std::string> messages;
    messages.clear();
    VELLMAKE* e = VellMake(out.c_str(), int32_t(w * 4), w, h, frames, 0, 1000, 25, 1, 0, nullptr, 3,
                           [](int32_t kind, VELLMAKE*, const char* text) {
                             if (kind == 2) messages.push_back(text);
                             return int32_t(0);
                           });
    ASSERT_NE(e, nullptr);
    // The refused level adds exactly one message with the allowed range, and the valid call that
    // follows is still accepted.
    EXPECT_EQ(VellMakeSetSpeed(e, VELLMAKE_MAX_SPEED + 1), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Speed level " + std::to_string(VELLMAKE_MAX_SPEED + 1) + " is out of range (0 to " +
                               std::to_string(VELLMAKE_MAX_SPEED) + ").");
    EXPECT_EQ(VellMakeSetSpeed(e, speed), 1);
    EXPECT_EQ(VellMakeSetTune(e, 2), 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Distortion measure 2 is unknown (0 absolute, 1 squared differences).");
    EXPECT_EQ(VellMakeSetTune(e, setting.tune), 1);
    std::vector<uint32_t> px(size_t(w) * h);
    for (uint32_t i = 0; i < frames; ++i) {
      // Stepping the sample clip three frames at a time gives more motion between coded frames.
      vsample::MakeFrame(w, h, i * 3, px.data());
      AddNoise(px, i, 4);
      VellMakePutVideo(e, 1500, 6000, i == 0, px.data());
    }
    VellMakeClose(e, 0);
    SetFrameObserver(nullptr, nullptr);
    CheckDecodesToRecon(vtest::ReadFile(out), recon);
  }
  // A null encoder handle makes both setters return 0.
  EXPECT_EQ(VellMakeSetSpeed(nullptr, 1), 0);
  EXPECT_EQ(VellMakeSetTune(nullptr, VELLMAKE_TUNE_PSNR), 0);
}

// A plane wide enough that its colour count field stops at 15 bits: a first row of flat
// blocks (one colour each, too few to close the chunk) followed by a row of raw noise would
// need a chunk of more than 32767 colours. The chunk has to close before the noisy row.
TEST(VellMakeRoundTrip, WidePlaneChunksFitTheirCountField) {
  const uint32_t w = 4048, h = 16;
  // The test only means something when the colour count field for this width is 15 bits.
  ASSERT_EQ(BundleCountWidth(BUNDLE_COLOURS, w), 15);
  vtest::TempDir dir;
  std::string out = dir.File("wide.vel");
  std::vector<Recon> recon;
  SetFrameObserver(Observe, &recon);
  // Flags 100 make it a grayscale clip with a single frame.
  VELLMAKE* hd = VellMake(out.c_str(), int32_t(w * 4), w, h, 1, 0, 100, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(hd, nullptr);
  std::vector<uint32_t> px(size_t(w) * h);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      // Rows 0 to 7 are one flat gray and rows 8 to 15 are random gray, giving the flat row
      // followed by the noisy row.
      uint32_t g = y < 8 ? 100 : state >> 24;
      px[size_t(y) * w + x] = g | g << 8 | g << 16 | 0xFF000000u;
    }
  // Rates this high lead to raw blocks in the noisy row.
  VellMakePutVideo(hd, 1000000, 2000000, 1, px.data());
  VellMakeClose(hd, 0);
  SetFrameObserver(nullptr, nullptr);
  ASSERT_EQ(recon.size(), 1u);
  // Row 1 is raw: the reconstruction is the source there, so the test really reaches the
  // long colour chunk.
  EXPECT_EQ(recon[0].y[size_t(8) * w + 5], uint8_t((879 * (px[size_t(8) * w + 5] & 255)) / 1024 + 16));
  CheckDecodesToRecon(vtest::ReadFile(out), recon);

  // 4096 pixels: one row of raw blocks alone holds 32768 colours, more than any count field
  // can announce. The frame fails with an error instead of writing a stream that lies.
  const uint32_t w2 = 4096;
  std::vector<uint32_t> noise(size_t(w2) * 8);
  for (auto& p : noise) {
    state = state * 1664525u + 1013904223u;
    uint32_t g = state >> 24;
    p = g | g << 8 | g << 16 | 0xFF000000u;
  }
  // Reuses the same path and continues the same generator; 4096 x 8 is a single row of blocks.
  hd = VellMake(out.c_str(), int32_t(w2 * 4), w2, 8, 1, 0, 100, 25, 1, 0, nullptr, 2, nullptr);
  ASSERT_NE(hd, nullptr);
  VellMakePutVideo(hd, 1000000, 2000000, 1, noise.data());
  // The failure shows only in the handle's error field, which is read directly.
  EXPECT_EQ(reinterpret_cast<VELLMAKE*>(hd)->error, 1u);
  VellMakeClose(hd, 0);
}

// A tone source of limited length (16-bit PCM; the 8-bit flag only tells the player).
struct ToneSource {
  uint32_t rate, channels;
  uint64_t sample = 0;
  // Once sample reaches limit, the callback returns fewer bytes than asked, and then none.
  uint64_t limit;  // samples available
};

// Works in whole sample frames of 2 * channels bytes: a 1000-byte request on a stereo track asks
// for 250 frames and returns 1000 bytes, or fewer once the limit is near.
uint32_t ToneCallback(VELLMAKE*, void* user, void* dest, uint32_t bytes) {
  auto* t = static_cast<ToneSource*>(user);
  uint32_t frame = 2 * t->channels;
  uint64_t want = bytes / frame;
  uint64_t n = std::min<uint64_t>(want, t->limit - t->sample);
  vsample::MakeTone(t->rate, t->channels, t->sample, uint32_t(n), static_cast<int16_t*>(dest));
  t->sample += n;
  return uint32_t(n * frame);
}

TEST(VellMakeRoundTrip, AudioTracksOfBothKindsTravelAhead) {
  vtest::TempDir dir;
  std::string out = dir.File("audio.vel");
  const uint32_t frames = 30, w = 32, h = 24;
  // Five seconds is more than the clip's 30 frames at 25 frames a second (1.2 seconds), so this
  // track never runs dry.
  ToneSource a{22050, 2, 0, 22050 * 5};
  ToneSource b{11025, 1, 0, 11025 / 2};  // runs dry after half a second: silence follows
  // The two tracks are ids 0x41 and 0x42: 22050 Hz, 16-bit, stereo, and 11025 Hz, 8-bit, mono.
  VellMakeTrack tracks[2] = {{0x41, 22050, 16, 2, 5, &a, ToneCallback}, {0x42, 11025, 8, 1, 110, &b, ToneCallback}};
  std::vector<Recon> recon;
  SetFrameObserver(Observe, &recon);
  VELLMAKE* hd = VellMake(out.c_str(), int32_t(w * 4), w, h, frames, 0, 0, 25, 1, 2, tracks, 4, nullptr);
  ASSERT_NE(hd, nullptr);
  std::vector<uint32_t> px(w * h);
  for (uint32_t i = 0; i < frames; ++i) {
    vsample::MakeFrame(w, h, i, px.data());
    VellMakePutVideo(hd, 400, 2000, i == 0, px.data());
  }
  VellMakeClose(hd, 0);
  SetFrameObserver(nullptr, nullptr);
  auto f = vtest::ReadFile(out);
  CheckDecodesToRecon(f, recon);

  VellHeader hdr = ParseHeader(f.data());
  ASSERT_EQ(hdr.track_count, 2u);
  // The format word is the rate combined with flags: the first track shows 16-bit, stereo and
  // TRACK_DCT, the second only TRACK_DFT, with no 16-bit or stereo flag.
  EXPECT_EQ(ReadLE32(&f[TrackFormatOffset(2)]), 22050u | TRACK_16BIT | TRACK_STEREO | TRACK_DCT);
  EXPECT_EQ(ReadLE32(&f[TrackFormatOffset(2) + 4]), 11025u | TRACK_DFT);
  EXPECT_EQ(ReadLE32(&f[TrackIdOffset(2)]), 0x41u);
  EXPECT_EQ(ReadLE32(&f[TrackIdOffset(2) + 4]), 0x42u);
  // Bytes per second of decoded 16-bit PCM: 22050 x 2 channels x 2 bytes, and 11025 x 2 bytes.
  const uint32_t per_sec[2] = {22050 * 4, 11025 * 2};
  for (uint32_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    // For 30 frames: 88200 x 30 / 25 = 105840 bytes and 22050 x 30 / 25 = 26460 bytes.
    const uint64_t total = uint64_t(per_sec[t]) * frames / 25;  // both already multiples of 4
    AudioDecoder* dec = AudioDecoderOpen(t ? 11025 : 22050, t ? 1 : 2, t == 0);
    ASSERT_NE(dec, nullptr);
    // Sized in samples, with slack beyond the expected total.
    std::vector<int16_t> pcm(total / 2 + 4096);
    uint64_t done = 0;
    uint32_t largest = 0;
    for (uint32_t k = 0; k < frames; ++k) {
      uint32_t start = EntryOffset(ReadLE32(&f[FrameIndexOffset(2) + 4 * k]));
      uint32_t end = EntryOffset(ReadLE32(&f[FrameIndexOffset(2) + 4 * k + 4]));
      const uint8_t* coded;
      uint32_t coded_size, decoded;
      // Finds track t's packet within frame k's packet; decoded can be 0 when no audio travels
      // with that frame.
      ASSERT_TRUE(FindAudioPacket(f.data() + start, end - start, t, &coded, &coded_size, &decoded));
      if (decoded) {
        // done counts bytes, so the write position is done / 2 samples, and the room left is given
        // in bytes.
        uint32_t got = AudioDecodePacketTo(dec, coded, coded_size, decoded, pcm.data() + done / 2,
                                           uint32_t((pcm.size() * 2) - done));
        EXPECT_EQ(got, decoded);
      }
      done += decoded;
      largest = std::max(largest, decoded);
      // Three quarters of a second ahead of the video, never further than one more packet.
      uint64_t due = std::min<uint64_t>(total, uint64_t(k) * per_sec[t] / 25 + per_sec[t] * 3 / 4);
      EXPECT_GE(done, due) << "frame " << k;
      if (decoded) {
        EXPECT_LT(done - decoded, due) << "frame " << k;
      }
    }
    AudioDecoderClose(dec);
    EXPECT_EQ(done, total);
    // The header's per-track largest decoded size has to equal the largest packet seen.
    EXPECT_EQ(ReadLE32(&f[TrackMaxDecodedOffset(2) + 4 * t]), largest);
    // The decoded track follows the tone while the source lasted.
    uint32_t ch = t ? 1 : 2;
    // The second track's source ends after 5512 samples, so only that part is compared, and the
    // silence after it is not.
    uint64_t samples = std::min<uint64_t>(done / 2 / ch, t ? b.limit : a.limit);
    std::vector<int16_t> ref(samples * ch);
    vsample::MakeTone(t ? 11025 : 22050, ch, 0, uint32_t(samples), ref.data());
    double sig = 0, err = 0;
    for (uint64_t i = 0; i < samples * ch; ++i) {
      sig += double(ref[i]) * ref[i];
      err += double(ref[i] - pcm[i]) * (ref[i] - pcm[i]);
    }
    // At least 10 dB of signal over error, with the error floored at 1 so a perfect match does not
    // divide by zero.
    EXPECT_GT(10 * std::log10(sig / std::max(err, 1.0)), 10.0);
  }
}

}  // namespace
