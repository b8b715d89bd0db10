// Video decode speed on synthetic frames with a realistic mix of block types, against a
// plain copy of the same planes. Reports frames per second and decode time / copy time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder/idct.h"
#include "decoder/video.h"
#include "foundation/container.h"
#include "tests/bitwriter.h"

namespace {

using namespace vell;
using vtest::PlaneWriter;

// One plane of a delta frame: per block, by weight: skip 25, motion 20, inter 15,
// intra 12, fill 8, residue 6, pattern 5, scaled fill/intra 5 (areas), run 2, raw 2.
std::vector<uint8_t> SyntheticPlane(uint32_t width, uint32_t height, uint32_t seed) {
  // The fixed seed makes every run build the same plane; Stream uses seeds 1 to 3 for the three
  // planes.
  std::mt19937 rng(seed);
  // The plane is handled in 8 x 8 blocks: 640 x 480 gives 80 columns and 60 rows.
  const uint32_t cols = width / 8, rows = height / 8;
  PlaneWriter w(width, rows);
  std::vector<int> scaled_col(cols, 0);  // 1 where the row above started a scaled area
  for (uint32_t r = 0; r < rows; ++r) {
    w.Row(r);
    for (uint32_t c = 0; c < cols;) {
      // On odd rows, a column marked by the row above holds the lower half of a scaled area,
      // written as one step covering two columns.
      if (r & 1) {
        if (scaled_col[c]) {
          w.ScaledLower();
          c += 2;
          continue;
        }
      }
      // Integer in [lo, hi]; small(-6, 6) takes 13 values.
      auto small = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
      // Motion offset in [-6, 6], clamped so the 8-pixel block at pos + d stays inside [0, limit).
      // At pos 632 with limit 640, d = 5 becomes 0; at pos 0, d = -4 becomes 0.
      auto mv = [&](int pos, int limit) {
        int d = small(-6, 6);
        if (pos + d < 0) d = -pos;
        if (pos + d + 8 > limit) d = limit - 8 - pos;
        return d;
      };
      const int x = int(c * 8), y = int(r * 8);
      const uint32_t pick = rng() % 100;
      // A scaled area needs an even row with a row below it and a column to its right. Picks 0 to
      // 2 make a scaled fill and picks 3 to 4 a scaled intra block, both two columns wide.
      if (!(r & 1) && r + 1 < rows && c + 1 < cols && pick < 5) {
        scaled_col[c] = 1;
        // Only the left column carries the mark, so the odd row emits one lower half per area;
        // clearing c + 1 drops a stale mark left by an earlier even row.
        scaled_col[c + 1] = 0;
        if (pick < 3) {
          w.ScaledFill(small(0, 255));
        } else {
          int16_t coefs[64] = {};
          coefs[0] = int16_t(small(200, 1800));
          for (int i = 0; i < 4; ++i) coefs[rng() % 16] = int16_t(small(-20, 20));
          w.Intra(coefs[0], coefs, small(0, 8), true);
        }
        c += 2;
        continue;
      }
      // Even rows clear the marks of single blocks, so the next odd row does not read an old area.
      if (!(r & 1)) scaled_col[c] = 0;
      // Picks 0 to 4 reach here when no scaled area could start, so skip takes 25 to 30 of 100.
      // The remaining ranges give motion 20, inter 15, intra 12, fill 8, residue 6, pattern 5, run
      // 2 and raw 2.
      if (pick < 30) {
        w.Skip();
      } else if (pick < 50) {
        w.Motion(mv(x, int(width)), mv(y, int(height)));
      } else if (pick < 65) {
        int16_t coefs[64] = {};
        coefs[0] = int16_t(small(-100, 100));
        // Positions come from rng() % 24, so they may repeat or land on index 0, overwriting the
        // DC value set above.
        for (int i = 0; i < 5; ++i) coefs[rng() % 24] = int16_t(small(-12, 12));
        w.Inter(mv(x, int(width)), mv(y, int(height)), coefs[0], coefs, small(0, 10));
      } else if (pick < 77) {
        int16_t coefs[64] = {};
        coefs[0] = int16_t(small(200, 1800));
        for (int i = 0; i < 8; ++i) coefs[rng() % 32] = int16_t(small(-30, 30));
        w.Intra(coefs[0], coefs, small(0, 8));
      } else if (pick < 85) {
        w.Fill(small(0, 255));
      } else if (pick < 91) {
        vtest::BitWriter& b = w.Residue(mv(x, int(width)), mv(y, int(height)));
        b.Put(0, 7), b.Put(2, 3);
        b.Bit(0), b.Bit(0), b.Bit(0), b.Bit(1), b.Bit(0), b.Bit(rng() & 1);
      } else if (pick < 96) {
        uint8_t rows8[8];
        for (auto& v : rows8) v = uint8_t(rng());
        w.Pattern(small(0, 255), small(0, 255), rows8);
      } else if (pick < 98) {
        w.RunBlock(small(0, 15), {{true, 16, {small(0, 255)}},
                                  {true, 16, {small(0, 255)}},
                                  {true, 16, {small(0, 255)}},
                                  {true, 16, {small(0, 255)}}});
      } else {
        uint8_t raw[64];
        for (auto& v : raw) v = uint8_t(rng());
        w.RawBlock(raw);
      }
      // Every single-block kind covers one column.
      ++c;
    }
  }
  return w.Bytes();
}

// Holds one packet of three synthetic planes and two plane sets that Decode uses alternately as
// destination and reference. It also holds the changed map and the bundle buffers, all sized from
// the geometry of the coded size.
struct Stream {
  PlaneGeometry g;
  uint32_t width, height;
  std::vector<uint8_t> packet;
  std::vector<uint8_t> sets[2], map;
  std::vector<std::vector<uint8_t>> bundles;

  Stream(uint32_t w, uint32_t h) : width(w), height(h) {
    g = ComputeGeometry(w, h);
    const auto luma = SyntheticPlane(g.luma_width8, g.luma_height8, 1);
    const auto c1 = SyntheticPlane(g.chroma_width, g.chroma_height, 2);
    const auto c2 = SyntheticPlane(g.chroma_width, g.chroma_height, 3);
    // The packet starts with a 32-bit little-endian word holding 4 plus the luma size, which is
    // the offset of the first chroma plane.
    packet.resize(4);
    WriteLE32(packet.data(), uint32_t(4 + luma.size()));
    packet.insert(packet.end(), luma.begin(), luma.end());
    packet.insert(packet.end(), c1.begin(), c1.end());
    packet.insert(packet.end(), c2.begin(), c2.end());
    // One set is a luma plane plus two quarter-size chroma planes; a 704 pitch with 544 rows would
    // give 574464 bytes.
    const size_t set = size_t(g.luma_pitch) * g.luma_rows * 3 / 2;
    std::mt19937 rng(4);
    // Random contents give the first decode a reference that is not blank.
    for (auto& s : sets) {
      s.resize(set);
      for (auto& b : s) b = uint8_t(rng());
    }
    map.resize(size_t(g.mb_cols) * g.mb_rows + 17);
    bundles.resize(kBundleCount);
    for (int i = 0; i < kBundleCount; ++i) bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
  }

  // Writes into set dst while predicting from the other set. The result is the decoder's status,
  // which BM_DecodeFrame treats as clean only when it is 0.
  uint32_t Decode(int dst) {
    VideoFrameContext ctx{};
    ctx.packet = packet.data();
    ctx.packet_size = packet.size();
    ctx.coded_width = width;
    ctx.coded_height = height;
    ctx.luma_pitch = g.luma_pitch;
    ctx.luma_rows = g.luma_rows;
    ctx.dest_planes = sets[dst].data();
    ctx.ref_planes = sets[dst ^ 1].data();
    ctx.changed_map = map.data();
    for (int i = 0; i < kBundleCount; ++i) ctx.bundle_buffers[i] = bundles[i].data();
    return DecodeFrameVideo(ctx);
  }
};

// Processor time of this thread, so that other load on the machine does not count.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Average processor seconds per copy of one whole set, alternating direction like the decode;
// ClobberMemory keeps the compiler from dropping the copies.
double CopySeconds(Stream& s, int reps) {
  const double t0 = ThreadSeconds();
  for (int i = 0; i < reps; ++i) {
    std::memcpy(s.sets[i & 1].data(), s.sets[(i & 1) ^ 1].data(), s.sets[0].size());
    benchmark::ClobberMemory();
  }
  return (ThreadSeconds() - t0) / reps;
}

void BM_DecodeFrame(benchmark::State& state) {
  // The stream is built before the level is set and outside the timing loop, so neither is
  // measured.
  Stream s(uint32_t(state.range(0)), uint32_t(state.range(1)));
  // SetVideoSimdLevel returns the level in effect; anything other than the requested level skips
  // the run.
  const int level = SetVideoSimdLevel(int(state.range(2)));
  if (level != state.range(2)) {
    state.SkipWithError("vector level not available");
    return;
  }
  // One untimed decode checks that the stream decodes before timing starts.
  if (s.Decode(0) != 0) {
    state.SkipWithError("synthetic stream did not decode cleanly");
    return;
  }
  int frame = 0;
  const double t0 = ThreadSeconds();
  for (auto _ : state) {
    // Alternating frame & 1 makes each frame's output the next frame's reference.
    benchmark::DoNotOptimize(s.Decode(frame & 1));
    ++frame;
  }
  // Seconds per frame of this thread's processor time, kept alongside the framework's own timing;
  // 4 ms gives an fps of 250.
  const double decode = (ThreadSeconds() - t0) / frame;
  // The copy baseline runs after the loop with 200 copies, so decode_over_copy says how many
  // plane-set copies one decode costs.
  const double copy = CopySeconds(s, 200);
  state.counters["fps"] = 1.0 / decode;
  state.counters["decode_over_copy"] = decode / copy;
  state.counters["packet_bytes"] = double(s.packet.size());
  SetVideoSimdLevel(99);
}

// Baseline of the copy alone, timed by the framework; fps is copies per second.
void BM_CopyPlanes(benchmark::State& state) {
  Stream s(uint32_t(state.range(0)), uint32_t(state.range(1)));
  int i = 0;
  for (auto _ : state) {
    std::memcpy(s.sets[i & 1].data(), s.sets[(i & 1) ^ 1].data(), s.sets[0].size());
    benchmark::ClobberMemory();
    ++i;
  }
  state.counters["fps"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
}

// Arguments: width, height, vector level (0 portable, 1 SSE2, 2 AVX2).
BENCHMARK(BM_DecodeFrame)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({640, 480, 2})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPlanes)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
// fps and decode_over_copy are measured in this thread's processor time.

}  // namespace

BENCHMARK_MAIN();
