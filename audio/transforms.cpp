// Real DFT and cosine transform through one complex FFT of n/2 points.
//
// The only table is a quarter-wave cosine table cq[j] = cos(pi j / (2 Q)), j = 0 .. Q, with
// Q stored in work[0]. Every twiddle the transforms need is a cosine or sine of a multiple
// of 2 pi / M with M dividing 4 Q, so the table serves all of them by striding:
//   real DFT of n points:        Q = n / 4  (n/4 + 1 floats, within the n/2 the caller gives)
//   cosine transform of n points: Q = n     (n + 1 floats, within the 5n/4 the caller gives)
#include "audio/transforms.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace vell {
namespace {

bool ValidLength(uint32_t n) { return n >= 4 && n <= kMaxTransformLength && (n & (n - 1)) == 0; }

// Fills the table for resolution q unless it already holds one at least as fine.
void EnsureTable(uint32_t q, int32_t* work, float* table) {
  if (work[0] > 0 && uint32_t(work[0]) >= q) return;
  const double step = M_PI / (2.0 * q);
  for (uint32_t j = 0; j <= q; ++j) table[j] = float(std::cos(step * j));
  table[0] = 1.0f;
  table[q] = 0.0f;  // cos(pi/2) exactly
  work[0] = int32_t(q);
  work[1] = 0;
}

// Cosine and sine of 2 pi k / m for 0 <= k <= m / 2, from a table of resolution q >= m / 4.
struct Angles {
  const float* cq;
  uint32_t q;

  void Get(uint32_t k, uint32_t m, float* c, float* s) const {
    const uint32_t stride = 4 * q / m;
    const uint32_t quarter = m / 4;
    if (k <= quarter) {
      *c = cq[k * stride];
      *s = cq[q - k * stride];
    } else {  // second quadrant: cos(pi/2 + x) = -sin x, sin(pi/2 + x) = cos x
      const uint32_t r = (k - quarter) * stride;
      *c = -cq[q - r];
      *s = cq[r];
    }
  }
};

// In-place complex FFT of m points stored as (re, im) pairs; sign -1 uses e^(-2 pi i jk/m),
// +1 uses e^(+2 pi i jk/m). No scaling.
void ComplexFft(float* z, uint32_t m, int sign, const Angles& angles) {
  // Bit-reversal permutation.
  for (uint32_t i = 0, j = 0; i < m; ++i) {
    if (i < j) {
      std::swap(z[2 * i], z[2 * j]);
      std::swap(z[2 * i + 1], z[2 * j + 1]);
    }
    uint32_t bit = m >> 1;
    while (bit && (j & bit)) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
  if (m < 2) return;

  // Twiddles of the last stage; earlier stages use every (m / 2h)-th one.
  float tw[kMaxTransformLength];
  const float sgn = sign < 0 ? -1.0f : 1.0f;
  for (uint32_t t = 0; t < m / 2; ++t) {
    float c, s;
    angles.Get(t, m, &c, &s);
    tw[2 * t] = c;
    tw[2 * t + 1] = sgn * s;
  }

  // Butterflies of span 2: twiddle 1.
  for (uint32_t g = 0; g < m; g += 2) {
    float* a = z + 2 * g;
    const float br = a[2], bi = a[3];
    a[2] = a[0] - br;
    a[3] = a[1] - bi;
    a[0] += br;
    a[1] += bi;
  }
  for (uint32_t h = 2; h < m; h <<= 1) {
    const uint32_t stride = m / (2 * h);
    for (uint32_t g = 0; g < m; g += 2 * h) {
      float* a = z + 2 * g;
      float* b = a + 2 * h;
      for (uint32_t j = 0; j < h; ++j) {
        const float wr = tw[2 * j * stride], wi = tw[2 * j * stride + 1];
        const float xr = b[2 * j] * wr - b[2 * j + 1] * wi;
        const float xi = b[2 * j] * wi + b[2 * j + 1] * wr;
        b[2 * j] = a[2 * j] - xr;
        b[2 * j + 1] = a[2 * j + 1] - xi;
        a[2 * j] += xr;
        a[2 * j + 1] += xi;
      }
    }
  }
}

// Forward real DFT into the packed spectrum; the table must have resolution >= n / 4.
void RealForward(uint32_t n, float* a, const Angles& angles) {
  const uint32_t m = n / 2;
  ComplexFft(a, m, -1, angles);
  // Split the transform of (even + i odd) into the even and odd halves' spectra and combine.
  const float z0r = a[0], z0i = a[1];
  a[0] = z0r + z0i;
  a[1] = z0r - z0i;
  for (uint32_t k = 1; k <= m / 2; ++k) {
    float c, s;
    angles.Get(k, n, &c, &s);
    const uint32_t p = 2 * k, q = 2 * (m - k);
    const float xr = a[p], xi = a[p + 1], yr = a[q], yi = a[q + 1];
    const float er = 0.5f * (xr + yr), ei = 0.5f * (xi - yi);
    const float orr = 0.5f * (xi + yi), oi = 0.5f * (yr - xr);
    const float tr = c * orr + s * oi;  // Re(W^k O)
    const float ti = c * oi - s * orr;  // Im(W^k O)
    a[p] = er + tr;
    a[p + 1] = -(ei + ti);
    a[q] = er - tr;
    a[q + 1] = ei - ti;
  }
}

// Inverse of the packed spectrum: half the unnormalised inverse DFT.
void RealInverse(uint32_t n, float* a, const Angles& angles) {
  const uint32_t m = n / 2;
  const float x0 = a[0], xm = a[1];
  a[0] = 0.5f * (x0 + xm);
  a[1] = 0.5f * (x0 - xm);
  for (uint32_t k = 1; k <= m / 2; ++k) {
    float c, s;
    angles.Get(k, n, &c, &s);
    const uint32_t p = 2 * k, q = 2 * (m - k);
    const float pr = a[p], pi = -a[p + 1], qr = a[q], qi = -a[q + 1];
    const float er = pr + qr, ei = pi - qi;  // X[k] + conj(X[m-k])
    const float dr = pr - qr, di = pi + qi;  // X[k] - conj(X[m-k])
    const float orr = dr * c - di * s, oi = dr * s + di * c;  // D e^(2 pi i k / n)
    a[p] = 0.5f * (er - oi);
    a[p + 1] = 0.5f * (ei + orr);
    a[q] = 0.5f * (er + oi);
    a[q + 1] = 0.5f * (orr - ei);
  }
  ComplexFft(a, m, +1, angles);
}

}  // namespace

uint32_t TransformWorkInts(uint32_t n) { return uint32_t(std::lround(std::sqrt(n / 2.0))) + 2; }

void RealDFT(uint32_t n, int direction, float* data, int32_t* work, float* table) {
  if (!ValidLength(n)) return;
  EnsureTable(n / 4, work, table);
  const Angles angles{table, uint32_t(work[0])};
  if (direction > 0)
    RealForward(n, data, angles);
  else
    RealInverse(n, data, angles);
}

// The cosine transforms run through a real DFT of the reordered sequence
// v[j] = x[2j], v[n-1-j] = x[2j+1] and a rotation by e^(-i pi k / 2n).
void CosineTransform(uint32_t n, int direction, float* data, int32_t* work, float* table) {
  if (!ValidLength(n)) return;
  EnsureTable(n, work, table);
  const Angles angles{table, uint32_t(work[0])};
  const float* cq = table;
  const uint32_t q = uint32_t(work[0]);
  const uint32_t u = q / n;  // table steps per pi / 2n
  const uint32_t half = n / 2;
  float v[kMaxTransformLength];

  if (direction < 0) {
    for (uint32_t j = 0; j < half; ++j) {
      v[j] = data[2 * j];
      v[n - 1 - j] = data[2 * j + 1];
    }
    RealForward(n, v, angles);
    data[0] = v[0];
    data[half] = v[1] * cq[half * u];
    for (uint32_t k = 1; k < half; ++k) {
      const float c = cq[k * u], s = cq[q - k * u];
      const float re = v[2 * k], im = v[2 * k + 1];
      data[k] = re * c - im * s;
      data[n - k] = re * s + im * c;
    }
  } else {
    v[0] = 2.0f * data[0];
    v[1] = 2.0f * cq[half * u] * data[half];
    for (uint32_t k = 1; k < half; ++k) {
      const float c = cq[k * u], s = cq[q - k * u];
      const float lo = data[k], hi = data[n - k];
      v[2 * k] = lo * c + hi * s;
      v[2 * k + 1] = hi * c - lo * s;
    }
    RealInverse(n, v, angles);
    for (uint32_t j = 0; j < half; ++j) {
      data[2 * j] = v[j];
      data[2 * j + 1] = v[n - 1 - j];
    }
  }
}

}  // namespace vell
