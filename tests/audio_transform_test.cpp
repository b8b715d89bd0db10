// The spectral transforms against their defining sums, evaluated in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/transforms.h"

namespace vell {
namespace {

enum class Kind { kDftForward, kDftInverse, kCosForward, kCosInverse };

// The defining sums, with cosines taken from an exact-index table so that the O(n^2)
// reference stays cheap.
std::vector<double> Reference(Kind kind, const std::vector<float>& a) {
  const size_t n = a.size();
  std::vector<double> out(n, 0.0);
  if (kind == Kind::kDftForward || kind == Kind::kDftInverse) {
    std::vector<double> cs(n), sn(n);
    for (size_t t = 0; t < n; ++t) {
      cs[t] = std::cos(2 * M_PI * double(t) / double(n));
      sn[t] = std::sin(2 * M_PI * double(t) / double(n));
    }
    if (kind == Kind::kDftForward) {
      for (size_t k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
          re += a[j] * cs[(j * k) % n];
          im += a[j] * sn[(j * k) % n];
        }
        if (k == 0)
          out[0] = re;
        else if (k == n / 2)
          out[1] = re;
        else {
          out[2 * k] = re;
          out[2 * k + 1] = im;
        }
      }
    } else {
      for (size_t j = 0; j < n; ++j) {
        double x = (a[0] + a[1] * ((j & 1) ? -1.0 : 1.0)) / 2;
        for (size_t k = 1; k < n / 2; ++k)
          x += a[2 * k] * cs[(j * k) % n] + a[2 * k + 1] * sn[(j * k) % n];
        out[j] = x;
      }
    }
  } else {
    // cos(pi m / 2n) for m modulo 4n.
    std::vector<double> cs(4 * n);
    for (size_t t = 0; t < 4 * n; ++t) cs[t] = std::cos(M_PI * double(t) / (2.0 * double(n)));
    for (size_t k = 0; k < n; ++k) {
      double x = 0;
      for (size_t j = 0; j < n; ++j) {
        // forward: cos(pi (j + 1/2) k / n) = cos(pi (2j + 1) k / 2n); inverse swaps j and k.
        const size_t m = kind == Kind::kCosForward ? (2 * j + 1) * k : j * (2 * k + 1);
        x += a[j] * cs[m % (4 * n)];
      }
      out[k] = x;
    }
  }
  return out;
}

struct Stream {
  // Exactly the sizes the header asks for, so the sanitizer build catches any overrun.
  explicit Stream(uint32_t n, bool dft_only = false)
      : work(TransformWorkInts(n), 0), table(dft_only ? RealDftTableFloats(n) : CosineTableFloats(n), 0.0f) {}
  std::vector<int32_t> work;
  std::vector<float> table;
};

std::vector<float> Random(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> a(n);
  for (auto& x : a) x = d(rng);
  return a;
}

void Apply(Kind kind, uint32_t n, std::vector<float>& a, Stream& s) {
  switch (kind) {
    case Kind::kDftForward: RealDFT(n, +1, a.data(), s.work.data(), s.table.data()); break;
    case Kind::kDftInverse: RealDFT(n, -1, a.data(), s.work.data(), s.table.data()); break;
    case Kind::kCosForward: CosineTransform(n, -1, a.data(), s.work.data(), s.table.data()); break;
    case Kind::kCosInverse: CosineTransform(n, +1, a.data(), s.work.data(), s.table.data()); break;
  }
}

// Max error relative to the RMS of the exact result: single precision through log2(n)
// butterfly stages stays near 1e-7 per stage; a wrong twiddle or index gives errors of order 1.
double RelativeError(const std::vector<float>& got, const std::vector<double>& want) {
  double rms = 0, err = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    rms += want[i] * want[i];
    err = std::max(err, std::fabs(got[i] - want[i]));
  }
  return err / std::sqrt(rms / want.size());
}

class TransformVsSums : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TransformVsSums, EveryKindMatchesItsDefinition) {
  const uint32_t n = GetParam();
  for (Kind kind : {Kind::kDftForward, Kind::kDftInverse, Kind::kCosForward, Kind::kCosInverse}) {
    const bool dft = kind == Kind::kDftForward || kind == Kind::kDftInverse;
    const std::vector<float> input = Random(n, n + int(kind));
    const std::vector<double> want = Reference(kind, input);
    // A fresh stream (tables filled on first use) and one that was filled for the other kind.
    for (bool fresh : {true, false}) {
      Stream s(n, fresh && dft);
      if (!fresh) {
        std::vector<float> warm(n, 0.5f);
        if (!dft)
          RealDFT(n, 1, warm.data(), s.work.data(), s.table.data());
        else
          CosineTransform(n, -1, warm.data(), s.work.data(), s.table.data());
      }
      std::vector<float> a = input;
      Apply(kind, n, a, s);
      EXPECT_LT(RelativeError(a, want), 3e-7 * std::log2(double(n)))
          << "n=" << n << " kind=" << int(kind) << " fresh=" << fresh;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AudioTransform, TransformVsSums,
                         ::testing::Values(8u, 64u, 512u, 1024u, 2048u, 4096u));

TEST(AudioTransform, InverseDftOfDcIsAllOnes) {
  for (uint32_t n : {512u, 4096u}) {
    Stream s(n, true);
    std::vector<float> a(n, 0.0f);
    a[0] = 2.0f;
    RealDFT(n, -1, a.data(), s.work.data(), s.table.data());
    for (uint32_t j = 0; j < n; ++j) ASSERT_FLOAT_EQ(a[j], 1.0f) << j;
  }
}

TEST(AudioTransform, InverseDftOfNyquistAlternates) {
  const uint32_t n = 1024;
  Stream s(n);
  std::vector<float> a(n, 0.0f);
  a[1] = 2.0f;
  RealDFT(n, -1, a.data(), s.work.data(), s.table.data());
  for (uint32_t j = 0; j < n; ++j) ASSERT_FLOAT_EQ(a[j], (j & 1) ? -1.0f : 1.0f) << j;
}

TEST(AudioTransform, InverseCosineOfDcIsAllOnes) {
  const uint32_t n = 2048;
  Stream s(n);
  std::vector<float> a(n, 0.0f);
  a[0] = 1.0f;
  CosineTransform(n, 1, a.data(), s.work.data(), s.table.data());
  for (uint32_t j = 0; j < n; ++j) ASSERT_NEAR(a[j], 1.0f, 1e-6f) << j;
}

TEST(AudioTransform, RoundTripsScaleByHalfTheLength) {
  for (uint32_t n : {512u, 4096u}) {
    Stream s(n);
    const std::vector<float> in = Random(n, 7);
    std::vector<float> a = in;
    RealDFT(n, 1, a.data(), s.work.data(), s.table.data());
    RealDFT(n, -1, a.data(), s.work.data(), s.table.data());
    for (uint32_t j = 0; j < n; ++j) ASSERT_NEAR(a[j], in[j] * (n / 2), 2e-4f * n / 2) << j;

    a = in;
    CosineTransform(n, -1, a.data(), s.work.data(), s.table.data());
    a[0] *= 0.5f;
    CosineTransform(n, 1, a.data(), s.work.data(), s.table.data());
    for (uint32_t j = 0; j < n; ++j) ASSERT_NEAR(a[j], in[j] * (n / 2), 2e-4f * n / 2) << j;
  }
}

TEST(AudioTransform, TablesAreRefilledForALargerLengthOnly) {
  Stream s(4096);
  std::vector<float> a(4096, 0.0f);
  CosineTransform(512, -1, a.data(), s.work.data(), s.table.data());
  EXPECT_EQ(s.work[0], 512);
  CosineTransform(4096, -1, a.data(), s.work.data(), s.table.data());
  EXPECT_EQ(s.work[0], 4096);
  // A smaller length keeps the finer table and still computes the right values.
  std::vector<float> b = Random(1024, 3);
  std::vector<double> want = Reference(Kind::kCosInverse, b);
  CosineTransform(1024, 1, b.data(), s.work.data(), s.table.data());
  EXPECT_EQ(s.work[0], 4096);
  EXPECT_LT(RelativeError(b, want), 2e-5);
}

TEST(AudioTransform, WorkAndTableSizes) {
  EXPECT_EQ(TransformWorkInts(512), 18u);   // sqrt(256) + 2
  EXPECT_EQ(TransformWorkInts(4096), 47u);  // round(45.25) + 2
  EXPECT_EQ(RealDftTableFloats(4096), 2048u);
  EXPECT_EQ(CosineTableFloats(4096), 5120u);
}

}  // namespace
}  // namespace vell
