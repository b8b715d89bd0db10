// Pattern and run helpers of the block analysis and the plane coder.
#include "encoder/block_tools.h"

#include <algorithm>

#include "decoder/tables.h"

namespace vell {

void PatternColours(const uint8_t s[64], uint8_t* lo_out, uint8_t* hi_out) {
  int last_lo = -1, last_hi = -1;
  uint32_t best = UINT32_MAX;
  int best_lo = s[0], best_hi = s[63];
  for (int i = 1; i < 64; ++i) {
    if (s[i] == s[i - 1]) continue;
    int lo = (i & 1) ? (s[i / 2] + s[i / 2 + 1]) / 2 : s[i / 2];
    int m = i + (63 - i) / 2;
    int hi = (i & 1) ? s[m] : (s[m] + s[m + 1]) / 2;
    if (lo == last_lo && hi == last_hi) continue;
    last_lo = lo, last_hi = hi;
    uint32_t cost = 0;
    for (int j = 0; j < i; ++j) cost += uint32_t(std::abs(int(s[j]) - lo));
    for (int j = i; j < 64; ++j) cost += uint32_t(std::abs(int(s[j]) - hi));
    if (cost < best) {
      best = cost, best_lo = lo, best_hi = hi;
      if (cost == 0) break;
    }
  }
  *lo_out = uint8_t(best_lo);
  *hi_out = uint8_t(best_hi);
}

void PatternApply(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]) {
  for (int i = 0; i < 64; ++i) out[i] = std::abs(int(s[i]) - hi) <= std::abs(int(s[i]) - lo) ? hi : lo;
}

int BestRunPattern(const uint8_t s[64]) {
  int best = 0;
  uint32_t best_v = UINT32_MAX;
  for (int p = 0; p < 16; ++p) {
    const uint8_t* pos = kRunPatterns[p];
    uint32_t v = 1;
    for (int i = 1; i < 64; ++i) {
      int d = std::abs(int(s[pos[i]]) - int(s[pos[i - 1]]));
      v += uint32_t(d) + (d != 0);
    }
    if (v < best_v) best_v = v, best = p;
  }
  return best;
}

uint32_t RunSegments(const uint8_t s[64], int pat, uint32_t t, uint8_t vals[64]) {
  const uint8_t* pos = kRunPatterns[pat];
  uint8_t scan[64];
  for (int i = 0; i < 64; ++i) scan[i] = s[pos[i]];
  uint32_t next = 256;
  int i = 0;
  while (i < 64) {
    int mn = scan[i], mx = scan[i];
    int j = i + 1;
    while (j < 64 && j - i < 16) {
      int nmn = std::min<int>(mn, scan[j]), nmx = std::max<int>(mx, scan[j]);
      if (uint32_t(nmx - nmn) > t) {
        next = std::min<uint32_t>(next, uint32_t(nmx - nmn));
        break;
      }
      mn = nmn, mx = nmx, ++j;
    }
    uint8_t seg[16];
    int n = j - i;
    for (int a = 0; a < n; ++a) {  // insertion sort: at most 16 samples
      uint8_t v = scan[i + a];
      int b = a;
      for (; b > 0 && seg[b - 1] > v; --b) seg[b] = seg[b - 1];
      seg[b] = v;
    }
    uint8_t v = (n & 1) ? seg[n / 2] : uint8_t((seg[n / 2 - 1] + seg[n / 2]) / 2);
    for (int q = i; q < j; ++q) vals[q] = v;
    i = j;
  }
  return next;
}

int RunStretches(const uint8_t v[64], RunStretch out[64], bool* tail) {
  int n = 0, i = 0;
  while (i < 63) {
    int len;
    bool repeat = v[i] == v[i + 1];
    if (repeat) {
      len = 2;
      while (i + len < 64 && len < 16 && v[i + len] == v[i]) ++len;
    } else {
      len = 1;
      while (i + len < 64 && len < 16 && v[i + len] != v[i + len - 1] &&
             !(i + len + 1 < 64 && v[i + len] == v[i + len + 1]))
        ++len;
    }
    out[n++] = {uint8_t(i), uint8_t(len), repeat};
    i += len;
  }
  *tail = i == 63;
  return n;
}

int32_t RunRate(const uint8_t vals[64], int32_t k2, int32_t k7) {
  RunStretch st[64];
  bool tail;
  int n = RunStretches(vals, st, &tail);
  int32_t rate = 1024;
  for (int i = 0; i < n; ++i) rate += 256 + k7 + (st[i].repeat ? k2 : k2 * st[i].len);
  if (tail) rate += k2;
  return rate;
}

void RunFill(const uint8_t vals[64], int pat, uint8_t out[64]) {
  const uint8_t* pos = kRunPatterns[pat];
  for (int i = 0; i < 64; ++i) out[pos[i]] = vals[i];
}

}  // namespace vell
