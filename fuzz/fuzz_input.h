// The fuzz input read as a stream of choices: bytes one at a time, zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vfuzz {

struct Source {
  const uint8_t* p;
  size_t n;
  uint32_t Next() { return n ? (--n, *p++) : 0u; }
  int Signed(int range) { return int(Next() % uint32_t(2 * range + 1)) - range; }
  uint32_t Word() { return Next() | Next() << 8 | Next() << 16 | Next() << 24; }
};

}  // namespace vfuzz
