// Small integer helpers shared by the toolkit.
#pragma once

#include <cstdint>

namespace vell {

// Greatest common divisor by Euclid's algorithm; Gcd(a, 0) = a, Gcd(0, 0) = 0.
inline uint32_t Gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace vell
