// RIFF WAVE parsing: walks the chunks to "fmt " and "data", skipping others by reading (so
// pipes work), and takes plain PCM (format tag 1) or the extensible form with the PCM
// sub-format.
#include "tools/common/wav_input.h"

#include <algorithm>
#include <cstring>

namespace vtools {

namespace {

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
// Both read little-endian values, low byte first.
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

constexpr uint32_t kTagPcm = 1;
constexpr uint32_t kTagExtensible = 0xFFFE;

}  // namespace

WavInput::~WavInput() {
  if (f_) std::fclose(f_);
}

bool WavInput::Open(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // The comma expression stores the error message and returns false.
  if (!f) return *error = "cannot open " + path, false;
  return OpenStream(f, path, error);
}

// Skips by reading into a scratch buffer rather than seeking, so it also works on pipes. It fails
// if the stream ends early.
bool WavInput::Skip(uint64_t bytes) {
  uint8_t scratch[4096];
  while (bytes > 0) {
    size_t n = size_t(std::min<uint64_t>(bytes, sizeof scratch));
    if (std::fread(scratch, 1, n, f_) != n) return false;
    bytes -= n;
  }
  return true;
}

// Takes ownership of f and closes any stream already held. On failure f stays owned and is closed
// by the destructor or by the next open.
bool WavInput::OpenStream(FILE* f, const std::string& name, std::string* error) {
  if (f_) std::fclose(f_);
  f_ = f;
  auto fail = [&](const std::string& why) {
    *error = name + ": " + why;
    return false;
  };
  uint8_t hdr[12];
  if (std::fread(hdr, 1, 12, f_) != 12 || std::memcmp(hdr, "RIFF", 4) || std::memcmp(hdr + 8, "WAVE", 4))
    return fail("not a WAV file");
  bool have_fmt = false;
  for (;;) {
    uint8_t ck[8];
    if (std::fread(ck, 1, 8, f_) != 8) return fail(have_fmt ? "no data chunk" : "no fmt chunk");
    const uint32_t size = Le32(ck + 4);
    // Chunk bodies are padded to an even length, so a 7-byte chunk occupies 8 bytes.
    const uint64_t padded = uint64_t(size) + (size & 1);
    if (!std::memcmp(ck, "fmt ", 4)) {
      uint8_t fmt[40] = {};
      // At most 40 bytes are kept and the rest of a longer chunk is skipped. A chunk of 16 to 39
      // bytes leaves the zero-filled tail in place.
      const uint32_t take = std::min<uint32_t>(size, sizeof fmt);
      if (size < 16 || std::fread(fmt, 1, take, f_) != take || !Skip(padded - take)) return fail("bad fmt chunk");
      uint32_t tag = Le16(fmt);
      // The extensible form names its real format in the first two bytes of the sub-format.
      if (tag == kTagExtensible && size >= 40) tag = Le16(fmt + 24);
      channels_ = Le16(fmt + 2);
      rate_ = Le32(fmt + 4);
      bits_ = Le16(fmt + 14);
      if (tag != kTagPcm) return fail("not PCM (format tag " + std::to_string(tag) + "); only 8- or 16-bit PCM is taken");
      if ((bits_ != 8 && bits_ != 16) || (channels_ != 1 && channels_ != 2) || rate_ == 0 || rate_ > 65535)
        return fail(std::to_string(bits_) + "-bit, " + std::to_string(channels_) + " channel(s), " +
                    std::to_string(rate_) + " Hz; only 8- or 16-bit PCM, mono or stereo, 1 to 65535 Hz is taken");
      have_fmt = true;
    } else if (!std::memcmp(ck, "data", 4)) {
      if (!have_fmt) return fail("data before the fmt chunk");
      // left_ is the byte count of the data chunk; Read16 never reads past it.
      left_ = size;
      return true;
    } else if (!Skip(padded)) {
      return fail(have_fmt ? "no data chunk" : "no fmt chunk");
    }
  }
}

uint32_t WavInput::Read16(void* dest, uint32_t bytes) {
  if (!f_) return 0;
  if (bits_ == 16) {
    // The 16-bit path reads an even number of bytes, capped at the data still left. A short read
    // sets left_ to 0, which ends the stream.
    size_t n = size_t(std::min<uint64_t>(bytes, left_) & ~uint64_t(1));
    size_t got = std::fread(dest, 1, n, f_) & ~size_t(1);
    left_ = got < n ? 0 : left_ - got;
    return uint32_t(got);
  }
  // An 8-bit sample widens to two output bytes, so only half of `bytes` is read. The unsigned
  // centre 128 maps to 0, 0 maps to −32768 and 255 maps to 32512.
  size_t n = size_t(std::min<uint64_t>(bytes / 2, left_));
  tmp_.resize(n);
  size_t got = std::fread(tmp_.data(), 1, n, f_);
  left_ = got < n ? 0 : left_ - got;
  int16_t* out = static_cast<int16_t*>(dest);
  for (size_t i = 0; i < got; ++i) out[i] = int16_t((int(tmp_[i]) - 128) * 256);
  return uint32_t(got * 2);
}

// user_data must be the WavInput whose samples are wanted; the call forwards to its Read16.
uint32_t WavInput::Callback(VELLMAKE*, void* user_data, void* dest, uint32_t bytes) {
  return static_cast<WavInput*>(user_data)->Read16(dest, bytes);
}

}  // namespace vtools
