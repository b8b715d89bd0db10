// Bit writer of the video bitstream: 32-bit little-endian words, least significant bit
// first. With no buffer it only counts bits.
#pragma once

#include <cstdint>

namespace vell {

class BitWriter {
 public:
  BitWriter() = default;
  BitWriter(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}

  void Put(uint32_t value, int n) {
    bits_ += uint64_t(n);
    if (!out_) return;
    if (n < 32) value &= (1u << n) - 1;
    acc_ |= uint64_t(value) << fill_;
    fill_ += n;
    while (fill_ >= 32) Flush32();
  }
  uint64_t bits() const { return bits_; }
  bool overflow() const { return overflow_; }
  // Pads to a whole 32-bit word; returns the byte length written.
  uint32_t Finish() {
    if (out_ && fill_ > 0) {
      fill_ = 32;
      Flush32();
    }
    return uint32_t(pos_);
  }

 private:
  void Flush32() {
    if (pos_ + 4 <= capacity_) {
      uint32_t w = uint32_t(acc_);
      out_[pos_] = uint8_t(w);
      out_[pos_ + 1] = uint8_t(w >> 8);
      out_[pos_ + 2] = uint8_t(w >> 16);
      out_[pos_ + 3] = uint8_t(w >> 24);
      pos_ += 4;
    } else {
      overflow_ = true;
    }
    acc_ >>= 32;
    fill_ -= 32;
  }

  uint8_t* out_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t pos_ = 0;
  uint64_t acc_ = 0;
  int fill_ = 0;
  uint64_t bits_ = 0;
  bool overflow_ = false;
};

// Number of significant bits of v (0 for 0).
inline int BitLength(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace vell
