// The frame processing pipeline (see pipeline.h).
#include "mediautil/processing/pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kepmem.h"

namespace vell {

// Any mode other than 0 or 1 turns the pre-dither off. flags & 7 tests palette mode bits 0-2.
bool PreditherWanted(uint32_t flags, int32_t mode, int32_t source_bits, uint32_t frame_count) {
  if (mode == 1) return true;
  return mode == 0 && (flags & 7) != 0 && source_bits > 8 && frame_count >= 10;
}

namespace {

// The pre-shrink of one axis: p (1/256 %) is dropped when the axis already changes by at
// least that much; otherwise the intermediate size.
int32_t Intermediate(int32_t source, int32_t scaled, uint32_t p) {
  // p is in 1/256 per cent, so 25600 is the whole axis. Example: source 640 scaled to 600 with p =
  // 2560 (10 %) gives a change of 40 * 25600 / 640 = 1600, below p, so the axis first shrinks to
  // 640 * 23040 / 25600 = 576. Scaled to 480, the change of 6400 exceeds p and no pre-shrink is
  // made. The result is at least 1.
  if (!p) return source;
  const uint64_t change = uint64_t(std::abs(int64_t(scaled) - source)) * 25600 / uint64_t(source);
  if (change >= p) return source;
  const int64_t size = int64_t(source) * (25600 - int64_t(p)) / 25600;
  return int32_t(std::max<int64_t>(size, 1));
}

}  // namespace

ResamplePlan PlanResampling(int32_t sw, int32_t sh, const StageSettings& s) {
  ResamplePlan plan{};
  uint32_t ph = s.soften & 0xFFFF, pv = s.soften >> 16;
  // Blending without field selection forces a vertical pre-shrink of at least 12800, which is 50
  // %.
  if ((s.flags & kStageBlend) && !(s.flags & (kStageFirstField | kStageSecondField))) pv = std::max(pv, 12800u);
  const int32_t iw = Intermediate(sw, s.scaled_width, ph), ih = Intermediate(sh, s.scaled_height, pv);
  // Step one exists only when softening changed an axis. Step two exists only when the scaled size
  // differs from that result, so an unchanged size gives zero steps.
  if (iw != sw || ih != sh) {
    plan.width[plan.steps] = iw;
    plan.height[plan.steps] = ih;
    ++plan.steps;
  }
  if (s.scaled_width != iw || s.scaled_height != ih) {
    plan.width[plan.steps] = s.scaled_width;
    plan.height[plan.steps] = s.scaled_height;
    ++plan.steps;
  }
  return plan;
}

namespace {

bool EnsureWork(FrameStages* st, size_t pixels) {
  // The work frames only grow; a smaller frame reuses them.
  if (pixels <= st->work_pixels) return true;
  // Keeps pixels * 4 within the 32-bit byte count passed to kepmalloc.
  if (pixels > 0x3FFFFFF0 / 4) return false;
  // Both frames are freed and allocated anew; their old contents are not kept.
  for (uint32_t*& w : st->work) {
    kepfree(w);
    w = static_cast<uint32_t*>(kepmalloc(uint32_t(pixels * 4)));
  }
  // On failure both frames are released and work_pixels is reset to 0. The next call then tries
  // again instead of using a half-allocated pair.
  if (!st->work[0] || !st->work[1]) {
    for (uint32_t*& w : st->work) kepfree(w), w = nullptr;
    st->work_pixels = 0;
    return false;
  }
  st->work_pixels = pixels;
  return true;
}

FrameSource AsSource(const Frame32& f) {
  // Views a work frame as a 32-bit source; its pitch turns from pixels into bytes.
  return FrameSource{reinterpret_cast<const uint8_t*>(f.pixels), intptr_t(f.pitch) * 4, f.width, f.height, 32, nullptr};
}

}  // namespace

bool RunFrameStages(FrameStages* st, const FrameSource& src, const StageSettings& s, Frame32* result) {
  const ResamplePlan plan = PlanResampling(src.width, src.height, s);
  // The box bit wins over the triangle bit; with neither bit set, the Mitchell filter is used.
  const int32_t filter = s.flags & kStageBox ? kResampleBox : s.flags & kStageTriangle ? kResampleTriangle
                                                                                      : kResampleMitchell;
  const bool deinterlace = (s.flags & (kStageFirstField | kStageSecondField)) != 0;
  const int32_t out_h = plan.steps ? plan.height[plan.steps - 1] : src.height;
  // These conditions must match the stages run below. When none holds, the work frames are
  // untouched and the caller uses the source as it is.
  const bool any = plan.steps || (deinterlace && out_h >= 2) || GammaChanges(s.gamma) || s.black > 0 ||
                   s.levels > 0 || s.brightness != 100 || s.median || s.predither;
  if (!any) return false;

  size_t pixels = size_t(src.width) * size_t(src.height);
  // Each work frame must hold the largest frame any step produces, because frames are packed with
  // pitch equal to width.
  for (int i = 0; i < plan.steps; ++i) pixels = std::max(pixels, size_t(plan.width[i]) * size_t(plan.height[i]));
  if (!EnsureWork(st, pixels)) {
    st->failed = 1;
    return false;
  }
  // next is the work frame the next stage writes. Flipping it after each stage means a stage never
  // reads the frame it is writing.
  int next = 0;
  bool have = false;
  Frame32 cur{};
  auto target = [&](int32_t w, int32_t h) { return Frame32{st->work[next], w, h, w}; };

  for (int i = 0; i < plan.steps; ++i) {
    const int32_t sw = have ? cur.width : src.width, sh = have ? cur.height : src.height;
    // Step i keeps its own resampler slot across calls. A two-step plan therefore keeps both, and
    // neither is rebuilt while the sizes and filter stay the same.
    Resampler*& r = st->resampler[i];
    if (!ResamplerMatches(r, filter, sw, sh, plan.width[i], plan.height[i])) {
      ResamplerFree(r);
      r = ResamplerCreate(filter, sw, sh, plan.width[i], plan.height[i]);
      if (!r) {
        st->failed = 1;
        return false;
      }
    }
    const Frame32 out = target(plan.width[i], plan.height[i]);
    // Only the first step reads the source at its own depth; a second step reads the first step's
    // 32-bit work frame.
    ResamplerApply(r, have ? AsSource(cur) : src, out);
    cur = out;
    have = true;
    next ^= 1;
  }
  // The other stages work on 32-bit frames: without resampling the source is read in first.
  auto input = [&]() {
    if (!have) {
      const Frame32 out = target(src.width, src.height);
      for (int32_t y = 0; y < src.height; ++y) ReadRow32(src, y, src.width, out.Row(y));
      cur = out;
      have = true;
      next ^= 1;
    }
    return cur;
  };
  // Each stage reads the current frame and writes the other work frame, which then becomes
  // current.
  auto step = [&](auto&& stage) {
    const Frame32 in = input();
    const Frame32 out = target(in.width, in.height);
    stage(in, out);
    cur = out;
    next ^= 1;
  };
  // A one-row frame is not deinterlaced.
  if (deinterlace && out_h >= 2)
    step([&](const Frame32& in, const Frame32& out) {
      Deinterlace(in, out, s.flags & kStageFirstField ? 0 : 1, (s.flags & kStageBlend) != 0);
    });
  if (GammaChanges(s.gamma)) step([&](const Frame32& in, const Frame32& out) { ApplyGamma(in, out, s.gamma); });
  if (s.black > 0) step([&](const Frame32& in, const Frame32& out) { ApplyBlack(in, out, s.black); });
  if (s.levels > 0) step([&](const Frame32& in, const Frame32& out) { ApplyLevels(in, out, s.levels); });
  if (s.brightness != 100)
    step([&](const Frame32& in, const Frame32& out) { ApplyBrightness(in, out, s.brightness); });
  if (s.median) step([&](const Frame32& in, const Frame32& out) { ApplyMedian(in, out); });
  if (s.predither) step([&](const Frame32& in, const Frame32& out) { ApplyPredither(in, out); });
  input();  // resampling alone already left a frame; this only matters when nothing ran
  *result = cur;
  return true;
}

void FrameStagesFree(FrameStages* st) {
  // Pointers are cleared and work_pixels is zeroed, so the structure can be used again as if
  // zero-initialised.
  for (Resampler*& r : st->resampler) ResamplerFree(r), r = nullptr;
  for (uint32_t*& w : st->work) kepfree(w), w = nullptr;
  st->work_pixels = 0;
}

}  // namespace vell
