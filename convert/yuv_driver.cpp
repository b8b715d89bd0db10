// Row driver of the YUV conversion: clipping, the display options, the lead and
// duplication measurements, the changed-area walk, YV12 and the exported entry points.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "convert/yuv_convert.h"
#include "convert/yuv_cpu.h"
#include "kepmem.h"
#include "yuvblit.h"

namespace vell {

namespace {

// As used here, the low 4 bits of flags are the format code and bits 28 to 30 the display option.
// These bits select swapped chroma planes, the grey routines, portable routines only, and
// conversion of all areas even when a map is given.
constexpr uint32_t kSwapChroma = 0x10000;
constexpr uint32_t kGreyFlag = 0x20000;
constexpr uint32_t kNoVector = 0x40000;
constexpr uint32_t kAllAreas = 0x80000000u;

// Line buffer of the doubled-height options: two rows, grown only.
uint8_t* g_line = nullptr;
int64_t g_line_row = 0;  // bytes per row

// Rounds the row up to 32 bytes (1000 becomes 1024) and keeps the buffer when it is already that
// large; otherwise it frees it and allocates two rows. Any failure leaves no buffer and returns
// false, including a size that does not fit the allocator's 32-bit argument.
bool LineBuffer(int64_t row_bytes) {
  row_bytes = (row_bytes + 31) & ~int64_t(31);
  if (row_bytes <= g_line_row) return true;
  kepfree(g_line);
  g_line = nullptr;
  g_line_row = 0;
  if (2 * row_bytes >= int64_t(UINT32_MAX)) return false;
  g_line = static_cast<uint8_t*>(kepmalloc(uint32_t(2 * row_bytes)));
  if (!g_line) return false;
  g_line_row = row_bytes;
  return true;
}

// Lead choices: align the destination, align the source to an even column, or time both.
// Duplication choices for tall rows: convert again one pitch down, convert into the line buffer
// and copy twice, or time both.
enum { kLeadDest = 0, kLeadSrc = 1, kLeadMeasure = 2 };
enum { kDupRecon = 0, kDupCopy = 1, kDupMeasure = 2 };

// State of one conversion call, filled by ConvertKit and passed through the row functions. lead
// and dupw point into the kit's tuning words, so measurements and decisions carry over to later
// calls.
struct Job {
  const BlitFormat* kit;
  int bpp, xs, ys;
  bool tall;        // every row also written one caller's pitch below
  bool skip;        // only the even source rows
  GroupFn g_even, g_odd;
  // gpx is the number of pixels per group call, 1 << glog.
  int gpx, glog;
  SpanFn span1, span2;
  const Arith* arith;
  uint8_t* dorg;    // destination of frame pixel (sx0, sy0)
  ptrdiff_t pitch;  // caller's pitch
  int dpx0;         // destination x of source x sx0, from the 4-byte aligned base
  int sx0, sy0;
  const uint8_t* luma;
  const uint8_t* alpha;
  const uint8_t* cr;
  const uint8_t* cb;
  // Source luma pitch; each chroma plane uses half of it.
  int pp;
  uint32_t* lead;
  uint32_t* dupw;
  int lead_mode, dup_mode;
  TscFn tsc;
};

// In skip mode view row v reads frame row 2v.
int FrameRow(const Job& j, int v) { return j.skip ? 2 * v : v; }
int ChromaRow(const Job& j, int v) { return j.skip ? 2 * (v >> 1) : v >> 1; }

// Destination rows are counted from sy0 and scaled by ys. In skip mode successive view rows land
// two destination rows apart: with sy0 = 0, view row 3 goes to row 6.
uint8_t* DestRow(const Job& j, int v) {
  return j.dorg + ptrdiff_t(FrameRow(j, v) - j.sy0) * j.ys * j.pitch;
}

// Cursor for view row v and, when two is set, the row after it.
void MakeCtx(const Job& j, int v, bool two, RowCtx& c) {
  const int f0 = FrameRow(j, v), f1 = two ? FrameRow(j, v + 1) : f0;
  c.d0 = DestRow(j, v);
  c.d1 = two ? DestRow(j, v + 1) : c.d0;
  // The row routines get the offset of the duplicate row; zero means no duplicate.
  c.dup = j.tall ? j.pitch : 0;
  c.sx0 = j.sx0;
  c.y0 = j.luma + ptrdiff_t(f0) * j.pp;
  c.y1 = j.luma + ptrdiff_t(f1) * j.pp;
  c.a0 = j.alpha ? j.alpha + ptrdiff_t(f0) * j.pp : nullptr;
  c.a1 = j.alpha ? j.alpha + ptrdiff_t(f1) * j.pp : nullptr;
  // Both rows of a pair share this chroma row, whose pitch is half the luma pitch.
  const ptrdiff_t co = ptrdiff_t(ChromaRow(j, v)) * (j.pp / 2);
  c.cr = j.cr + co;
  c.cb = j.cb + co;
  c.arith = j.arith;
}

// Caps elapsed ticks to 24 bits so they fit in bits 8 to 31 of a tuning word; 0x1234567 becomes
// 0xFFFFFF.
uint32_t Clip24(uint64_t t) { return t > 0xFFFFFF ? 0xFFFFFFu : uint32_t(t); }

// Duplicates by running the group routine again with both destinations moved one pitch down.
void Recon(const Job& j, GroupFn fn, const RowCtx& c, int sx, int units) {
  fn(c, sx, units);
  RowCtx c2 = c;
  c2.d0 += j.pitch;
  c2.d1 += j.pitch;
  fn(c2, sx, units);
}

// Converts into the two line-buffer rows, starting at their first byte because sx0 is set to sx,
// then copies each row to its place and to one pitch below. Each copy is units * gpx * bpp * xs
// bytes: 4 groups of 8 pixels at 4 bytes with xs 2 give 256. ConvertKit sized the buffer for the
// whole width.
void CopyDup(const Job& j, GroupFn fn, const RowCtx& c, int sx, int units) {
  RowCtx c2 = c;
  c2.d0 = g_line;
  c2.d1 = g_line + g_line_row;
  c2.sx0 = sx;
  fn(c2, sx, units);
  const size_t n = size_t(units) * j.gpx * j.bpp * j.xs;
  const ptrdiff_t off = ptrdiff_t(sx - c.sx0) * j.bpp * j.xs;
  std::memcpy(c.d0 + off, c2.d0, n);
  std::memcpy(c.d0 + off + j.pitch, c2.d0, n);
  std::memcpy(c.d1 + off, c2.d1, n);
  std::memcpy(c.d1 + off + j.pitch, c2.d1, n);
}

// One group call over both rows of a pair, doubled down by the current method.
void GroupStep(Job& j, const RowCtx& c, int sx, int units) {
  if (units <= 0) return;
  // A group that starts on an odd column uses the odd routine.
  const GroupFn fn = (sx & 1) ? j.g_odd : j.g_even;
  if (!j.tall) {
    fn(c, sx, units);
    return;
  }
  if (j.dup_mode == kDupRecon) return Recon(j, fn, c, sx, units);
  if (j.dup_mode == kDupCopy) return CopyDup(j, fn, c, sx, units);
  // Measuring word: bit 1 set means reconversion is timed next, bits 2 to 7 hold a counter (32
  // from the start value 130), and bits 8 up hold the last reconversion time. A copy faster than
  // that time moves the counter down and a slower one moves it up; reaching 0 decides copy (word
  // 3), reaching 63 decides reconversion (word 1).
  uint32_t w = *j.dupw;
  const bool recon_next = w & 2;
  const uint64_t t0 = j.tsc();
  if (recon_next)
    Recon(j, fn, c, sx, units);
  else
    CopyDup(j, fn, c, sx, units);
  const uint32_t t = Clip24(j.tsc() - t0);
  if (recon_next) {
    w = (w & 0xFC) | t << 8;  // copy next
  } else {
    uint32_t counter = (w >> 2) & 63;
    const uint32_t first = w >> 8;
    if (t < first) {
      if (counter == 0) w = 3; else --counter;
    } else {
      if (counter == 63) w = 1; else ++counter;
    }
    // Still undecided: keep the counter and time reconversion again next.
    if (!(w & 1)) w = first << 8 | counter << 2 | 2;
  }
  *j.dupw = w;
  // Once decided, the rest of this call uses the chosen method without timing.
  if (w & 1) j.dup_mode = (w & 2) ? kDupCopy : kDupRecon;
}

// Lead span, groups and tail of one row pair, with the given lead.
void PairBody(Job& j, const RowCtx& c, int sx, int w, int lead) {
  // Lead pixels go through the span routine, then whole groups, then the tail: w = 37, a lead of 3
  // and 8-pixel groups give 4 groups covering 32 pixels and a tail of 2.
  j.span2(c, sx, lead);
  const int rest = w - lead;
  const int units = rest >> j.glog;
  GroupStep(j, c, sx + lead, units);
  const int done = lead + (units << j.glog);
  j.span2(c, sx + done, w - done);
}

void ConvertPair(Job& j, const RowCtx& c, int sx, int w, bool may_measure) {
  int dl, sl;
  // dl counts the pixels until the destination x reaches a multiple of 4 from the aligned base. It
  // is rounded down to even for pair formats at xs 1 and divided by xs otherwise; sl is 1 when the
  // source column is odd. With dpx 5, (-5) & 3 is 3, so a pair format gets 2 and xs 2 gets 1.
  const int dpx = j.dpx0 + (sx - j.sx0) * j.xs;
  if (j.kit->pair_format && j.xs == 1) {
    dl = ((-dpx) & 3) & ~1;
    sl = 0;
  } else {
    dl = ((-dpx) & 3) / j.xs;
    sl = sx & 1;
  }
  dl = std::min(dl, w);
  sl = std::min(sl, w);
  // Equal leads leave nothing to choose.
  if (dl == sl) return PairBody(j, c, sx, w, dl);
  if (j.lead_mode != kLeadMeasure || !may_measure || j.dup_mode == kDupMeasure) {
    // Not measuring here: the word's bit 1 (clear while measuring) picks the lead.
    return PairBody(j, c, sx, w, (*j.lead & 2) ? sl : dl);
  }
  // Lead word: with bit 2 clear, the destination lead is timed and its time stored in bits 8 up.
  // With bit 2 set, the source lead is timed and moves the counter in bits 3 to 7 (16 from 0x80)
  // down when faster and up when slower. Reaching 0 decides the source lead (word 3), reaching 31
  // the destination lead (word 1).
  uint32_t word = *j.lead;
  const bool second = word & 4;
  const uint64_t t0 = j.tsc();
  PairBody(j, c, sx, w, second ? sl : dl);
  const uint32_t t = Clip24(j.tsc() - t0);
  if (!second) {
    word = (word & 0xF8) | t << 8 | 4;
  } else {
    uint32_t counter = (word >> 3) & 31;
    const uint32_t first = word >> 8;
    if (t < first) {
      if (counter == 0) word = 3; else --counter;
    } else {
      if (counter == 31) word = 1; else ++counter;
    }
    if (!(word & 1)) word = first << 8 | counter << 3;
  }
  *j.lead = word;
  if (word & 1) j.lead_mode = (word & 2) ? kLeadSrc : kLeadDest;
}

// View rows [v, end) of the columns [sx, sx + w).
void ConvertRows(Job& j, int sx, int v, int end, int w, bool may_measure) {
  if (w <= 0 || v >= end) return;
  RowCtx c;
  // An odd first row is converted alone, so every pair starts on an even view row and both of its
  // rows share one chroma row.
  if (v & 1) {
    MakeCtx(j, v, false, c);
    j.span1(c, sx, w);
    ++v;
  }
  for (; v + 1 < end; v += 2) {
    MakeCtx(j, v, true, c);
    ConvertPair(j, c, sx, w, may_measure);
  }
  // A last unpaired row goes through the single-row span.
  if (v < end) {
    MakeCtx(j, v, false, c);
    j.span1(c, sx, w);
  }
}

// View rows of the frame rows [r0, r1).
void ViewRange(const Job& j, int r0, int r1, int* v0, int* v1) {
  // In skip mode, view rows cover only even frame rows: frame rows [3, 8) hold rows 4 and 6, which
  // are view rows 2 and 3, so v0 = 2 and v1 = 4.
  if (j.skip) {
    *v0 = (r0 + 1) >> 1;
    *v1 = (r1 + 1) >> 1;
  } else {
    *v0 = r0;
    *v1 = r1;
  }
}

// Full conversion of a rectangle, with lead timing allowed.
void ConvertBlock(Job& j, int sx, int r0, int w, int h) {
  int v0, v1;
  ViewRange(j, r0, r0 + h, &v0, &v1);
  ConvertRows(j, sx, v0, v1, w, true);
}

// True when the first areas bytes hold a zero, meaning some area is unchanged; strnlen stops at
// the first zero byte.
bool HasZero(const uint8_t* map, int64_t areas) {
  return areas > 0 && int64_t(strnlen(reinterpret_cast<const char*>(map), size_t(areas))) < areas;
}

// The map holds one byte per 16 x 16 area and stride bytes per band; a column at or beyond stride
// counts as changed. Marked areas are taken in pairs of columns, merged when both are marked, and
// converted by direct group calls without lead spans, which needs sx on the 16-pixel grid. At 8
// pixels per group, one area is 2 units.
void ConvertChanged(Job& j, int sx, int sy, int w, int h, const uint8_t* map, int stride) {
  const int cols = w / 16, bands = h / 16;
  const int mx = sx / 16, my = sy / 16;
  auto marked = [&](int b, int c) { return mx + c >= stride || map[int64_t(my + b) * stride + mx + c] != 0; };
  const int units16 = 16 >> j.glog;
  RowCtx ctx;
  for (int b = 0; b < bands; ++b) {
    int v0, v1;
    ViewRange(j, sy + 16 * b, sy + 16 * b + 16, &v0, &v1);
    for (int c = 0; c < cols; c += 2) {
      const bool left = marked(b, c), right = c + 1 < cols && marked(b, c + 1);
      int first, n;
      if (left && right) { first = c; n = 2; }
      else if (left) { first = c; n = 1; }
      else if (right) { first = c + 1; n = 1; }
      else continue;
      // A band is 16 view rows, or 8 in skip mode, so it splits into pairs exactly.
      for (int v = v0; v + 1 < v1; v += 2) {
        MakeCtx(j, v, true, ctx);
        GroupStep(j, ctx, sx + 16 * first, n * units16);
      }
    }
  }
  // The right strip spans the full height and so takes the corner; the bottom strip covers only
  // whole-area columns.
  if (w % 16) ConvertBlock(j, sx + cols * 16, sy, w % 16, h);
  if (h % 16) ConvertBlock(j, sx, sy + bands * 16, cols * 16, h % 16);
}

struct Options {
  int xs, ys;
  bool tall, skip;
};

// Bits 28 to 30 give the display option as horizontal and vertical scale, tall duplication and
// even-rows-only; 0 and 7 mean 1 x 1.
Options OptionsOf(uint32_t flags) {
  switch ((flags >> 28) & 7) {
    case 1: return {1, 2, true, false};
    case 2: return {1, 2, false, false};
    case 3: return {2, 1, false, false};
    case 4: return {2, 2, true, false};
    case 5: return {2, 2, false, false};
    case 6: return {1, 1, false, true};
    default: return {1, 1, false, false};
  }
}

// Clips the source rectangle to the frame (sw x sh) and its image (scaled by xs, ys) to the
// destination (dw x dh). Returns false when nothing is left.
bool Clip(int& sx, int& sy, int& w, int& h, int& dx, int& dy, int sw, int sh, int dw, int dh,
          int xs, int ys) {
  // 64-bit arithmetic keeps the sums from overflowing int.
  int64_t x = sx, y = sy, W = w, H = h, X = dx, Y = dy;
  // Columns before the frame are dropped, and the destination start moves right by xs per dropped
  // pixel.
  if (x < 0) { W += x; X -= x * xs; x = 0; }
  if (y < 0) { H += y; Y -= y * ys; y = 0; }
  W = std::min<int64_t>(W, sw - x);
  H = std::min<int64_t>(H, sh - y);
  // A negative destination start drops enough whole source pixels to cover it, rounding up: X = -3
  // with xs 2 drops 2 pixels and starts at X = 1.
  if (X < 0) { const int64_t k = (-X + xs - 1) / xs; x += k; W -= k; X += k * xs; }
  if (Y < 0) { const int64_t k = (-Y + ys - 1) / ys; y += k; H -= k; Y += k * ys; }
  // Room left in the destination, counted in whole source pixels.
  W = std::min<int64_t>(W, (dw - X) / xs);
  H = std::min<int64_t>(H, (dh - Y) / ys);
  if (W <= 0 || H <= 0) return false;
  sx = int(x); sy = int(y); w = int(W); h = int(H); dx = int(X); dy = int(Y);
  return true;
}

void ConvertKit(KitId id, int code, const YuvTarget& dst, const YuvSource& src, int sx, int sy,
                int w, int h, uint32_t flags, const uint8_t* map, int map_stride) {
  YUV_init(code);
  BlitFormat& kit = Kit(id);
  if (!dst.base || !src.planes || src.pitch < 2 || src.height < 2 || dst.pitch == 0) return;
  const Options o = OptionsOf(flags);
  int dx = dst.x, dy = dst.y;
  // The frame is taken as the even part of the luma pitch wide and the even part of its height
  // tall.
  if (!Clip(sx, sy, w, h, dx, dy, src.pitch & ~1, src.height & ~1, dst.width, dst.height, o.xs, o.ys))
    return;
  const bool grey = flags & kGreyFlag;
  const bool wide = o.xs == 2;
  Job j{};
  j.kit = &kit;
  j.bpp = kit.bytes_per_pixel;
  j.xs = o.xs;
  j.ys = o.ys;
  j.tall = o.tall;
  j.skip = o.skip;
  const int slot_even = wide ? kWideEven : kEven, slot_odd = wide ? kWideOdd : kOdd;
  const int slot_grey = wide ? kWideGrey : kGrey;
  // Vector routines are used only when the kit has both the even and the grey vector routine of
  // this width and kNoVector is clear.
  const bool vector = !(flags & kNoVector) && kit.vector[slot_even].fn && kit.vector[slot_grey].fn;
  const GroupEntry* g = vector ? kit.vector : kit.portable;
  const GroupEntry ge = grey ? g[slot_grey] : g[slot_even], go = grey ? g[slot_grey] : g[slot_odd];
  j.g_even = ge.fn;
  j.g_odd = go.fn;
  // Taking the larger group size keeps every group start valid for both routines.
  j.glog = std::max(ge.log2, go.log2);
  j.gpx = 1 << j.glog;
  const SpanPair sp = kit.spans[SpanSlot(wide, o.tall, grey)];
  j.span1 = sp.one;
  j.span2 = sp.two;
  j.arith = vector ? &g_yuv.vector : &g_yuv.portable;
  j.pitch = dst.pitch;
  j.dorg = dst.base + ptrdiff_t(dy) * dst.pitch + ptrdiff_t(dx) * j.bpp;
  // Destination x counted from the base moved back to a 4-byte boundary.
  const int mis = int(reinterpret_cast<uintptr_t>(dst.base) & 3);
  int shift = 0;
  if (j.bpp == 2 && mis == 2) shift = 1;
  // For 3-byte pixels with the base at 1 mod 4, pixel 1 starts on a boundary (base + 3); with dx
  // 1, dpx0 = 1 + 3 = 4 gives a lead of 0 there.
  if (j.bpp == 3 && mis) shift = 4 - mis;
  j.dpx0 = dx + shift;
  j.sx0 = sx;
  j.sy0 = sy;
  j.pp = src.pitch;
  j.luma = src.planes;
  j.alpha = kit.has_alpha ? src.alpha : nullptr;
  // The chroma planes follow the luma plane: pitch * height bytes, then two planes of half the
  // pitch and half the height.
  const uint8_t* first = src.planes + ptrdiff_t(src.pitch) * src.height;
  const uint8_t* second = first + ptrdiff_t(src.pitch / 2) * (src.height / 2);
  j.cr = (flags & kSwapChroma) ? second : first;
  j.cb = (flags & kSwapChroma) ? first : second;
  j.tsc = YuvTsc();

  // Lead choice.
  const int tune = TuneSlot(wide, grey, vector);
  j.lead = &kit.lead_tuning[tune];
  // An unused word starts measuring with the counter at 16.
  if (*j.lead == 0) *j.lead = 0x80;
  if (*j.lead & 1) {
    *j.lead += 4u * uint32_t(h);
    if (*j.lead > 0x2000) *j.lead = 0x80;
  }
  // Without a counter nothing is timed and the destination lead is used.
  j.lead_mode = (*j.lead & 1) ? ((*j.lead & 2) ? kLeadSrc : kLeadDest) : (j.tsc ? kLeadMeasure : kLeadDest);

  // Duplication method.
  j.dup_mode = kDupRecon;
  if (o.tall) {
    const bool have_line = LineBuffer(int64_t(w) * j.bpp * j.xs);
    j.dupw = &kit.dup_tuning[TuneSlot(wide, grey, vector)];
    // Without a counter the copy method is used.
    if (!j.tsc) {
      j.dup_mode = kDupCopy;
    } else {
      uint32_t& dw = *j.dupw;
      // A decided word ages like the lead word: with h = 360, word 3 grows by 1440 a call and is
      // past 8192 after six calls, so the seventh call measures again from 130.
      if ((dw & 1) && dw <= 8192) {
        dw += 4u * uint32_t(h);
        j.dup_mode = (dw & 2) ? kDupCopy : kDupRecon;
      } else {
        dw = 130;
        j.dup_mode = kDupMeasure;
      }
    }
    // Copying needs the line buffer, so without it reconversion is used.
    if (!have_line) j.dup_mode = kDupRecon;
  }

  // The changed walk needs a map, a clear kAllAreas, a start on the 16-pixel grid and at least one
  // unchanged area among stride * ceil(height / 16) bytes; 720 rows give 45 bands.
  const bool changed = map && map_stride > 0 && !(flags & kAllAreas) && sx % 16 == 0 &&
                       sy % 16 == 0 && HasZero(map, int64_t(map_stride) * ((src.height + 15) / 16));
  if (changed)
    ConvertChanged(j, sx, sy, w, h, map, map_stride);
  else
    ConvertBlock(j, sx, sy, w, h);
}

// Writes planar YV12: luma at the target's pitch, then the V plane and the U plane at half the
// pitch and half the height, all with even coordinates and sizes.
void ConvertYV12(const YuvTarget& dst, const YuvSource& src, int sx, int sy, int w, int h,
                 uint32_t flags) {
  if (!dst.base || !src.planes || src.pitch < 2 || src.height < 2 || dst.pitch < 2) return;
  int dx = dst.x, dy = dst.y;
  // Even start coordinates, one pixel less where a start moved, then even sizes.
  if ((sx & 1) || (dx & 1)) --w;
  if ((sy & 1) || (dy & 1)) --h;
  sx += sx & 1; sy += sy & 1; dx += dx & 1; dy += dy & 1;
  w &= ~1;
  h &= ~1;
  const Options o = OptionsOf(flags);
  // At one byte per luma pixel, the even part of the pitch serves as the destination width.
  if (!Clip(sx, sy, w, h, dx, dy, src.pitch & ~1, src.height & ~1, dst.pitch & ~1, dst.height & ~1,
            o.xs, o.ys))
    return;
  // Negative starts were moved by whole pixels: keep everything even.
  if ((sx | sy | dx | dy) & 1) {
    const int mx = (sx | dx) & 1, my = (sy | dy) & 1;
    sx += mx; dx += mx * o.xs; w -= mx;
    sy += my; dy += my * o.ys; h -= my;
  }
  w &= ~1;
  h &= ~1;
  if (w <= 0 || h <= 0) return;
  const bool grey = flags & kGreyFlag;
  const ptrdiff_t dp = dst.pitch, cdp = dst.pitch / 2, sp = src.pitch, csp = src.pitch / 2;
  // Luma.
  for (int r = 0; r < h; ++r) {
    // Skip mode leaves the odd destination rows of the rectangle unwritten.
    if (o.skip && ((sy + r) & 1)) continue;
    const uint8_t* s = src.planes + (sy + r) * sp + sx;
    uint8_t* d = dst.base + (dy + ptrdiff_t(r) * o.ys) * dp + dx;
    if (o.xs == 1) {
      std::memcpy(d, s, size_t(w));
    } else {
      for (int i = 0; i < w; ++i) d[2 * i] = d[2 * i + 1] = s[i];
    }
    if (o.tall) std::memcpy(d + dp, d, size_t(w) * o.xs);
  }
  // Chroma: V from the Cr plane, U from the Cb plane, each scaled like the luma.
  const uint8_t* first = src.planes + sp * src.height;
  const uint8_t* second = first + csp * (src.height / 2);
  const uint8_t* cr = (flags & kSwapChroma) ? second : first;
  const uint8_t* cb = (flags & kSwapChroma) ? first : second;
  uint8_t* vplane = dst.base + dp * dst.height;
  uint8_t* uplane = vplane + cdp * (dst.height / 2);
  // Chroma is half the luma size times the scale: w 64 with xs 2 gives 64 columns, and h 48 with
  // ys 1 gives 24 rows.
  const int cw = w / 2 * o.xs, ch = h / 2 * o.ys;
  for (int r = 0; r < ch; ++r) {
    // r / ys repeats each source chroma row ys times, and i / xs repeats each sample xs times.
    const ptrdiff_t srow = (sy / 2 + r / o.ys) * csp + sx / 2;
    const ptrdiff_t drow = (dy / 2 + r) * cdp + dx / 2;
    for (int i = 0; i < cw; ++i) {
      vplane[drow + i] = grey ? 128 : cr[srow + i / o.xs];
      uplane[drow + i] = grey ? 128 : cb[srow + i / o.xs];
    }
  }
}

// Kit of a format code; alpha formats without an alpha plane use the plain one.
bool KitOf(int code, bool alpha, KitId* id) {
  switch (code) {
    case 1: *id = kKit24; return true;
    case 2: *id = kKit24R; return true;
    case 3: *id = kKit32; return true;
    case 4: *id = kKit32R; return true;
    case 5: *id = alpha ? kKit32A : kKit32; return true;
    case 6: *id = alpha ? kKit32RA : kKit32R; return true;
    case 7: *id = alpha ? kKit4444 : kKit16; return true;
    case 8: *id = alpha ? kKit5551 : kKit16; return true;
    // Codes 9 to 12 share one kit; ConvertKit still passes the code itself to YUV_init.
    case 9: case 10: case 11: case 12: *id = kKit16; return true;
    case 13: *id = kKitYUY2; return true;
    case 14: *id = kKitUYVY; return true;
    default: return false;
  }
}

}  // namespace

int YuvBytesPerPixel(int code) {
  // Indexed by the low 4 bits, so every int maps into the table.
  static const int bpp[16] = {0, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  return bpp[code & 15];
}

void YuvDisplaySize(int option, int w, int h, int* out_w, int* out_h) {
  // Uses the same option table as the conversion: option 4 turns 640 x 360 into 1280 x 720.
  const Options o = OptionsOf(uint32_t(option & 7) << 28);
  *out_w = w * o.xs;
  *out_h = h * o.ys;
}

void YuvConvert(const YuvTarget& dst, const YuvSource& src, int sx, int sy, int w, int h,
                uint32_t flags, const uint8_t* map, int map_stride) {
  const int code = int(flags & 15);
  // Code 15 is YV12; codes without a kit are ignored.
  if (code == 15) return ConvertYV12(dst, src, sx, sy, w, h, flags);
  KitId id;
  if (!KitOf(code, src.alpha != nullptr, &id)) return;
  ConvertKit(id, code, dst, src, sx, sy, w, h, flags, map, map_stride);
}

void YuvReleaseLineBuffer() {
  kepfree(g_line);
  g_line = nullptr;
  g_line_row = 0;
}

namespace {

// Entry points: the destination height is unknown, so rows are not bounded.
void EntryPoint(int code, void* dest, int32_t dest_x, int32_t dest_y, int32_t dest_pitch,
                const void* planes, int32_t src_x, int32_t src_y, int32_t width, int32_t height,
                int32_t plane_pitch, int32_t plane_height, const void* alpha, const uint8_t* map,
                int32_t map_stride, uint32_t flags) {
  // The width is the absolute pitch over bytes per pixel. INT32_MIN is rejected because std::abs
  // of it is undefined, and code 15 is left to the YV12 entry. The entry's own code replaces the
  // low bits of flags.
  const int bpp = YuvBytesPerPixel(code);
  if (bpp == 0 || code == 15 || dest_pitch == INT32_MIN) return;
  YuvTarget t{static_cast<uint8_t*>(dest), dest_pitch, std::abs(dest_pitch) / bpp, INT_MAX / 4,
              dest_x, dest_y};
  YuvSource s{static_cast<const uint8_t*>(planes), plane_pitch, plane_height,
              static_cast<const uint8_t*>(alpha)};
  flags = (flags & ~15u) | uint32_t(code);
  KitId id;
  if (!KitOf(code, alpha != nullptr, &id)) return;
  ConvertKit(id, code, t, s, src_x, src_y, width, height, flags, map, map_stride);
}

}  // namespace

}  // namespace vell

using vell::EntryPoint;

#define ARGS_IN                                                                           \
  void *dest, int32_t dest_x, int32_t dest_y, int32_t dest_pitch, const void *planes,    \
      int32_t src_x, int32_t src_y, int32_t width, int32_t height, int32_t plane_pitch, \
      int32_t plane_height
#define ARGS_FWD dest, dest_x, dest_y, dest_pitch, planes, src_x, src_y, width, height, plane_pitch, plane_height

extern "C" {

void YUV_blit_24bpp(ARGS_IN, uint32_t flags) { EntryPoint(1, ARGS_FWD, nullptr, nullptr, 0, flags); }
void YUV_blit_24rbpp(ARGS_IN, uint32_t flags) { EntryPoint(2, ARGS_FWD, nullptr, nullptr, 0, flags); }
void YUV_blit_32bpp(ARGS_IN, uint32_t flags) { EntryPoint(3, ARGS_FWD, nullptr, nullptr, 0, flags); }
void YUV_blit_32rbpp(ARGS_IN, uint32_t flags) { EntryPoint(4, ARGS_FWD, nullptr, nullptr, 0, flags); }
void YUV_blit_32abpp(ARGS_IN, const void* alpha, uint32_t flags) {
  EntryPoint(5, ARGS_FWD, alpha, nullptr, 0, flags);
}
void YUV_blit_32rabpp(ARGS_IN, const void* alpha, uint32_t flags) {
  EntryPoint(6, ARGS_FWD, alpha, nullptr, 0, flags);
}
void YUV_blit_4444bpp(ARGS_IN, const void* alpha, uint32_t flags) {
  EntryPoint(7, ARGS_FWD, alpha, nullptr, 0, flags);
}
void YUV_blit_5551bpp(ARGS_IN, const void* alpha, uint32_t flags) {
  EntryPoint(8, ARGS_FWD, alpha, nullptr, 0, flags);
}
void YUV_blit_16bpp(ARGS_IN, uint32_t flags) {
  // Takes the 16-bit code from the flags and ignores anything outside 7 to 12.
  const int code = int(flags & 15);
  if (code >= 7 && code <= 12) EntryPoint(code, ARGS_FWD, nullptr, nullptr, 0, flags);
}
void YUV_blit_YUY2(ARGS_IN, uint32_t flags) { EntryPoint(13, ARGS_FWD, nullptr, nullptr, 0, flags); }
void YUV_blit_UYVY(ARGS_IN, uint32_t flags) { EntryPoint(14, ARGS_FWD, nullptr, nullptr, 0, flags); }

void YUV_blit_YV12(void* dest, int32_t dest_x, int32_t dest_y, int32_t dest_pitch,
                   int32_t dest_height, const void* planes, int32_t src_x, int32_t src_y,
                   int32_t width, int32_t height, int32_t plane_pitch, int32_t plane_height,
                   uint32_t flags) {
  // The destination width is the pitch, since YV12 has one byte per luma pixel; the low 4 bits of
  // flags are forced to 15.
  vell::YuvTarget t{static_cast<uint8_t*>(dest), dest_pitch, dest_pitch, dest_height, dest_x, dest_y};
  vell::YuvSource s{static_cast<const uint8_t*>(planes), plane_pitch, plane_height, nullptr};
  vell::YuvConvert(t, s, src_x, src_y, width, height, (flags & ~15u) | 15u);
}

#define CHANGED_ARGS const uint8_t *map, int32_t map_stride, uint32_t flags
void YUV_blit_24bpp_changed(ARGS_IN, CHANGED_ARGS) { EntryPoint(1, ARGS_FWD, nullptr, map, map_stride, flags); }
void YUV_blit_24rbpp_changed(ARGS_IN, CHANGED_ARGS) { EntryPoint(2, ARGS_FWD, nullptr, map, map_stride, flags); }
void YUV_blit_32bpp_changed(ARGS_IN, CHANGED_ARGS) { EntryPoint(3, ARGS_FWD, nullptr, map, map_stride, flags); }
void YUV_blit_32rbpp_changed(ARGS_IN, CHANGED_ARGS) { EntryPoint(4, ARGS_FWD, nullptr, map, map_stride, flags); }
void YUV_blit_32abpp_changed(ARGS_IN, const void* alpha, CHANGED_ARGS) {
  EntryPoint(5, ARGS_FWD, alpha, map, map_stride, flags);
}
void YUV_blit_32rabpp_changed(ARGS_IN, const void* alpha, CHANGED_ARGS) {
  EntryPoint(6, ARGS_FWD, alpha, map, map_stride, flags);
}
void YUV_blit_4444bpp_changed(ARGS_IN, const void* alpha, CHANGED_ARGS) {
  EntryPoint(7, ARGS_FWD, alpha, map, map_stride, flags);
}
void YUV_blit_5551bpp_changed(ARGS_IN, const void* alpha, CHANGED_ARGS) {
  EntryPoint(8, ARGS_FWD, alpha, map, map_stride, flags);
}
void YUV_blit_16bpp_changed(ARGS_IN, CHANGED_ARGS) {
  const int code = int(flags & 15);
  if (code >= 7 && code <= 12) EntryPoint(code, ARGS_FWD, nullptr, map, map_stride, flags);
}
void YUV_blit_YUY2_changed(ARGS_IN, CHANGED_ARGS) { EntryPoint(13, ARGS_FWD, nullptr, map, map_stride, flags); }
void YUV_blit_UYVY_changed(ARGS_IN, CHANGED_ARGS) { EntryPoint(14, ARGS_FWD, nullptr, map, map_stride, flags); }

}  // extern "C"
