// Frame coding: analyse every plane, spend the frame's bytes over all blocks at once, then
// write each plane and its reconstruction.
#include <algorithm>
#include <cstring>
#include <new>

#include "encoder/plane_encoder.h"
#include "foundation/container.h"
#include "kepmem.h"

namespace vell {

namespace {

// One plane's share of the frame: its view of source and reference, the buffer that receives its
// reconstruction, and its slices of the shared record block (8x8 block records, then records for
// the complete 16x16 areas only, width / 16 by height / 16).
struct PlaneJob {
  int index;  // PLANE_Y, PLANE_CR, PLANE_CB, PLANE_A
  const char* analyse_text;
  const char* encode_text;
  PlaneView view;
  uint8_t* recon;
  BlockRecord* recs;
  uint32_t blocks;
  BlockRecord* areas;
  uint32_t area_cols, area_rows;
};

// Second level: every complete 16x16 area either keeps its four 8x8 decisions or becomes
// one scaled block, decided by a second allocation over the areas.
uint32_t MergeAreas(PlaneJob* jobs, int n, BlockRecord* areas, uint32_t area_count, uint32_t target) {
  // The final rates of 8x8 blocks outside every complete area. For example, width 40 gives cols 5
  // and area_cols 2, so column 4 (4 / 2 = 2) is summed here and kept out of the area allocation.
  uint64_t leftover = 0;
  for (int j = 0; j < n; ++j) {
    PlaneJob& pj = jobs[j];
    uint32_t cols = pj.view.width / 8, rows = pj.view.height / 8;
    for (uint32_t by = 0; by < rows; ++by)
      for (uint32_t bx = 0; bx < cols; ++bx)
        if (bx / 2 >= pj.area_cols || by / 2 >= pj.area_rows) leftover += uint64_t(pj.recs[by * cols + bx].final_rate);
    for (uint32_t ay = 0; ay < pj.area_rows; ++ay)
      for (uint32_t ax = 0; ax < pj.area_cols; ++ax) {
        BlockRecord& a = pj.areas[ay * pj.area_cols + ax];
        const BlockRecord* b[4] = {&pj.recs[(2 * ay) * cols + 2 * ax], &pj.recs[(2 * ay) * cols + 2 * ax + 1],
                                   &pj.recs[(2 * ay + 1) * cols + 2 * ax], &pj.recs[(2 * ay + 1) * cols + 2 * ax + 1]};
        int64_t rate = 0;
        uint64_t dist = 0;
        for (auto* r : b) rate += r->final_rate, dist += r->final_distortion;
        // The keep choice is appended after whatever points the area's record already holds, with
        // the four blocks' summed rate and distortion clamped to the record's 32-bit fields,
        // before HullRecord is called on the record.
        int i = a.count;
        a.types[i] = BLOCK_KEEP, a.params[i] = 0;
        a.rates[i] = int32_t(std::min<int64_t>(rate, INT32_MAX));
        a.distortions[i] = uint32_t(std::min<uint64_t>(dist, UINT32_MAX));
        a.count = uint8_t(i + 1);
        HullRecord(&a);
      }
  }
  // The leftover blocks' rate is turned into bytes by dividing by 2048 and taken off the target;
  // when it exceeds the target the area budget is 0.
  uint64_t leftover_bytes = leftover / 2048;
  uint32_t budget = leftover_bytes > target ? 0 : uint32_t(target - leftover_bytes);
  Allocate(areas, area_count, budget);
  uint32_t scaled = 0;
  for (int j = 0; j < n; ++j) {
    PlaneJob& pj = jobs[j];
    uint32_t cols = pj.view.width / 8;
    for (uint32_t ay = 0; ay < pj.area_rows; ++ay)
      for (uint32_t ax = 0; ax < pj.area_cols; ++ax) {
        const BlockRecord& a = pj.areas[ay * pj.area_cols + ax];
        // A scaled area overrides the first allocation's choice for its four blocks.
        if (a.final_type == BLOCK_KEEP) continue;
        ++scaled;
        BlockRecord& tl = pj.recs[(2 * ay) * cols + 2 * ax];
        BlockRecord& tr = pj.recs[(2 * ay) * cols + 2 * ax + 1];
        BlockRecord& bl = pj.recs[(2 * ay + 1) * cols + 2 * ax];
        BlockRecord& br = pj.recs[(2 * ay + 1) * cols + 2 * ax + 1];
        // Only the top-left block takes the area's parameter, rate and distortion; the other three
        // take just a type, and the bottom-left's rate is set to 0.
        tl.final_type = BLOCK_SCALED, tl.final_param = a.final_param;
        tl.final_rate = a.final_rate, tl.final_distortion = a.final_distortion;
        tr.final_type = a.final_type;
        bl.final_type = BLOCK_SCALED, bl.final_rate = 0;
        br.final_type = BLOCK_SCALED;
      }
  }
  return scaled;
}

// Called after every frame that codes successfully, with the record and the slot.
FrameObserver g_observer = nullptr;
void* g_observer_ctx = nullptr;

}  // namespace

void SetFrameObserver(FrameObserver fn, void* ctx) {
  g_observer = fn;
  g_observer_ctx = ctx;
}

bool CodeFrame(VellMakeRecord* e, uint32_t slot, uint32_t target, uint32_t sizes[4]) {
  bool key = e->slot_key[slot];
  // The reconstructions are double-buffered: buffer cur is the reference, and next receives this
  // frame's reconstruction.
  uint32_t cur = e->recon_sel, next = cur ^ 1;
  PlaneJob jobs[4];
  int n = 0;
  // Luma and alpha use the padded size, chroma its own size; Cr and Cb are always added together,
  // so Cb directly follows Cr.
  jobs[n++] = {PLANE_Y, "Compressing Y plane", "Encoding Y plane",
               {e->slot_y[slot], e->recon_y[cur], e->pad_w, e->pad_h}, e->recon_y[next], nullptr, 0, nullptr, 0, 0};
  if (!(e->video_flags & VIDEO_GRAYSCALE)) {
    jobs[n++] = {PLANE_CR, "Compressing Cr plane", "Encoding Cr plane",
                 {e->slot_cr[slot], e->recon_cr[cur], e->chroma_w, e->chroma_h}, e->recon_cr[next], nullptr, 0, nullptr, 0, 0};
    jobs[n++] = {PLANE_CB, "Compressing Cb plane", "Encoding Cb plane",
                 {e->slot_cb[slot], e->recon_cb[cur], e->chroma_w, e->chroma_h}, e->recon_cb[next], nullptr, 0, nullptr, 0, 0};
  }
  if (e->video_flags & VIDEO_ALPHA)
    jobs[n++] = {PLANE_A, "Compressing alpha plane", "Encoding alpha plane",
                 {e->slot_a[slot], e->recon_a[cur], e->pad_w, e->pad_h}, e->recon_a[next], nullptr, 0, nullptr, 0, 0};

  for (int j = 0; j < n; ++j) {
    jobs[j].view.speed = e->speed;
    // Squared error is used when tuning for PSNR.
    jobs[j].view.squared = e->tune == VELLMAKE_TUNE_PSNR;
    jobs[j].view.prior = e->motion_prior[jobs[j].index];
  }
  uint64_t total = 0, area_total = 0;
  for (int j = 0; j < n; ++j) {
    // Only whole 8x8 blocks and whole 16x16 areas get records.
    jobs[j].blocks = (jobs[j].view.width / 8) * (jobs[j].view.height / 8);
    jobs[j].area_cols = jobs[j].view.width / 16;
    jobs[j].area_rows = jobs[j].view.height / 16;
    total += jobs[j].blocks;
    area_total += jobs[j].area_cols * jobs[j].area_rows;
  }
  uint64_t bytes = (total + area_total) * sizeof(BlockRecord);
  // kepmalloc takes a 32-bit size, so the block must stay below 4 GB.
  if (bytes >= 0xFFFFFFFFu) return false;
  // The record buffer only grows and is kept across frames; a failed allocation leaves the size at
  // 0, so the next frame tries again.
  if (e->block_recs_bytes < bytes) {
    kepfree(e->block_recs);
    e->block_recs = kepmalloc(uint32_t(bytes));
    e->block_recs_bytes = e->block_recs ? uint32_t(bytes) : 0;
  }
  BlockRecord* recs = static_cast<BlockRecord*>(e->block_recs);
  if (!recs) return false;
  // Every record is filled by its analysis; only the vectors (which key frames do not
  // search) and the point counts start at 0.
  for (uint64_t i = 0; i < total + area_total; ++i) recs[i].motion_x = recs[i].motion_y = 0, recs[i].count = 0;
  // All planes' block records lie together, so one Allocate call spans every block of the frame;
  // the area records follow as a second run.
  BlockRecord* p = recs;
  for (int j = 0; j < n; ++j) jobs[j].recs = p, p += jobs[j].blocks;
  BlockRecord* areas = p;
  for (int j = 0; j < n; ++j) jobs[j].areas = p, p += jobs[j].area_cols * jobs[j].area_rows;

  bool ok = true;
  try {
    for (int j = 0; j < n; ++j) {
      const PlaneView& v = jobs[j].view;
      // Key frames are estimated without a reference.
      ColourEstimate(&e->rate_model[jobs[j].index], v.src, key ? nullptr : v.ref, v.width, v.height);
    }
    for (int j = 0; j < n; ++j) {
      ReportProgress(e, jobs[j].analyse_text);
      AnalysePlane(jobs[j].view, key, e->rate_model[jobs[j].index], jobs[j].recs);
      // The vectors predict the next frame's at the levels that do not search in full.
      int8_t* prior = e->motion_prior[jobs[j].index];
      // Two signed bytes per block, x then y; key frames store zeros.
      for (uint32_t b = 0; b < jobs[j].blocks; ++b)
        prior[2 * b] = key ? 0 : jobs[j].recs[b].motion_x, prior[2 * b + 1] = key ? 0 : jobs[j].recs[b].motion_y;
    }
    for (int j = 0; j < n; ++j) {
      int idx = jobs[j].index;
      if (idx == PLANE_CB) continue;  // reported together with Cr
      ReportProgress(e, idx == PLANE_Y ? "Compressing Y high-plane"
                        : idx == PLANE_CR ? "Compressing Cr high-plane"
                                          : "Compressing alpha high-plane");
      AnalyseHighPlane(jobs[j].view, key, e->rate_model[idx], jobs[j].areas);
      // Cb is analysed under Cr's progress message, using the job that follows Cr.
      if (idx == PLANE_CR) AnalyseHighPlane(jobs[j + 1].view, key, e->rate_model[PLANE_CB], jobs[j + 1].areas);
    }
    ReportProgress(e, "Allocating bandwidth");
    // The first allocation gets the whole target over all 8x8 blocks; MergeAreas then works from
    // its results.
    Allocate(recs, uint32_t(total), target);
    ReportProgress(e, "Merging multi-resolution planes");
    e->scaled_areas = MergeAreas(jobs, n, areas, uint32_t(area_total), target);
    // Planes that are absent report size 0.
    for (int j = 0; j < 4; ++j) sizes[j] = 0;
    for (int j = 0; j < n && ok; ++j) {
      ReportProgress(e, jobs[j].encode_text);
      CodingStats stats;
      int idx = jobs[j].index;
      uint32_t size = CodePlane(jobs[j].view, jobs[j].recs, jobs[j].recon, e->plane_out[idx],
                                e->plane_cap[idx], &stats);
      // A size of 0 stops the frame, and the reference buffer is left unswitched.
      if (!size) {
        ok = false;
        break;
      }
      sizes[idx] = size;
      RateModelApplyStats(&e->rate_model[idx], stats);
    }
    // This runs for every plane, even after a plane has failed.
    for (int j = 0; j < n; ++j) RateModelFinishColour(&e->rate_model[jobs[j].index]);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ok) {
    // The reference switches only after every plane has been written.
    e->recon_sel = next;
    if (g_observer) g_observer(g_observer_ctx, e, slot);
  }
  return ok;
}

}  // namespace vell
