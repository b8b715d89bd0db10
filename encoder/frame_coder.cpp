// Frame coding: analyse every plane, spend the frame's bytes over all blocks at once, then
// write each plane and its reconstruction.
#include <cstring>
#include <new>

#include "encoder/plane_encoder.h"
#include "foundation/container.h"
#include "kepmem.h"

namespace vell {

namespace {

struct PlaneJob {
  int index;  // PLANE_Y, PLANE_CR, PLANE_CB, PLANE_A
  const char* analyse_text;
  const char* encode_text;
  PlaneView view;
  uint8_t* recon;
  BlockRecord* recs;
  uint32_t blocks;
};

FrameObserver g_observer = nullptr;
void* g_observer_ctx = nullptr;

}  // namespace

void SetFrameObserver(FrameObserver fn, void* ctx) {
  g_observer = fn;
  g_observer_ctx = ctx;
}

bool CodeFrame(VellMakeRecord* e, uint32_t slot, uint32_t target, uint32_t sizes[4]) {
  bool key = e->slot_key[slot];
  uint32_t cur = e->recon_sel, next = cur ^ 1;
  PlaneJob jobs[4];
  int n = 0;
  jobs[n++] = {PLANE_Y, "Compressing Y plane", "Encoding Y plane",
               {e->slot_y[slot], e->recon_y[cur], e->pad_w, e->pad_h}, e->recon_y[next], nullptr, 0};
  if (!(e->video_flags & VIDEO_GRAYSCALE)) {
    jobs[n++] = {PLANE_CR, "Compressing Cr plane", "Encoding Cr plane",
                 {e->slot_cr[slot], e->recon_cr[cur], e->chroma_w, e->chroma_h}, e->recon_cr[next], nullptr, 0};
    jobs[n++] = {PLANE_CB, "Compressing Cb plane", "Encoding Cb plane",
                 {e->slot_cb[slot], e->recon_cb[cur], e->chroma_w, e->chroma_h}, e->recon_cb[next], nullptr, 0};
  }
  if (e->video_flags & VIDEO_ALPHA)
    jobs[n++] = {PLANE_A, "Compressing alpha plane", "Encoding alpha plane",
                 {e->slot_a[slot], e->recon_a[cur], e->pad_w, e->pad_h}, e->recon_a[next], nullptr, 0};

  uint64_t total = 0;
  for (int j = 0; j < n; ++j) {
    jobs[j].blocks = (jobs[j].view.width / 8) * (jobs[j].view.height / 8);
    total += jobs[j].blocks;
  }
  uint64_t bytes = total * sizeof(BlockRecord);
  if (bytes >= 0xFFFFFFFFu) return false;
  BlockRecord* recs = static_cast<BlockRecord*>(kepmalloc(uint32_t(bytes)));
  if (!recs) return false;
  std::memset(recs, 0, size_t(bytes));
  BlockRecord* p = recs;
  for (int j = 0; j < n; ++j) jobs[j].recs = p, p += jobs[j].blocks;

  bool ok = true;
  try {
    for (int j = 0; j < n; ++j) {
      const PlaneView& v = jobs[j].view;
      ColourEstimate(&e->rate_model[jobs[j].index], v.src, key ? nullptr : v.ref, v.width, v.height);
    }
    for (int j = 0; j < n; ++j) {
      ReportProgress(e, jobs[j].analyse_text);
      AnalysePlane(jobs[j].view, key, e->rate_model[jobs[j].index], jobs[j].recs);
    }
    ReportProgress(e, "Allocating bandwidth");
    Allocate(recs, uint32_t(total), target);
    for (int j = 0; j < 4; ++j) sizes[j] = 0;
    for (int j = 0; j < n && ok; ++j) {
      ReportProgress(e, jobs[j].encode_text);
      CodingStats stats;
      int idx = jobs[j].index;
      uint32_t size = CodePlane(jobs[j].view, jobs[j].recs, jobs[j].recon, e->plane_out[idx],
                                e->plane_cap[idx], &stats);
      if (!size) {
        ok = false;
        break;
      }
      sizes[idx] = size;
      RateModelApplyStats(&e->rate_model[idx], stats);
    }
    for (int j = 0; j < n; ++j) RateModelFinishColour(&e->rate_model[jobs[j].index]);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  kepfree(recs);
  if (ok) {
    e->recon_sel = next;
    if (g_observer) g_observer(g_observer_ctx, e, slot);
  }
  return ok;
}

}  // namespace vell
