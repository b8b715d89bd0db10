// The audio encoder through the decoder: round trips, silence, geometry and short input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"
#include "foundation/container.h"

namespace vell {
namespace {

// Interleaved 16-bit test signal: different content in each channel so that a channel mix-up
// shows. Left: tones at 440 and 2500 Hz; right: 660 Hz with a vibrato and a little noise.
std::vector<int16_t> TestSignal(uint32_t rate, uint32_t channels, uint32_t frames, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> s(size_t(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double left = 6000 * std::sin(2 * M_PI * 440 * t) + 2500 * std::sin(2 * M_PI * 2500 * t + 1);
    s[size_t(i) * channels] = int16_t(left);
    if (channels == 2) {
      const double right = 7000 * std::sin(2 * M_PI * 660 * t + 3 * std::sin(2 * M_PI * 5 * t)) + noise(rng);
      s[size_t(i) * channels + 1] = int16_t(right);
    }
  }
  return s;
}

struct Coded {
  std::vector<uint8_t> data;   // the blocks, back to back
  uint32_t decoded_bytes = 0;  // sum of the consumed counts
  uint32_t blocks = 0;
};

// Feeds the PCM through the encoder the way the file writer does: the wanted count each time,
// the remainder at the end.
Coded Encode(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels, bool dct, uint32_t quality) {
  AudioEncoder* e = AudioEncoderCreate(rate, channels, dct);
  EXPECT_NE(e, nullptr);
  Coded out;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm.data());
  const uint32_t total = uint32_t(pcm.size() * 2);
  uint32_t fed = 0;
  while (out.decoded_bytes < total) {
    uint32_t wanted;
    uint8_t* in = AudioEncoderInput(e, &wanted);
    const uint32_t got = std::min(wanted, total - fed);
    std::memcpy(in, src + fed, got);
    fed += got;
    uint32_t bytes, consumed;
    const uint8_t* block = AudioEncoderEncode(e, quality, got, &bytes, &consumed);
    EXPECT_EQ(bytes % 4, 0u);
    EXPECT_LE(bytes, AudioEncoderFrameBytes(e) * 3 / 2);
    out.data.insert(out.data.end(), block, block + bytes);
    out.decoded_bytes += std::min(consumed, total - out.decoded_bytes);
    out.blocks++;
    if (consumed == 0) break;
  }
  AudioEncoderFree(e);
  return out;
}

std::vector<int16_t> Decode(const Coded& c, uint32_t rate, uint32_t channels, bool dct) {
  AudioDecoder* d = AudioDecoderOpen(rate, channels, dct);
  EXPECT_NE(d, nullptr);
  std::vector<int16_t> pcm(c.decoded_bytes / 2);
  const uint32_t got = AudioDecodePacketTo(d, c.data.data(), uint32_t(c.data.size()), c.decoded_bytes, pcm.data(),
                                           uint32_t(pcm.size() * 2));
  EXPECT_EQ(got, c.decoded_bytes);
  AudioDecoderClose(d);
  return pcm;
}

// Signal-to-noise ratio in dB of one channel.
double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, uint32_t channels, uint32_t ch) {
  double s = 0, n = 0;
  for (size_t i = ch; i < std::min(ref.size(), got.size()); i += channels) {
    s += double(ref[i]) * ref[i];
    n += double(ref[i] - got[i]) * (ref[i] - got[i]);
  }
  return 10 * std::log10(s / std::max(n, 1e-9));
}

struct RoundTrip {
  uint32_t rate, channels;
  bool dct;
};

void PrintTo(const RoundTrip& r, std::ostream* os) {
  *os << r.rate << " Hz, " << r.channels << (r.dct ? " ch, DCT" : " ch, DFT");
}

class AudioRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Quality 0 reproduces every channel at 16 to 22 dB on this signal (the model keeps the noise
// about 17.5 dB under each band's spread energy). The floor is far above what a swapped
// channel pair (below 0 dB), frames that do not overlap by the kept sixteenth, or a stereo
// difference signal thrown away (about 3 dB) leave.
TEST_P(AudioRoundTrip, QualityZeroKeepsEveryChannel) {
  const RoundTrip r = GetParam();
  const std::vector<int16_t> pcm = TestSignal(r.rate, r.channels, r.rate / 2);  // half a second
  const Coded c = Encode(pcm, r.rate, r.channels, r.dct, 0);
  EXPECT_EQ(c.decoded_bytes, pcm.size() * 2);
  const std::vector<int16_t> out = Decode(c, r.rate, r.channels, r.dct);
  for (uint32_t ch = 0; ch < r.channels; ++ch) EXPECT_GT(Snr(pcm, out, r.channels, ch), 15.0) << "channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(AudioCodec, AudioRoundTrip,
                         ::testing::Values(RoundTrip{8000, 1, true}, RoundTrip{11025, 2, false},
                                           RoundTrip{22050, 1, false}, RoundTrip{22050, 2, true},
                                           RoundTrip{32000, 2, false}, RoundTrip{44100, 2, true},
                                           RoundTrip{44100, 2, false}, RoundTrip{48000, 1, true}));

TEST(AudioCodec, HigherQualityNumbersSpendFewerBits) {
  const std::vector<int16_t> pcm = TestSignal(22050, 2, 11025, 3);
  size_t last = SIZE_MAX;
  double last_snr = 1e9;
  std::vector<double> snrs;
  for (uint32_t q : {0u, 4u, 12u, 30u}) {
    const Coded c = Encode(pcm, 22050, 2, true, q);
    const double snr = Snr(pcm, Decode(c, 22050, 2, true), 2, 0);
    EXPECT_LT(c.data.size(), last) << "quality " << q;
    EXPECT_LT(snr, last_snr) << "quality " << q;
    snrs.push_back(snr);
    last = c.data.size();
    last_snr = snr;
  }
  // Loud steady tones leave each band's unpredictability below 0.05, which the model counts as
  // noise: the required margin at quality 0 is 5.5 + 12 dB, and the band weight (1 / 1.24)
  // lowers the threshold by about another 0.9 dB, so the noise lands some 18 dB under the
  // signal. Quality 12 takes the whole 12 dB of the quality term away again.
  EXPECT_GT(snrs[0], 16.0);
  EXPECT_LT(snrs[0], 22.0);
  EXPECT_GT(snrs[0] - snrs[2], 8.0);
  EXPECT_LT(snrs[0] - snrs[2], 14.0);
}

// Minimal reader of the block syntax, for checking what the encoder chose.
struct Reader {
  const std::vector<uint8_t>& d;
  size_t pos = 0;
  uint32_t Get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v |= uint32_t((d[pos / 8] >> (pos % 8)) & 1) << i;
    return v;
  }
};

TEST(AudioCodec, SilenceCodesEveryBandAt255AndEveryValueZero) {
  struct Case {
    uint32_t rate, channels;
    bool dct;
    uint32_t n, transforms, bands;
  } cases[] = {{8000, 1, true, 512, 1, 18}, {22050, 2, true, 1024, 2, 23}, {44100, 2, false, 4096, 1, 25}};
  for (const Case& k : cases) {
    const std::vector<int16_t> pcm(size_t(k.dct ? k.n : k.n / k.channels) * k.channels, 0);
    AudioEncoder* e = AudioEncoderCreate(k.rate, k.channels, k.dct);
    uint32_t wanted, bytes, consumed;
    uint8_t* in = AudioEncoderInput(e, &wanted);
    ASSERT_EQ(wanted, pcm.size() * 2);
    std::memcpy(in, pcm.data(), wanted);
    const uint8_t* p = AudioEncoderEncode(e, 0, wanted, &bytes, &consumed);
    const std::vector<uint8_t> block(p, p + bytes);
    AudioEncoderFree(e);

    Reader r{block};
    if (k.dct) {
      EXPECT_EQ(r.Get(2), 0u);
    }
    for (uint32_t t = 0; t < k.transforms; ++t) {
      EXPECT_EQ(r.Get(29), 0u);
      EXPECT_EQ(r.Get(29), 0u);
      for (uint32_t b = 0; b < k.bands; ++b) ASSERT_EQ(r.Get(8), 255u) << "band " << b;
      for (uint32_t i = 2; i < k.n;) {
        const uint32_t groups = r.Get(1) ? std::vector<uint32_t>{2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 64}[r.Get(4)] : 1;
        ASSERT_EQ(r.Get(4), 0u) << "width at " << i;
        i += 8 * groups;
      }
    }
    EXPECT_EQ((r.pos + 31) / 32 * 4, bytes);  // nothing after the padding
  }
}

// A constant level c over one 1024-sample frame (22050 Hz mono). DCT kind: C[0] = 1024 c,
// halved and scaled by 1 / sqrt(1024) gives 16 c; real-DFT kind: R[0] = 1024 c scaled gives
// 32 c and R[n/2] = 0. The first value is written as e = significant bits of round(|x|),
// mantissa |x| 2^(23 - e), 2^28 for a negative value; the decoder's 2 / sqrt(n) brings back c.
TEST(AudioCodec, ConstantLevelTravelsInTheFirstValueExactly) {
  struct Case {
    bool dct;
    int16_t level;
    uint32_t field0;
  } cases[] = {
      {true, 1000, 14 + 32 * 8192000u},                // 16000: 14 bits, 16000 x 2^9
      {true, -1000, 14 + 32 * 8192000u + (1u << 28)},  // the sign in bit 28
      {false, 1000, 15 + 32 * 8192000u},               // 32000: 15 bits, 32000 x 2^8
      {true, 1, 5 + 32 * 8388608u / 2},                // 16: 5 bits, 16 x 2^18
  };
  for (const Case& k : cases) {
    const std::vector<int16_t> pcm(1024, k.level);
    AudioEncoder* e = AudioEncoderCreate(22050, 1, k.dct);
    uint32_t wanted, bytes, consumed;
    std::memcpy(AudioEncoderInput(e, &wanted), pcm.data(), pcm.size() * 2);
    const uint8_t* p = AudioEncoderEncode(e, 0, wanted, &bytes, &consumed);
    const std::vector<uint8_t> block(p, p + bytes);
    AudioEncoderFree(e);
    Reader r{block};
    if (k.dct) {
      EXPECT_EQ(r.Get(2), 0u);
    }
    EXPECT_EQ(r.Get(29), k.field0) << k.level;
    if (!k.dct) {
      EXPECT_EQ(r.Get(29), 0u);
    }

    AudioDecoder* d = AudioDecoderOpen(22050, 1, k.dct);
    uint32_t pcm_bytes, next;
    const int16_t* out = AudioDecodeBlock(d, block.data(), uint32_t(block.size()), &pcm_bytes, &next);
    EXPECT_EQ(next, block.size());
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(out[i], k.level) << "sample " << i;
    AudioDecoderClose(d);
  }
}

TEST(AudioCodec, FrameGeometryAndStepByRate) {
  struct Case {
    uint32_t rate, channels;
    bool dct;
    uint32_t frame_bytes;
  } cases[] = {{11025, 1, true, 1024}, {22050, 2, true, 4096}, {44100, 2, false, 8192}, {48000, 1, false, 4096}};
  for (const Case& k : cases) {
    AudioEncoder* e = AudioEncoderCreate(k.rate, k.channels, k.dct);
    EXPECT_EQ(AudioEncoderFrameBytes(e), k.frame_bytes);
    EXPECT_EQ(AudioEncoderOverlapBytes(e), k.frame_bytes / 16);
    uint32_t wanted, bytes, consumed;
    uint8_t* in = AudioEncoderInput(e, &wanted);
    EXPECT_EQ(wanted, k.frame_bytes);
    std::memset(in, 0, wanted);
    AudioEncoderEncode(e, 5, wanted, &bytes, &consumed);
    EXPECT_EQ(consumed, k.frame_bytes * 15 / 16);  // fifteen sixteenths per frame
    AudioEncoderInput(e, &wanted);
    EXPECT_EQ(wanted, k.frame_bytes * 15 / 16);
    AudioEncoderFree(e);
  }
  EXPECT_EQ(AudioEncoderCreate(0, 1, true), nullptr);
  EXPECT_EQ(AudioEncoderCreate(22050, 0, true), nullptr);
}

TEST(AudioCodec, ShortFinalInputRepeatsItsLastSample) {
  // Two encoders see the same first frame. For the second, one gets a short input (the rest
  // of its buffer holds garbage), the other the same bytes completed by repeating the last
  // sample: the coded blocks must be identical.
  for (const RoundTrip& r : {RoundTrip{22050, 1, true}, RoundTrip{22050, 2, true}, RoundTrip{44100, 2, false}}) {
    SCOPED_TRACE(::testing::PrintToString(r));
    const std::vector<int16_t> pcm = TestSignal(r.rate, r.channels, 4000, 9);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm.data());
    AudioEncoder* a = AudioEncoderCreate(r.rate, r.channels, r.dct);
    AudioEncoder* b = AudioEncoderCreate(r.rate, r.channels, r.dct);
    uint32_t wanted, bytes_a, bytes_b, consumed_a, consumed_b;
    for (AudioEncoder* e : {a, b}) {
      uint8_t* in = AudioEncoderInput(e, &wanted);
      std::memcpy(in, src, wanted);
      AudioEncoderEncode(e, 3, wanted, &bytes_a, &consumed_a);
    }
    const uint32_t first = AudioEncoderFrameBytes(a);
    const uint32_t short_bytes = 300 * 2 * r.channels;  // 300 sample frames
    uint8_t* in_a = AudioEncoderInput(a, &wanted);
    std::memcpy(in_a, src + first, short_bytes);
    std::memset(in_a + short_bytes, 0x5A, wanted - short_bytes);
    uint8_t* in_b = AudioEncoderInput(b, &wanted);
    std::memcpy(in_b, src + first, short_bytes);
    // DCT mode repeats each channel's last sample; DFT mode transforms the interleaved
    // samples as one sequence and repeats its last sample.
    const uint32_t unit = r.dct ? 2 * r.channels : 2;
    for (uint32_t off = short_bytes; off < wanted; off += unit)
      std::memcpy(in_b + off, src + first + short_bytes - unit, unit);
    const uint8_t* pa = AudioEncoderEncode(a, 3, short_bytes, &bytes_a, &consumed_a);
    const uint8_t* pb = AudioEncoderEncode(b, 3, wanted, &bytes_b, &consumed_b);
    ASSERT_EQ(bytes_a, bytes_b);
    EXPECT_EQ(std::memcmp(pa, pb, bytes_a), 0);
    // The short frame accounts for the kept overlap and the new bytes only.
    EXPECT_EQ(consumed_a, AudioEncoderOverlapBytes(a) + short_bytes);
    EXPECT_EQ(consumed_b, first - AudioEncoderOverlapBytes(b));
    AudioEncoderFree(a);
    AudioEncoderFree(b);
  }
}

// A short frame that still leaves part of its kept overlap to code: the next (empty) call
// codes that overlap, and the bytes the short frame never received must not be part of it.
// Two encoders differ only in what those bytes held; every block must come out the same.
TEST(AudioCodec, BytesNeverDeliveredDoNotReachTheNextFrame) {
  for (const RoundTrip& r : {RoundTrip{22050, 2, true}, RoundTrip{44100, 2, false}}) {
    SCOPED_TRACE(::testing::PrintToString(r));
    const std::vector<int16_t> pcm = TestSignal(r.rate, r.channels, 6000, 4);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm.data());
    std::vector<std::vector<uint8_t>> blocks[2];
    uint32_t consumed_total[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      AudioEncoder* e = AudioEncoderCreate(r.rate, r.channels, r.dct);
      const uint32_t frame = AudioEncoderFrameBytes(e), overlap = AudioEncoderOverlapBytes(e);
      uint32_t wanted, bytes, consumed, fed = 0;
      for (int call = 0; call < 3; ++call) {
        uint8_t* in = AudioEncoderInput(e, &wanted);
        // Call 0: a whole frame. Call 1: short by 4 sample frames, the rest of the buffer
        // garbage that differs between the encoders. Call 2: nothing more.
        const uint32_t got = call == 0 ? wanted : call == 1 ? wanted - 8 * r.channels : 0;
        std::memset(in, k ? 0x33 : 0xA7, wanted);
        std::memcpy(in, src + fed, got);
        fed += got;
        const uint8_t* p = AudioEncoderEncode(e, 1, got, &bytes, &consumed);
        blocks[k].emplace_back(p, p + bytes);
        consumed_total[k] += consumed;
      }
      EXPECT_EQ(consumed_total[k], fed);  // the empty call accounts for the rest of the overlap
      EXPECT_GT(fed, 2 * frame - 2 * overlap);
      AudioEncoderFree(e);
    }
    ASSERT_EQ(blocks[0].size(), blocks[1].size());
    for (size_t i = 0; i < blocks[0].size(); ++i) EXPECT_EQ(blocks[0][i], blocks[1][i]) << "block " << i;
  }
}

TEST(AudioCodec, PacketsDecodeInsideAFrameOfSeveralTracks) {
  // Two tracks in one frame packet: track 0 mono DCT, track 1 stereo DFT.
  const std::vector<int16_t> a = TestSignal(22050, 1, 3000, 5), b = TestSignal(44100, 2, 5000, 6);
  const Coded ca = Encode(a, 22050, 1, true, 2), cb = Encode(b, 44100, 2, false, 2);
  std::vector<uint8_t> frame;
  for (const Coded* c : {&ca, &cb}) {
    uint8_t word[4];
    WriteLE32(word, uint32_t(c->data.size() + 4));
    frame.insert(frame.end(), word, word + 4);
    WriteLE32(word, c->decoded_bytes);
    frame.insert(frame.end(), word, word + 4);
    frame.insert(frame.end(), c->data.begin(), c->data.end());
  }
  const uint8_t* coded;
  uint32_t size, decoded;
  ASSERT_TRUE(FindAudioPacket(frame.data(), uint32_t(frame.size()), 1, &coded, &size, &decoded));
  EXPECT_EQ(decoded, b.size() * 2);
  AudioDecoder* d = AudioDecoderOpen(44100, 2, false);
  std::vector<int16_t> out(decoded / 2);
  EXPECT_EQ(AudioDecodePacketTo(d, coded, size, decoded, out.data(), decoded), decoded);
  AudioDecoderClose(d);
  EXPECT_GT(Snr(b, out, 2, 0), 14.0);
  EXPECT_GT(Snr(b, out, 2, 1), 14.0);
}

}  // namespace
}  // namespace vell
