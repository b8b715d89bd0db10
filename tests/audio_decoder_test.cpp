// The audio decoder against blocks written by hand here, decoded independently with the
// defining sums of the inverse transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/audio_decoder.h"

namespace vell {
namespace {

// Writes fields least significant bit first into little-endian 32-bit words.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (pos_ / 8 >= bytes_.size()) bytes_.resize(bytes_.size() + 4, 0);
      if ((value >> i) & 1) bytes_[pos_ / 8] |= uint8_t(1u << (pos_ % 8));
      ++pos_;
    }
  }
  std::vector<uint8_t> Finish() {  // whole words
    bytes_.resize((pos_ + 31) / 32 * 4, 0);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

constexpr uint32_t kCrit[25] = {0,    100,  200,  300,  400,  510,  630,  770,  920,
                                1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,
                                4400, 5300, 6400, 7700, 9500, 12000, 15500};
constexpr uint32_t kRuns[16] = {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 64};

// Content of one transform of a block.
struct TransformData {
  uint32_t field0 = 0, field1 = 0;  // the two 29-bit fields
  std::vector<uint32_t> band_index;
  std::vector<int32_t> values;  // positions 0 and 1 unused
};

int Bits(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Groups of 8 from position 2, width = widest magnitude; equal widths are merged into runs of
// randomly chosen allowed lengths so that every run code gets used.
void WriteTransform(BitWriter& w, const TransformData& t, std::mt19937& rng) {
  const uint32_t n = uint32_t(t.values.size());
  w.Put(t.field0, 29);
  w.Put(t.field1, 29);
  for (uint32_t v : t.band_index) w.Put(v, 8);
  std::vector<int> widths;
  for (uint32_t i = 2; i < n; i += 8) {
    int wd = 0;
    for (uint32_t j = i; j < std::min(n, i + 8); ++j) wd = std::max(wd, Bits(uint32_t(std::abs(t.values[j]))));
    widths.push_back(wd);
  }
  size_t g = 0;
  while (g < widths.size()) {
    size_t same = 1;
    while (g + same < widths.size() && widths[g + same] == widths[g]) ++same;
    std::vector<int> fits;
    for (int r = 0; r < 16; ++r)
      if (kRuns[r] <= same) fits.push_back(r);
    size_t groups = 1;
    if (!fits.empty() && rng() % 4 != 0) {
      const int r = fits[rng() % fits.size()];
      w.Put(1, 1);
      w.Put(uint32_t(r), 4);
      groups = kRuns[r];
    } else {
      w.Put(0, 1);
    }
    w.Put(uint32_t(widths[g]), 4);
    const uint32_t start = 2 + uint32_t(g) * 8;
    const uint32_t end = std::min<uint32_t>(n, start + 8 * uint32_t(groups));
    if (widths[g] > 0) {
      for (uint32_t i = start; i < end; ++i) {
        const uint32_t m = uint32_t(std::abs(t.values[i]));
        w.Put(m, widths[g]);
        if (m) w.Put(t.values[i] < 0 ? 1 : 0, 1);
      }
    }
    g += groups;
  }
}

struct Geometry {
  uint32_t rate, channels;
  bool dct;
  uint32_t n() const {
    const uint32_t base = rate < 22050 ? 512 : rate < 44100 ? 1024 : 2048;
    return dct ? base : base * channels;
  }
  uint32_t effective_rate() const { return dct ? rate : rate * channels; }
  uint32_t transforms() const { return dct ? channels : 1; }
};

void PrintTo(const Geometry& g, std::ostream* os) {
  *os << g.rate << " Hz, " << g.channels << (g.dct ? " ch, DCT" : " ch, DFT");
}

std::vector<uint32_t> Edges(const Geometry& g) {
  const uint32_t half = (g.effective_rate() + 1) / 2;
  std::vector<uint32_t> e;
  for (uint32_t j = 0; j < 25 && kCrit[j] < half; ++j) e.push_back(std::max<uint32_t>(1, kCrit[j] * (g.n() / 2) / half));
  e.push_back(g.n() / 2);
  return e;
}

double FieldValue(uint32_t f) {
  const double v = std::ldexp(double((f >> 5) & 0x7FFFFF), int(f & 31) - 23);
  return (f >> 28) & 1 ? -v : v;
}

// Dequantized coefficients, then the inverse transform from its defining sum, scaled by
// 2 / sqrt(n), rounded (ties to even) and saturated.
std::vector<int> ReferenceSamples(const Geometry& g, const TransformData& t) {
  const uint32_t n = g.n();
  const std::vector<uint32_t> edges = Edges(g);
  std::vector<double> c(n, 0.0);
  c[0] = FieldValue(t.field0);
  c[1] = FieldValue(t.field1);
  for (uint32_t i = 2; i < n; ++i) {
    size_t b = 0;
    while (b + 1 < edges.size() && 2 * edges[b + 1] <= i) ++b;
    const float step = float(std::pow(10.0L, (long double)t.band_index[b] * 0.066399998962879180908203125L));
    c[i] = double(float(t.values[i]) * step);
  }
  std::vector<int> out(n);
  const double scale = 2.0 / std::sqrt(double(n));
  // cos(2 pi t / 4n) for t modulo 4n covers both kinds' angles with exact integer indices.
  std::vector<double> cs(4 * n);
  for (uint32_t t = 0; t < 4 * n; ++t) cs[t] = std::cos(2 * M_PI * t / (4.0 * n));
  auto cos4n = [&](uint64_t t) { return cs[t % (4 * n)]; };
  for (uint32_t k = 0; k < n; ++k) {
    double x = 0;
    if (g.dct) {  // cos(pi j (k + 1/2) / n) = cos(2 pi j (2k + 1) / 4n)
      for (uint32_t j = 0; j < n; ++j) x += c[j] * cos4n(uint64_t(j) * (2 * k + 1));
    } else {  // angle 2 pi j k / n = 2 pi 4jk / 4n; sin a = cos(a - pi/2) = cos4n(4jk + 3n)
      x = (c[0] + c[1] * ((k & 1) ? -1 : 1)) / 2;
      for (uint32_t j = 1; j < n / 2; ++j) {
        const uint64_t t = 4 * ((uint64_t(j) * k) % n);
        x += c[2 * j] * cos4n(t) + c[2 * j + 1] * cos4n(t + 3 * n);
      }
    }
    out[k] = int(std::max(-32768.0, std::min(32767.0, std::nearbyint(x * scale))));
  }
  return out;
}

TransformData RandomTransform(const Geometry& g, std::mt19937& rng) {
  TransformData t;
  const uint32_t n = g.n();
  t.values.assign(n, 0);
  // c[0]: about 3000 x sqrt(n) with a 14-bit exponent; c[1] negative and small.
  t.field0 = 14 + 32 * (rng() & 0x7FFFFF);
  t.field1 = 5 + 32 * (rng() & 0x7FFFFF) + (1u << 28);
  const size_t bands = Edges(g).size() - 1;
  for (size_t b = 0; b < bands; ++b) t.band_index.push_back(rng() % 40);
  for (uint32_t i = 2; i < n; ++i) {
    const uint32_t r = rng() % 100;
    if (i > n / 3 && i < n / 2) continue;  // a long silent stretch for long zero runs
    if (r < 50) continue;
    const int mag = r < 90 ? int(rng() % 4) : int(rng() % 200);
    t.values[i] = (rng() & 1) ? -mag : mag;
  }
  return t;
}

class DecodeAgainstReference : public ::testing::TestWithParam<Geometry> {};

TEST_P(DecodeAgainstReference, FirstBlockMatchesTheDefiningSums) {
  const Geometry g = GetParam();
  std::mt19937 rng(g.rate + g.channels);
  std::vector<TransformData> ts;
  BitWriter w;
  if (g.dct) w.Put(0, 2);
  for (uint32_t t = 0; t < g.transforms(); ++t) {
    ts.push_back(RandomTransform(g, rng));
    WriteTransform(w, ts.back(), rng);
  }
  std::vector<uint8_t> block = w.Finish();
  const size_t block_size = block.size();
  block.resize(block_size + 12, 0xFF);  // the next block's bytes: must not be read as ours

  AudioDecoder* d = AudioDecoderOpen(g.rate, g.channels, g.dct);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->band_count, Edges(g).size() - 1);
  uint32_t bytes = 0, next = 0;
  const int16_t* pcm = AudioDecodeBlock(d, block.data(), uint32_t(block.size()), &bytes, &next);
  EXPECT_EQ(next, block_size);
  const uint32_t samples = g.n() * g.transforms();
  EXPECT_EQ(bytes, samples * 2 - samples * 2 / 16);

  int worst = 0;
  for (uint32_t t = 0; t < g.transforms(); ++t) {
    const std::vector<int> want = ReferenceSamples(g, ts[t]);
    for (uint32_t k = 0; k < g.n(); ++k) worst = std::max(worst, std::abs(pcm[k * g.transforms() + t] - want[k]));
  }
  EXPECT_LE(worst, 1);
  AudioDecoderClose(d);
}

INSTANTIATE_TEST_SUITE_P(AudioDecoder, DecodeAgainstReference,
                         ::testing::Values(Geometry{8000, 1, true}, Geometry{11025, 2, false},
                                           Geometry{22050, 2, true}, Geometry{32000, 1, false},
                                           Geometry{44100, 2, false}, Geometry{48000, 2, true},
                                           Geometry{44100, 1, true}));

TEST(AudioDecoder, GeometryByRateChannelsAndKind) {
  struct Case {
    uint32_t rate, channels;
    bool dct;
    uint32_t n, transforms, overlap_samples, bands;
  } cases[] = {
      {44100, 2, false, 4096, 1, 256, 25},  // effective 88200 Hz: every critical band
      {22050, 2, true, 1024, 2, 128, 23},   // half 11025: up to 9500 Hz
      {8000, 1, true, 512, 1, 32, 18},      // half 4000: 0 .. 3700 Hz
      {11025, 1, false, 512, 1, 32, 20},    // half 5513: up to 5300 Hz
  };
  for (const Case& c : cases) {
    AudioDecoder* d = AudioDecoderOpen(c.rate, c.channels, c.dct);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->transform_length, c.n);
    EXPECT_EQ(d->transforms, c.transforms);
    EXPECT_EQ(d->overlap_bytes / 2, c.overlap_samples);
    EXPECT_EQ(d->band_count, c.bands);
    EXPECT_FLOAT_EQ(d->scale, float(2.0 / std::sqrt(double(c.n))));
    EXPECT_EQ(d->bands[0], 1u);
    EXPECT_EQ(d->bands[d->band_count], c.n / 2);
    AudioDecoderClose(d);
  }
  EXPECT_EQ(AudioDecoderOpen(0, 1, true), nullptr);
  EXPECT_EQ(AudioDecoderOpen(22050, 3, true), nullptr);
}

// A block whose only content is c[0] (and c[1]); everything else width 0.
std::vector<uint8_t> DcBlock(bool dct, uint32_t transforms, uint32_t n, uint32_t bands, uint32_t f0, uint32_t f1 = 0) {
  BitWriter w;
  if (dct) w.Put(0, 2);
  for (uint32_t t = 0; t < transforms; ++t) {
    w.Put(f0, 29);
    w.Put(f1, 29);
    for (uint32_t b = 0; b < bands; ++b) w.Put(0, 8);
    for (uint32_t i = 2; i < n; i += 8 * 64) {  // runs of 64 groups, width 0
      w.Put(1, 1);
      w.Put(15, 4);
      w.Put(0, 4);
    }
  }
  return w.Finish();
}

uint32_t Field(uint32_t mantissa, uint32_t exponent, bool negative = false) {
  return exponent + 32 * mantissa + (negative ? 1u << 28 : 0);
}

std::vector<int16_t> DecodeOne(AudioDecoder* d, const std::vector<uint8_t>& block) {
  uint32_t bytes, next;
  const int16_t* p = AudioDecodeBlock(d, block.data(), uint32_t(block.size()), &bytes, &next);
  EXPECT_EQ(next, block.size());
  return std::vector<int16_t>(p, p + d->block_bytes / 2);
}

TEST(AudioDecoder, RoundsTiesToEvenAndSaturates) {
  // 22050 Hz mono DCT: n = 1024, scale exactly 1/16, and the inverse cosine transform of
  // c[0] alone is c[0] everywhere: samples are c[0] / 16.
  struct Case {
    uint32_t field;
    int16_t sample;
  } cases[] = {
      {Field(40, 23), 2},                         // 2.5 -> 2
      {Field(56, 23), 4},                         // 3.5 -> 4
      {Field(40, 23, true), -2},                  // -2.5 -> -2
      {Field(24, 23), 2},                         // 1.5 -> 2
      {Field(0x7FFFFF, 23), 32767},               // 524288 saturates
      {Field(0x7FFFFF, 23, true), -32768},
      {Field(1, 31), 16},                         // exponent above 23: 1 x 2^8 = 256
      {Field(3, 30, true), -24},                  // -3 x 2^7 = -384
      {Field(0x7FFFFF, 31), 32767},               // largest field: no overflow, saturates
  };
  for (const Case& c : cases) {
    AudioDecoder* d = AudioDecoderOpen(22050, 1, true);
    const std::vector<int16_t> pcm = DecodeOne(d, DcBlock(true, 1, 1024, d->band_count, c.field));
    for (int16_t s : pcm) ASSERT_EQ(s, c.sample) << std::hex << c.field;
    AudioDecoderClose(d);
  }
}

TEST(AudioDecoder, NyquistTermAlternatesInTheDftKind) {
  // 44100 Hz stereo DFT: n = 4096, scale 1/32; c[1] = 64 gives +-1 alternating, c[0] = 256
  // adds 4 everywhere: left channel 5, right channel 3.
  AudioDecoder* d = AudioDecoderOpen(44100, 2, false);
  const std::vector<int16_t> pcm = DecodeOne(d, DcBlock(false, 1, 4096, d->band_count, Field(256, 23), Field(64, 23)));
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], (i & 1) ? 3 : 5) << i;
  AudioDecoderClose(d);
}

TEST(AudioDecoder, SecondBlockBlendsFromTheFirstBlocksTail) {
  // 22050 Hz stereo DCT: 128 interleaved samples of overlap. Block 1 is 1000 everywhere
  // (c[0] = 16000), block 2 is -600 (c[0] = -9600).
  AudioDecoder* d = AudioDecoderOpen(22050, 2, true);
  const uint32_t L = 128;
  std::vector<int16_t> first = DecodeOne(d, DcBlock(true, 2, 1024, d->band_count, Field(16000, 23)));
  for (int16_t s : first) ASSERT_EQ(s, 1000);  // the first block is not blended
  std::vector<int16_t> second = DecodeOne(d, DcBlock(true, 2, 1024, d->band_count, Field(9600, 23, true)));
  for (uint32_t i = 0; i < second.size(); ++i) {
    // floor((1000 (L - i) - 600 i) / L), by hand: a floor, not a truncation toward zero.
    const int want = i < L ? int(std::floor((1000.0 * (L - i) - 600.0 * i) / L)) : -600;
    ASSERT_EQ(second[i], want) << i;
  }
  AudioDecoderClose(d);
}

// The tail is the block's last L samples, not its first: block 1 carries c[1] as well, so its
// samples fall from about 1500 to about 500 along the block (22050 Hz mono DCT, n = 1024,
// scale 1/16: x[k] = (16000 + 8000 cos(pi (k + 1/2) / 1024)) / 16), L = 64.
TEST(AudioDecoder, BlendTakesTheTailFromTheEndOfTheBlock) {
  AudioDecoder* d = AudioDecoderOpen(22050, 1, true);
  const uint32_t n = 1024, L = 64;
  ASSERT_EQ(d->overlap_bytes / 2, L);
  const std::vector<int16_t> first = DecodeOne(d, DcBlock(true, 1, n, d->band_count, Field(16000, 23), Field(8000, 23)));
  for (uint32_t k = 0; k < n; ++k) {
    const double x = (16000.0 + 8000.0 * std::cos(M_PI * (k + 0.5) / n)) / 16.0;
    ASSERT_NEAR(first[k], x, 0.51) << k;
  }
  const std::vector<int16_t> second = DecodeOne(d, DcBlock(true, 1, n, d->band_count, Field(9600, 23, true)));
  for (uint32_t i = 0; i < L; ++i) {
    const int tail = first[n - L + i];  // about 500
    ASSERT_LT(tail, 520);
    ASSERT_EQ(second[i], int(std::floor((double(tail) * (L - i) - 600.0 * i) / L))) << i;
  }
  for (uint32_t i = L; i < n; ++i) ASSERT_EQ(second[i], -600) << i;
  AudioDecoderClose(d);
}

TEST(AudioDecoder, AllZeroWidthsGiveATwoCoefficientSpectrum) {
  // 8000 Hz mono DFT, n = 512: c[0] alone gives a constant, and nothing else appears even
  // though the band bytes are all 255 (the coarsest quantizer).
  AudioDecoder* d = AudioDecoderOpen(8000, 1, false);
  BitWriter w;
  w.Put(Field(0x400000, 16), 29);  // 2^22 x 2^-7 = 32768
  w.Put(0, 29);
  for (uint32_t b = 0; b < d->band_count; ++b) w.Put(255, 8);
  for (uint32_t i = 2; i < 512; i += 8) {
    w.Put(0, 1);
    w.Put(0, 4);
  }
  const std::vector<int16_t> pcm = DecodeOne(d, w.Finish());
  // 32768 / 2 x 2 / sqrt(512) = 1448.15
  for (int16_t s : pcm) ASSERT_EQ(s, 1448);
  AudioDecoderClose(d);
}

TEST(AudioDecoder, PacketDecodingStopsAtDecodedBytesAndAtTheEndOfTheData) {
  AudioDecoder* d = AudioDecoderOpen(22050, 1, true);
  std::vector<uint8_t> coded;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> b = DcBlock(true, 1, 1024, d->band_count, Field(1600 * (i + 1), 23));
    coded.insert(coded.end(), b.begin(), b.end());
  }
  const uint32_t per_block = 960 * 2;
  std::vector<int16_t> out(4 * 960, 7);
  // Two and a half blocks' worth: the third block contributes half its samples.
  uint32_t got = AudioDecodePacketTo(d, coded.data(), uint32_t(coded.size()), per_block * 5 / 2, out.data(),
                                     uint32_t(out.size() * 2));
  EXPECT_EQ(got, per_block * 5 / 2);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[960 + 100], 200);
  EXPECT_EQ(out[2 * 960 + 100], 300);
  EXPECT_EQ(out[2 * 960 + 480], 7);  // nothing written past decoded_bytes
  AudioDecoderClose(d);

  // A damaged decoded_bytes far larger than the blocks can give ends with the data.
  d = AudioDecoderOpen(22050, 1, true);
  std::vector<uint8_t> heap(coded);  // exact size: the sanitizer sees any overread
  std::vector<int16_t> big(1 << 20);
  got = AudioDecodePacketTo(d, heap.data(), uint32_t(heap.size()), 0xFFFFFFF0u, big.data(), uint32_t(big.size() * 2));
  EXPECT_EQ(got, 3 * per_block);
  // And a destination smaller than decoded_bytes is never overrun.
  AudioDecoderClose(d);
  d = AudioDecoderOpen(22050, 1, true);
  std::vector<int16_t> small(100, 0);
  got = AudioDecodePacketTo(d, heap.data(), uint32_t(heap.size()), 3 * per_block, small.data(), 200);
  EXPECT_EQ(got, 200u);
  AudioDecoderClose(d);
}

TEST(AudioDecoder, GarbageNeverReadsOutsideThePacket) {
  std::mt19937 rng(5);
  for (const Geometry& g : {Geometry{44100, 2, false}, Geometry{22050, 2, true}, Geometry{8000, 1, true}}) {
    AudioDecoder* d = AudioDecoderOpen(g.rate, g.channels, g.dct);
    for (uint32_t size : {0u, 1u, 3u, 7u, 64u, 1000u, 20000u}) {
      std::vector<uint8_t> bytes(size);
      for (auto& b : bytes) b = uint8_t(rng());
      std::vector<int16_t> out(d->block_bytes * 8);
      const uint32_t got = AudioDecodePacketTo(d, bytes.data(), size, 0xFFFFFFFFu, out.data(), uint32_t(out.size() * 2));
      EXPECT_EQ(got % 2, 0u);
      if (size == 0) {
        EXPECT_EQ(got, 0u);
      }
    }
    AudioDecoderClose(d);
  }
}

TEST(AudioDecoder, FindsATracksPacketInAFrame) {
  // Track 0: empty; track 1: 12 bytes (decoded_bytes 500 and 8 coded bytes); then video.
  std::vector<uint8_t> frame = {0, 0, 0, 0, 12, 0, 0, 0, 0xF4, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9};
  const uint8_t* coded;
  uint32_t size, decoded;
  ASSERT_TRUE(FindAudioPacket(frame.data(), uint32_t(frame.size()), 0, &coded, &size, &decoded));
  EXPECT_EQ(coded, nullptr);
  EXPECT_EQ(decoded, 0u);
  ASSERT_TRUE(FindAudioPacket(frame.data(), uint32_t(frame.size()), 1, &coded, &size, &decoded));
  EXPECT_EQ(coded, frame.data() + 12);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(decoded, 500u);
  // Damaged: a size running past the frame, a size too small for decoded_bytes, a short frame.
  frame[4] = 200;
  EXPECT_FALSE(FindAudioPacket(frame.data(), uint32_t(frame.size()), 1, &coded, &size, &decoded));
  EXPECT_FALSE(FindAudioPacket(frame.data(), uint32_t(frame.size()), 2, &coded, &size, &decoded));
  frame[4] = 2;
  EXPECT_FALSE(FindAudioPacket(frame.data(), uint32_t(frame.size()), 1, &coded, &size, &decoded));
  EXPECT_FALSE(FindAudioPacket(frame.data(), 3, 0, &coded, &size, &decoded));
}


// Band index v gives the step 10^(v x c) with c the single-precision constant 0.0664f
// (0.066399998962879180908203125): the product v x c is taken exactly, the power is kept in
// single precision. Computed here in long double, independently of the decoder's table.
TEST(AudioDecoder, QuantizerStepIsTenToTheExactProductKeptInSinglePrecision) {
  const long double c = 0.066399998962879180908203125L;
  ASSERT_EQ(float(c), 0.0664f);
  for (uint32_t v = 0; v < 256; ++v) {
    const float want = float(std::pow(10.0L, (long double)v * c));
    ASSERT_EQ(AudioQuantizerStep(v), want) << "v=" << v;
  }
  // Two values worked out by hand: 10^0 and 10^(10 x 0.0664f) = 10^0.66399998962879...
  EXPECT_EQ(AudioQuantizerStep(0), 1.0f);
  EXPECT_EQ(AudioQuantizerStep(10), 4.61317587f);
}

}  // namespace
}  // namespace vell
