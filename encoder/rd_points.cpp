// Reductions of rate-distortion points.
#include "encoder/rd_points.h"

#include <algorithm>

namespace vell {

int Staircase(Point* pts, int n) {
  if (n <= 1) return n;
  auto before = [](const Point& a, const Point& b) { return a.rate != b.rate ? a.rate < b.rate : a.dist < b.dist; };
  if (n <= 32 && pts[0].rate > pts[n - 1].rate) {
    // Mostly falling rates (a run search's points, as the tolerance grows): turned round, an
    // insertion sort barely moves them, and of equal points the one inserted later came first.
    std::reverse(pts, pts + n);
    for (int i = 1; i < n; ++i) {
      Point p = pts[i];
      int j = i;
      for (; j > 0 && !before(pts[j - 1], p); --j) pts[j] = pts[j - 1];
      pts[j] = p;
    }
  } else if (n <= 32) {  // a stable insertion sort: the few points of a run search or an area
    for (int i = 1; i < n; ++i) {
      Point p = pts[i];
      int j = i;
      for (; j > 0 && before(p, pts[j - 1]); --j) pts[j] = pts[j - 1];
      pts[j] = p;
    }
  } else {
    std::stable_sort(pts, pts + n, before);
  }
  int out = 1;
  for (int i = 1; i < n && pts[out - 1].dist != 0; ++i) {
    if (pts[i].rate > pts[out - 1].rate && pts[i].dist < pts[out - 1].dist) pts[out++] = pts[i];
  }
  return out;
}

int ConvexHullRef(const Point* pts, int n, Point* hull) {
  int start = 0;
  uint32_t best_dist = pts[0].dist;
  for (int i = 1; i < n; ++i) {
    if (pts[i].rate < pts[start].rate || (pts[i].rate == pts[start].rate && pts[i].dist < pts[start].dist))
      start = i;
    best_dist = std::min(best_dist, pts[i].dist);
  }
  int h = 0;
  hull[h++] = pts[start];
  Point cur = pts[start];
  while (cur.dist > best_dist) {
    int pick = -1;
    int64_t pick_num = 0, pick_den = 1;
    for (int i = 0; i < n; ++i) {
      if (pts[i].rate <= cur.rate || pts[i].dist >= cur.dist) continue;
      int64_t num = int64_t(cur.dist) - pts[i].dist;
      int64_t den = int64_t(pts[i].rate) - cur.rate;
      if (pick < 0) {
        pick = i, pick_num = num, pick_den = den;
        continue;
      }
      // Compare num/den with pick_num/pick_den exactly.
      __int128 lhs = __int128(num) * pick_den, rhs = __int128(pick_num) * den;
      if (lhs > rhs || (lhs == rhs && den < pick_den)) pick = i, pick_num = num, pick_den = den;
    }
    if (pick < 0) break;
    cur = pts[pick];
    hull[h++] = cur;
  }
  return h;
}

// The walk never stops at a point that another point matches or beats in both rate and
// distortion (that point would have been the steeper step), and of equal points it takes
// the first. So the hull is the lower hull of the staircase of the points ordered by rate
// (then position), with points on a hull edge kept (the smaller step comes first). A point
// of the same rate as the last one taken but lower distortion replaces it: whatever the
// last one removed from the hull lies above the new point's edges as well.
int ConvexHull(const Point* pts, int n, Point* hull) {
  uint64_t keys[kMaxCandidates];
  if (n > kMaxCandidates) return ConvexHullRef(pts, n, hull);
  for (int i = 0; i < n; ++i) keys[i] = uint64_t(uint32_t(pts[i].rate) ^ 0x80000000u) << 32 | uint32_t(i);
  std::sort(keys, keys + n);
  int h = 0;
  for (int j = 0; j < n; ++j) {
    const Point& p = pts[uint32_t(keys[j])];
    if (h > 0) {
      if (p.dist >= hull[h - 1].dist) continue;  // not on the staircase
      if (p.rate == hull[h - 1].rate) --h;
    }
    // Drop the last hull point while it lies above the line from the one before it to p.
    while (h >= 2) {
      const Point& a = hull[h - 2];
      const Point& b = hull[h - 1];
      __int128 cross = __int128(int64_t(b.rate) - a.rate) * (int64_t(p.dist) - int64_t(a.dist)) -
                       __int128(int64_t(b.dist) - int64_t(a.dist)) * (int64_t(p.rate) - a.rate);
      if (cross >= 0) break;
      --h;
    }
    hull[h++] = p;
  }
  return h;
}

}  // namespace vell
