/*
 * Writes tool output files. WritePng streams the rows of an RGB or RGBA buffer through libpng; a
 * libpng error goes to PngError, which prints it and jumps back to the setjmp in WritePng.
 * WavWriter writes a zero-size header on Open and appends raw sample bytes on Write. On Close it
 * truncates the file to whole sample frames, adds a pad byte after odd-sized data and rewrites the
 * header with the final sizes. Fail records the reason and closes the file, so after any failure
 * the writer needs a new Open.
 */
#include "tools/common/tool_output.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace vtools {
namespace {

// Stores the value little-endian, low byte first.
void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, v);
  PutLE16(p + 2, v >> 16);
}

struct PngContext {
  const char* program;
};

// Never returns to libpng: png_longjmp lands at the setjmp in WritePng.
void PngError(png_structp png, png_const_charp message) {
  auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
  std::fprintf(stderr, "%s: png: %s\n", c->program, message);
  png_longjmp(png, 1);
}

}  // namespace

bool WritePng(const char* program, const std::string& path, const std::vector<uint8_t>& pixels, int w, int h,
              int channels) {
  // The buffer must hold at least w × h × channels bytes; any extra bytes are ignored.
  if (w <= 0 || h <= 0 || (channels != 3 && channels != 4) || pixels.size() < size_t(w) * h * channels) {
    std::fprintf(stderr, "%s: no picture to write to %s\n", program, path.c_str());
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", program, path.c_str(), std::strerror(errno));
    return false;
  }
  PngContext context{program};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, PngError, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  // After a libpng error, setjmp returns non-zero and the else branch marks the write as failed;
  // the cleanup below runs in both cases.
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, PNG_FILTER_NONE);  // plain rows: simple for tools to check
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
      png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * w * channels));
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  // A null pointer is passed for any structure that was never created.
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

void WavHeader(uint8_t* h, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t data_bytes) {
  const uint32_t block_align = channels * bits / 8;
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes, including the pad byte; 1001 data bytes
  // give 36 + 1001 + 1 = 1038.
  PutLE32(h + 4, 36 + data_bytes + (data_bytes & 1));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLE32(h + 16, 16);
  PutLE16(h + 20, 1);  // PCM
  PutLE16(h + 22, channels);
  PutLE32(h + 24, rate);
  // The byte rate is rate × block_align; 22050 Hz stereo 16-bit gives a block of 4 and 88200 bytes
  // per second.
  PutLE32(h + 28, rate * block_align);
  PutLE16(h + 32, block_align);
  PutLE16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  PutLE32(h + 40, data_bytes);
}

WavWriter::~WavWriter() {
  if (f_) std::fclose(f_);
}

bool WavWriter::Fail(const std::string& why) {
  error_ = path_ + ": " + why;
  if (f_) std::fclose(f_);
  f_ = nullptr;
  return false;
}

bool WavWriter::Open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits) {
  path_ = path;
  if (!rate || !channels || channels > 2 || (bits != 8 && bits != 16)) return Fail("unsupported sound format");
  rate_ = rate, channels_ = channels, bits_ = bits, total_ = 0, frames_ = 0;
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) return Fail(std::strerror(errno));
  uint8_t header[44];
  WavHeader(header, rate, channels, bits, 0);
  if (std::fwrite(header, 1, sizeof header, f_) != sizeof header) return Fail("write failed");
  return true;
}

bool WavWriter::Write(const void* data, size_t bytes) {
  if (!f_) return Fail("not open");
  // The limit keeps the header, the data and the RIFF sizes within 32 bits.
  if (total_ + bytes > 0xFFFFFF00u - 44) return Fail("sound too long for a WAV file");
  if (bytes && std::fwrite(data, 1, bytes, f_) != bytes) return Fail("write failed");
  total_ += bytes;
  return true;
}

bool WavWriter::Close() {
  if (!f_) return Fail("not open");
  // Whole sample frames only, and a pad byte after odd-sized data as RIFF requires.
  const uint32_t block_align = channels_ * bits_ / 8;
  // For example, 1003 bytes of stereo 16-bit sound (block 4) keep 1000 bytes; the truncate below
  // cuts off the stray 3 bytes.
  const uint32_t data_bytes = uint32_t(total_ - total_ % block_align);
  // The flush has to come before ftruncate so buffered bytes reach the file first; seeking to the
  // end then places the pad byte after the kept data.
  if (std::fflush(f_) != 0 || ftruncate(fileno(f_), 44 + data_bytes) != 0 || std::fseek(f_, 0, SEEK_END) != 0 ||
      ((data_bytes & 1) && std::fputc(0, f_) == EOF))
    return Fail("write failed");
  uint8_t header[44];
  WavHeader(header, rate_, channels_, bits_, data_bytes);
  if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, f_) != sizeof header)
    return Fail("write failed");
  const int closed = std::fclose(f_);
  f_ = nullptr;
  if (closed != 0) return Fail("write failed");
  // frames() is set only on a successful Close.
  frames_ = data_bytes / block_align;
  return true;
}

}  // namespace vtools
