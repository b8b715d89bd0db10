// Rate-distortion points of a block and their reductions: the staircase of the run search
// and the area analysis, and the lower convex hull that a block record keeps.
#pragma once

#include <cstdint>

namespace vell {

struct Point {
  int32_t rate;
  uint32_t dist;
  uint16_t param;
  uint8_t type;
};

constexpr int kMaxCandidates = 512;

// The candidate points of one block, in the order they were found.
struct Points {
  Point p[kMaxCandidates];
  int n = 0;
  void Add(int32_t rate, uint32_t dist, uint32_t param, uint8_t type) {
    if (n < kMaxCandidates) p[n++] = {rate, dist, uint16_t(param), type};
  }
};

// Staircase: from the cheapest point (smaller distortion on equal rate), repeatedly the
// cheapest remaining point with higher rate and lower distortion, until the distortion is 0.
// Reorders pts and returns the number of points kept at its front.
int Staircase(Point* pts, int n);

// Lower convex hull of n >= 1 points into hull (room for n): from the lowest-rate point
// (lower distortion on equal rates, the first of equal points), always the steepest descent
// to a point of higher rate and lower distortion (the smaller rate step on equal slopes),
// until the lowest distortion. Returns the hull's size.
int ConvexHull(const Point* pts, int n, Point* hull);
// The same walk done literally, trying every point at every step: the reference that
// ConvexHull is tested against.
int ConvexHullRef(const Point* pts, int n, Point* hull);

}  // namespace vell
