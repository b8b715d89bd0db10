// A growable array of plain records in kepmalloc blocks, for the tables the media library
// builds from files (sample indices, chunk lists) and for coded pictures. It never throws:
// Push and Reserve report running out of memory (or past 4 GB) by returning false, and the
// array stays as it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "kepmem.h"
#include "mediautil/byte_order.h"

namespace vell {

template <typename T>
class KepArray {
  static_assert(std::is_trivially_copyable_v<T>, "KepArray holds plain records");

 public:
  KepArray() = default;
  KepArray(const KepArray&) = delete;
  KepArray& operator=(const KepArray&) = delete;
  ~KepArray() { kepfree(data_); }

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](uint32_t i) { return data_[i]; }
  const T& operator[](uint32_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  // Makes room for at least `count` records in total.
  bool Reserve(uint64_t count) {
    if (count <= capacity_) return true;
    const uint64_t bytes = count * sizeof(T);
    if (count > 0xFFFFFFFFull || bytes >= 0xFFFFFFFFull) return false;
    T* grown = static_cast<T*>(kepmalloc(uint32_t(bytes)));
    if (!grown) return false;
    if (size_) std::memcpy(static_cast<void*>(grown), data_, size_t(size_) * sizeof(T));
    kepfree(data_);
    data_ = grown;
    capacity_ = uint32_t(count);
    return true;
  }

  // Sets the number of records; new ones are left uninitialised.
  bool Resize(uint64_t count) {
    if (!Reserve(count)) return false;
    size_ = uint32_t(count);
    return true;
  }

  bool Push(const T& value) {
    if (size_ == capacity_ && !Reserve(capacity_ < 16 ? 16 : uint64_t(capacity_) * 2) &&
        !Reserve(uint64_t(capacity_) + 1))
      return false;
    data_[size_++] = value;
    return true;
  }

  void Clear() { size_ = 0; }
  void Release() {
    kepfree(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T* data_ = nullptr;
  uint32_t size_ = 0, capacity_ = 0;
};

// A record with constructor and destructor in a kepmalloc block (null when memory runs
// out), and its release.
template <typename T>
T* KepNew() {
  void* p = kepmalloc(uint32_t(sizeof(T)));
  return p ? new (p) T() : nullptr;
}
template <typename T>
void KepDelete(T* p) {
  if (!p) return;
  p->~T();
  kepfree(p);
}

// A four-character code as RIFF stores it (first character in the lowest byte).
constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Writes a four-character code as text ("MJPG"); unprintable bytes become '?'. `out`
// holds 5 bytes.
inline const char* FourCCText(uint32_t code, char* out) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = uint8_t(code >> (8 * i));
    out[i] = c >= 32 && c < 127 ? char(c) : '?';
  }
  out[4] = 0;
  return out;
}

}  // namespace vell
