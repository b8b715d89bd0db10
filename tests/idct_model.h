// A plain model of the inverse transform's fixed-point arithmetic for tests: 64-bit
// arithmetic wrapped to 32 bits at every step, written straight from the description.
#pragma once

#include <cstdint>

namespace vtest {

inline int32_t Wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
inline int32_t ModelMul(int64_t a, int64_t x) { return Wrap32(a * x) >> 11; }

inline void ModelT(const int32_t* s, int32_t* d) {
  int32_t a0 = Wrap32(int64_t(s[0]) + s[4]), a1 = Wrap32(int64_t(s[0]) - s[4]);
  int32_t a2 = Wrap32(int64_t(s[2]) + s[6]), a3 = ModelMul(2896, Wrap32(int64_t(s[2]) - s[6]));
  int32_t a4 = Wrap32(int64_t(s[5]) + s[3]), a5 = Wrap32(int64_t(s[5]) - s[3]);
  int32_t a6 = Wrap32(int64_t(s[1]) + s[7]), a7 = Wrap32(int64_t(s[1]) - s[7]);
  int32_t b0 = Wrap32(int64_t(a4) + a6);
  int32_t b1 = ModelMul(3784, Wrap32(int64_t(a5) + a7));
  int32_t b2 = Wrap32(int64_t(ModelMul(-5352, a5)) - b0 + b1);
  int32_t b3 = Wrap32(int64_t(ModelMul(2896, Wrap32(int64_t(a6) - a4))) - b2);
  int32_t b4 = Wrap32(int64_t(ModelMul(2217, a7)) + b3 - b1);
  d[0] = Wrap32(int64_t(a0) + a2 + b0);
  d[1] = Wrap32(int64_t(a1) + a3 - a2 + b2);
  d[2] = Wrap32(int64_t(a1) - a3 + a2 + b3);
  d[3] = Wrap32(int64_t(a0) - a2 - b4);
  d[4] = Wrap32(int64_t(a0) - a2 + b4);
  d[5] = Wrap32(int64_t(a1) - a3 + a2 - b3);
  d[6] = Wrap32(int64_t(a1) + a3 - a2 - b2);
  d[7] = Wrap32(int64_t(a0) + a2 - b0);
}

// Row results before the 8-bit step, raster order; coef and q in raster order.
inline void ModelIdct(const int16_t* coef, const int32_t* q, int32_t* res) {
  int32_t col[8][8];  // col[c][r]
  for (int c = 0; c < 8; ++c) {
    int32_t s[8];
    bool all_zero = true;
    for (int r = 0; r < 8; ++r) {
      s[r] = Wrap32(int64_t(coef[r * 8 + c]) * q[r * 8 + c]) >> 11;
      if (r > 0 && coef[r * 8 + c] != 0) all_zero = false;
    }
    if (all_zero) {
      for (int r = 0; r < 8; ++r) col[c][r] = s[0];
    } else {
      ModelT(s, col[c]);
    }
  }
  for (int r = 0; r < 8; ++r) {
    int32_t s[8], d[8];
    for (int c = 0; c < 8; ++c) s[c] = col[c][r];
    ModelT(s, d);
    for (int c = 0; c < 8; ++c) res[r * 8 + c] = Wrap32(int64_t(d[c]) + 127) >> 8;
  }
}

}  // namespace vtest
