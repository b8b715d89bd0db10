// Changed-area rectangles: at most eight rectangles covering every macroblock the changed
// map marks, found by trimming the whole map to its bounding box and splitting the
// rectangle whose split saves the most unchanged area, until nothing more is saved.
#include <algorithm>

#include "decoder/playback.h"

namespace vell {
namespace {

constexpr int kMaxRects = 8;

// A rectangle in macroblocks: columns [x0, x1), rows [y0, y1); empty when x0 >= x1.
struct Box {
  int x0, y0, x1, y1;
  int64_t Area() const { return x1 > x0 && y1 > y0 ? int64_t(x1 - x0) * (y1 - y0) : 0; }
};

struct Map {
  const uint8_t* cells;
  int stride;
  bool Marked(int x, int y) const { return cells[int64_t(y) * stride + x] != 0; }
  bool RowMarked(int y, int x0, int x1) const {
    for (int x = x0; x < x1; ++x)
      if (Marked(x, y)) return true;
    return false;
  }
  bool ColumnMarked(int x, int y0, int y1) const {
    for (int y = y0; y < y1; ++y)
      if (Marked(x, y)) return true;
    return false;
  }
};

// Shrinks a box to the bounding box of the marked macroblocks inside it.
Box Trim(const Map& m, Box b) {
  while (b.y0 < b.y1 && !m.RowMarked(b.y0, b.x0, b.x1)) ++b.y0;
  if (b.y0 == b.y1) return Box{0, 0, 0, 0};
  while (!m.RowMarked(b.y1 - 1, b.x0, b.x1)) --b.y1;
  while (!m.ColumnMarked(b.x0, b.y0, b.y1)) ++b.x0;
  while (!m.ColumnMarked(b.x1 - 1, b.y0, b.y1)) --b.x1;
  return b;
}

struct Candidate {
  Box box;
  Box first, second;  // the kept split
  int64_t saving;     // 0 when no split saves anything
};

// The better of a left/right and a top/bottom cut (left/right on a tie), each part
// trimmed; the first part gets the larger half of an odd size.
void Split(const Map& m, Candidate* c) {
  const Box& b = c->box;
  const int w = b.x1 - b.x0, h = b.y1 - b.y0;
  int64_t saving_a = -1, saving_b = -1;
  Box a1{}, a2{}, b1{}, b2{};
  if (w >= 2) {
    const int cut = b.x0 + (w + 1) / 2;
    a1 = Trim(m, Box{b.x0, b.y0, cut, b.y1});
    a2 = Trim(m, Box{cut, b.y0, b.x1, b.y1});
    saving_a = b.Area() - a1.Area() - a2.Area();
  }
  if (h >= 2) {
    const int cut = b.y0 + (h + 1) / 2;
    b1 = Trim(m, Box{b.x0, b.y0, b.x1, cut});
    b2 = Trim(m, Box{b.x0, cut, b.x1, b.y1});
    saving_b = b.Area() - b1.Area() - b2.Area();
  }
  c->saving = 0;
  if (saving_a < 0 && saving_b < 0) return;
  if (saving_a >= saving_b) {
    c->first = a1;
    c->second = a2;
    c->saving = saving_a;
  } else {
    c->first = b1;
    c->second = b2;
    c->saving = saving_b;
  }
}

}  // namespace

int GetChangedRects(DecoderHandle* h, uint32_t flags) {
  if (!h || (flags & RECTS_NONE)) return 0;
  if (h->blit_skipped && !((flags | h->open_flags) & OPEN_NEVER_SKIP)) return 0;
  if (h->rect_count != -1) return h->rect_count;

  const Map m{h->changed_map, int(h->map_stride)};
  const int cols = int(h->luma_pitch / 16), rows = int(h->luma_rows / 16);
  Candidate list[kMaxRects];
  int count = 0;
  const Box whole = Trim(m, Box{0, 0, std::min(cols, int(h->map_stride)), rows});
  if (whole.Area()) {
    list[count++].box = whole;
    if (!(flags & RECTS_BOUNDING)) {
      Split(m, &list[0]);
      while (count < kMaxRects) {
        int best = -1;
        for (int i = 0; i < count; ++i)
          if (list[i].saving > 0 && (best < 0 || list[i].saving > list[best].saving)) best = i;
        if (best < 0) break;
        const Box second = list[best].second;
        list[best].box = list[best].first;
        list[count].box = second;
        Split(m, &list[best]);
        Split(m, &list[count]);
        ++count;
      }
    }
  }

  // Top to bottom, then left to right; equal keys keep their order.
  std::stable_sort(list, list + count, [](const Candidate& a, const Candidate& b) {
    return int64_t(a.box.y0) * 65536 + a.box.x0 < int64_t(b.box.y0) * 65536 + b.box.x0;
  });
  const uint32_t code = (h->last_copy_flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT;
  const bool tall = code == 1 || code == 2 || code == 4 || code == 5;
  const bool wide = code == 3 || code == 4 || code == 5;
  for (int i = 0; i < count; ++i) {
    const Box& b = list[i].box;
    ChangedRect r{16 * b.x0, 16 * b.y0, 16 * (b.x1 - b.x0), 16 * (b.y1 - b.y0)};
    if (wide) r.left *= 2, r.width *= 2;
    if (tall) r.top *= 2, r.height *= 2;
    if (int64_t(r.left) + r.width > int64_t(h->width)) r.width = int32_t(h->width) - r.left;
    if (int64_t(r.top) + r.height > int64_t(h->height)) r.height = int32_t(h->height) - r.top;
    h->rects[i] = r;
  }
  h->rect_count = count;
  return count;
}

}  // namespace vell
