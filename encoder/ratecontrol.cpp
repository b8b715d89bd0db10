// Frame budgets, rate models and the block allocator.
#include "encoder/ratecontrol.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <vector>

#include "decoder/idct.h"
#include "foundation/container.h"

namespace vell {

namespace {

// Limits and initial history bits per cost; columns: Y, Cr/Cb, alpha.
struct CostInit {
  // The range that Clamp keeps this cost's k in, both when RateModelRefresh derives it from the
  // history and when ColourEstimate derives k2.
  int32_t minimum, maximum;
  int32_t bits[3];
};
// Indexed by cost k, 0 to 7; RateModelInit copies the limits and the one bits column of the plane
// into every history slot, and entry 2's minimum also seeds k[2].
constexpr CostInit kCostInit[8] = {
    {102, 1024, {17, 12, 13}},    {76, 1024, {13, 10, 9}},    {640, 2048, {0, 0, 0}},
    {8192, 16384, {510, 550, 510}}, {1024, 2560, {80, 90, 70}}, {1152, 2816, {94, 98, 92}},
    {947, 2816, {60, 65, 57}},    {384, 1024, {35, 35, 31}},
};

// Takes int64_t so products such as bits * 256 / counts are bounded before narrowing; Clamp(3000,
// 102, 1024) gives 1024.
int32_t Clamp(int64_t v, int32_t lo, int32_t hi) {
  return int32_t(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

// Adds to hist without clearing it and returns how many samples it added. A sample is dropped when
// skip_repeats is set and it equals the sample before it, or when ref is given and it lies within
// near of ref.
uint32_t TallySamplesRef(uint32_t hist[256], const uint8_t* p, const uint8_t* ref, uint32_t n, int near,
                         bool skip_repeats) {
  uint32_t counted = 0;
  for (uint32_t i = 0; i < n; ++i) {
    bool keep = !skip_repeats || i == 0 || p[i] != p[i - 1];
    // With near 1 and p 10, a ref of 11 drops the sample and a ref of 12 keeps it.
    if (ref && std::abs(int(p[i]) - int(ref[i])) <= near) keep = false;
    if (keep) hist[p[i]]++, counted++;
  }
  return counted;
}

// Which samples count is worked out for sixteen at once into a mask of bytes (1 or 0);
// the histogram then adds the mask without branching on the samples, into four tables in
// turn so that runs of one value do not wait on each other's additions.
uint32_t TallySamples(uint32_t hist[256], const uint8_t* p, const uint8_t* ref, uint32_t n, int near,
                      bool skip_repeats) {
  // At SIMD level 0 the scalar version gives the same counts.
  if (VideoSimdLevel() == 0) return TallySamplesRef(hist, p, ref, n, near, skip_repeats);
  uint32_t part[4][256] = {};
  uint32_t counted = 0;
  const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  // near is saturated at 255 to fit a byte; dist minus slack saturates to 0 exactly when dist <=
  // near.
  const __m128i slack = _mm_set1_epi8(char(std::min(near, 255)));
  alignas(16) uint8_t keep[16];
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i k = one;
    if (skip_repeats) {
      // The sample before each: the previous block's last one shifted in (none for the first).
      __m128i before = _mm_slli_si128(v, 1);
      // The byte shift moves lane j to j+1 and leaves lane 0 zero, so lane 0 takes the previous
      // block's last sample.
      if (i > 0) before = _mm_or_si128(before, _mm_cvtsi32_si128(p[i - 1]));
      __m128i differs = _mm_andnot_si128(_mm_cmpeq_epi8(v, before), one);
      // The very first sample has no predecessor and always counts, even if it is 0 and so matches
      // the zero that was shifted in.
      if (i == 0) differs = _mm_or_si128(differs, _mm_cvtsi32_si128(1));
      k = differs;
    }
    if (ref) {
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + i));
      const __m128i dist = _mm_or_si128(_mm_subs_epu8(v, r), _mm_subs_epu8(r, v));
      const __m128i within = _mm_cmpeq_epi8(_mm_subs_epu8(dist, slack), zero);
      k = _mm_andnot_si128(within, k);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(keep), k);
    // The SAD against zero adds the sixteen 0/1 bytes in two halves of eight, and their total is
    // the kept count.
    const __m128i sums = _mm_sad_epu8(k, zero);
    counted += uint32_t(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    for (int j = 0; j < 16; j += 4) {
      part[0][p[i + j]] += keep[j];
      part[1][p[i + j + 1]] += keep[j + 1];
      part[2][p[i + j + 2]] += keep[j + 2];
      part[3][p[i + j + 3]] += keep[j + 3];
    }
  }
  // A tail of fewer than 16 samples is done in scalar code into part[0].
  for (; i < n; ++i) {
    uint32_t k = !skip_repeats || i == 0 || p[i] != p[i - 1];
    if (ref) k &= uint32_t(std::abs(int(p[i]) - int(ref[i])) > near);
    part[0][p[i]] += k;
    counted += k;
  }
  for (int v = 0; v < 256; ++v) hist[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
  return counted;
}

// The sum is count * -log2(count / total) bits over the values present, divided by 8 and rounded
// to bytes. With two values of count 4, each costs 1 bit, giving 8 bits, or 1 byte. An empty
// histogram gives 0.
int64_t HistogramEntropy(const uint32_t hist[256]) {
  uint64_t total = 0;
  for (int v = 0; v < 256; ++v) total += hist[v];
  if (!total) return 0;
  double sum = 0;
  for (int v = 0; v < 256; ++v) {
    if (!hist[v]) continue;
    double cost = -std::log2(double(hist[v]) / double(total));
    sum += double(hist[v]) * std::min(32.0, cost);
  }
  return int64_t(std::llround(sum / 8));
}

void RateModelInit(RateModel* m, int plane) {
  std::memset(m, 0, sizeof(*m));
  // The bits column is 0 for Y, 2 for alpha and 1 for every other plane.
  int col = plane == PLANE_Y ? 0 : plane == PLANE_A ? 2 : 1;
  for (int k = 0; k < 8; ++k) {
    RateHistory& h = m->hist[k];
    h.minimum = kCostInit[k].minimum;
    h.maximum = kCostInit[k].maximum;
    for (int j = 0; j < 4; ++j) {
      h.bits[j] = kCostInit[k].bits[col];
      h.counts[j] = 10;
    }
  }
  // Refresh skips cost 2, so k[2] is seeded here and later set by ColourEstimate.
  m->k[2] = kCostInit[2].minimum;
  // Derives k from the seeded histories. For Y cost 0: 4 * 17 = 68 bits over 40 counts gives 68 *
  // 256 / 40 = 435, which lies inside [102, 1024]. The call also ages the histories once.
  RateModelRefresh(m);
}

void RateModelRefresh(RateModel* m) {
  for (int k = 0; k < 8; ++k) {
    if (k == 2) continue;
    RateHistory& h = m->hist[k];
    int64_t bits = 0, counts = 0;
    for (int j = 0; j < 4; ++j) {
      bits += h.bits[j];
      counts += h.counts[j];
    }
    // k is 256 times the bits per symbol over all four slots.
    int64_t v = counts ? bits * 256 / counts : h.minimum;
    m->k[k] = Clamp(v, h.minimum, h.maximum);
    // Slot 3 is dropped and slot 0 keeps its value. Unless RateModelApplyStats overwrites slot 0,
    // the newest figures count twice at the next refresh.
    for (int j = 3; j >= 1; --j) {
      h.bits[j] = h.bits[j - 1];
      h.counts[j] = h.counts[j - 1];
    }
  }
}

// Only costs with more than 10 symbols replace slot 0; the others keep the duplicate left there by
// Refresh.
void RateModelApplyStats(RateModel* m, const CodingStats& s) {
  for (int k = 0; k < 8; ++k) {
    // Cost 2 is not kept in a history: its bits and symbols go to bias and colour_count for
    // RateModelFinishColour.
    if (k == 2) {
      if (s.symbols[2] > 10) {
        m->bias = int32_t(s.bits[2]);
        m->colour_count = int32_t(s.symbols[2]);
      }
      continue;
    }
    if (s.symbols[k] > 10) {
      m->hist[k].bits[0] = int32_t(s.bits[k]);
      m->hist[k].counts[0] = int32_t(s.symbols[k] + 1);
    }
  }
}

// With enough colour symbols, bias becomes the measured 256 * bits per symbol minus k2 plus
// excess. Otherwise it becomes k2 rounded down to a multiple of 256, minus k2, plus excess; for
// example, k2 700 and excess 30 give 512 - 700 + 30 = -158.
void RateModelFinishColour(RateModel* m) {
  int32_t k2 = m->k[2];
  if (m->colour_count > 10)
    m->bias = int32_t(int64_t(m->bias) * 256 / (m->colour_count + 1)) - k2 + m->excess;
  else
    m->bias = 256 * (k2 / 256) - k2 + m->excess;
  m->colour_count = 0;
}

void ColourEstimate(RateModel* m, const uint8_t* plane, const uint8_t* ref, uint32_t width,
                    uint32_t height) {
  uint32_t hist[256] = {};
  // A sample counts unless it repeats the one before it or (with ref) is within 1 of the
  // reference.
  const uint32_t counted = TallySamples(hist, plane, ref, width * height, 1, true);
  const RateHistory& h = m->hist[2];
  // Entropy bytes * 2048 / samples is bits * 256 per sample, the same scale as the history k. For
  // example, 500 bytes over 1000 samples gives 1024.
  int64_t a = counted ? HistogramEntropy(hist) * 2048 / counted : h.minimum;
  int32_t k2 = Clamp(a + m->bias, h.minimum, h.maximum);
  m->k[2] = k2;
  // excess equals the bias unless clamping moved k2.
  m->excess = int32_t(k2 - a);
  // These two values stand until RateModelApplyStats or RateModelFinishColour overwrites them.
  m->bias = k2 / 256;
  m->colour_count = 1;
}

void MeasureWindow(VellMakeRecord* e) {
  bool gray = e->video_flags & VIDEO_GRAYSCALE;
  bool alpha = e->video_flags & VIDEO_ALPHA;
  // ny luma samples per padded frame and nc per chroma plane; alpha uses ny.
  uint32_t ny = e->pad_w * e->pad_h, nc = e->chroma_w * e->chroma_h;
  e->complexity_sum = 0;
  int64_t targets = 0;
  for (uint32_t i = 0; i < e->buffered; ++i) {
    // A frame's complexity depends only on it and the frame before it (the previous slot, or
    // the last compressed frame once it is the oldest), so it is measured once.
    if (!e->slot_measured[i]) {
      bool key = e->slot_key[i];
      const uint8_t *py = nullptr, *pcr = nullptr, *pcb = nullptr, *pa = nullptr;
      // Key frames, and a first slot with no previous frame, are tallied without a reference.
      if (!key) {
        if (i > 0) {
          py = e->slot_y[i - 1], pcr = e->slot_cr[i - 1], pcb = e->slot_cb[i - 1], pa = e->slot_a[i - 1];
        } else if (e->have_prev) {
          py = e->prev_y, pcr = e->prev_cr, pcb = e->prev_cb, pa = e->prev_a;
        }
      }
      int64_t c = 0;
      uint32_t hist[256];
      std::memset(hist, 0, sizeof(hist));
      // Samples within 2 of the reference do not count, so unchanged areas add little.
      TallySamples(hist, e->slot_y[i], py, ny, 2, false);
      c += HistogramEntropy(hist);
      if (!gray) {
        std::memset(hist, 0, sizeof(hist));
        TallySamples(hist, e->slot_cr[i], pcr, nc, 2, false);
        c += HistogramEntropy(hist);
        std::memset(hist, 0, sizeof(hist));
        TallySamples(hist, e->slot_cb[i], pcb, nc, 2, false);
        c += HistogramEntropy(hist);
      }
      if (alpha) {
        std::memset(hist, 0, sizeof(hist));
        TallySamples(hist, e->slot_a[i], pa, ny, 2, false);
        c += HistogramEntropy(hist);
      }
      // Key frames weigh half as much again, for example 4000 becomes 6000.
      if (key) c = c * 3 / 2;
      e->complexity[i] = c;
      e->slot_measured[i] = 1;
    }
    e->complexity_sum += e->complexity[i];
    targets += e->slot_target[i];
  }
  // The pool is the carry from frames already written plus the targets of every buffered slot.
  e->pool = e->carry + targets;
}

uint32_t FrameTarget(VellMakeRecord* e, uint32_t i) {
  int64_t audio = 0;
  for (uint32_t t = 0; t < e->track_count; ++t) {
    const AudioTrack& tr = e->tracks[t];
    // This is the PCM due over frames i to the end of the window, capped by what is left. It is
    // turned into coded bytes by the ratio seen so far; 8820 PCM bytes at 10/45 gives 1960.
    uint64_t due = uint64_t(e->buffered - i) * tr.bytes_per_sec * e->fps_den / e->fps_num;
    uint64_t pcm = std::min<uint64_t>(tr.bytes_left, due);
    audio += int64_t(pcm * tr.coded_seen / (tr.pcm_seen ? tr.pcm_seen : 1));
  }
  int64_t available = e->pool - audio;
  int64_t target;
  if (available < 0)
    target = 0;
  else if (e->complexity_sum != 0)
    target = available * e->complexity[i] / e->complexity_sum;
  else
    target = available / e->buffered;
  // Every call ages the histories, and k[0] must be refreshed before units is computed below.
  for (int p = 0; p < 4; ++p) RateModelRefresh(&e->rate_model[p]);
  target = std::max<int64_t>(target, e->slot_target[i] / 10);
  // This counts pixels / 256 + pixels / 64 symbols; 320x240 gives 300 + 1200 = 1500.
  int64_t ny = e->pad_w * e->pad_h / 256 + e->pad_w * e->pad_h / 64;
  int64_t nc = e->chroma_w * e->chroma_h / 256 + e->chroma_w * e->chroma_h / 64;
  int64_t units = int64_t(e->rate_model[PLANE_Y].k[0]) * ny;
  if (!(e->video_flags & VIDEO_GRAYSCALE))
    units += int64_t(e->rate_model[PLANE_CR].k[0] + e->rate_model[PLANE_CB].k[0]) * nc;
  if (e->video_flags & VIDEO_ALPHA) units += int64_t(e->rate_model[PLANE_A].k[0]) * ny;
  // units / 2048 bytes is what k[0] prices that many symbols at, and the floor is twice that.
  target = std::max<int64_t>(target, 2 * units / 2048);
  // The cap comes last, so slot_max wins over both floors.
  target = std::min<int64_t>(target, e->slot_max[i]);
  return uint32_t(std::max<int64_t>(target, 0));
}

void FrameWritten(VellMakeRecord* e, uint32_t i, uint32_t size) {
  e->pool -= size;
  // Overshooting the target makes carry negative; a target of 5000 written in 5600 bytes gives
  // -600.
  e->carry += int64_t(e->slot_target[i]) - size;
  e->complexity_sum -= e->complexity[i];
}

void Allocate(BlockRecord* r, uint32_t n, uint32_t budget) {
  // Rates are 2048 per byte. At 0x100000 bytes the product would reach 2^31, so it is capped at
  // INT32_MAX.
  int64_t units = budget >= 0x100000u ? INT32_MAX : int64_t(budget) * 2048;
  struct Entry {
    double slope;
    uint64_t seq;
    uint32_t index;
    // In the max-heap, the larger slope is on top; for equal slopes, the earlier seq is on top.
    bool operator<(const Entry& o) const {
      if (slope != o.slope) return slope < o.slope;  // larger slope first
      return seq > o.seq;                            // then the earliest entered
    }
  };
  auto slope_of = [](const BlockRecord& b, int j) {
    int32_t step = b.rates[j + 1] - b.rates[j];
    double gain = double(b.distortions[j]) - double(b.distortions[j + 1]);
    // A step that costs no rate gets a huge slope with the gain's sign: it is taken first if it
    // lowers distortion, last if it raises it.
    return step > 0 ? gain / step : gain * 1e30;
  };
  // The first steps of all blocks are heaped at once; entries are ordered completely (by
  // slope, then by entry), so the order they leave in does not depend on how the heap was
  // built.
  std::vector<Entry> first;
  first.reserve(n);
  uint64_t seq = 0;
  for (uint32_t i = 0; i < n; ++i) {
    BlockRecord& b = r[i];
    b.chosen = 0;
    // Every block's first option is paid for, even when that drives units below zero and no
    // upgrades follow.
    units -= b.rates[0];
    if (b.count > 1) {
      b.alloc_step = b.rates[1] - b.rates[0];
      first.push_back({slope_of(b, 0), seq++, i});
    }
  }
  std::priority_queue<Entry> queue(std::less<Entry>(), std::move(first));
  // units is checked before each step is paid, so the last step taken may overshoot the budget.
  while (units > 0 && !queue.empty()) {
    Entry top = queue.top();
    queue.pop();
    BlockRecord& b = r[top.index];
    b.chosen++;
    units -= b.alloc_step;
    if (b.chosen + 1 < b.count) {
      b.alloc_step = b.rates[b.chosen + 1] - b.rates[b.chosen];
      // A fresh seq ranks this block's next step behind equal-slope entries already waiting.
      queue.push({slope_of(b, b.chosen), seq++, top.index});
    }
  }
  // Each record gets the fields of its chosen option.
  for (uint32_t i = 0; i < n; ++i) {
    BlockRecord& b = r[i];
    int j = b.chosen;
    b.final_type = b.types[j];
    b.final_param = b.params[j];
    b.final_rate = b.rates[j];
    b.final_distortion = b.distortions[j];
  }
}

}  // namespace vell
