// kepinfo for AVI files: what the AVI layer sees (headers, streams, index), one frame as a
// PNG picture, the first sound stream as a WAV file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kepfile.h"
#include "mediautil/containers/avi.h"
#include "tools/common/tool_output.h"
#include "tools/kepinfo/kepinfo.h"

namespace kepinfo {
namespace {

using namespace vell;

// Accepts only a RIFF file whose form type at byte 8 is "AVI "; files shorter than 12 bytes are
// never accepted.
bool Probe(const std::string& path) {
  const std::vector<uint8_t> h = FileStart(path, 12);
  return h.size() == 12 && !std::memcmp(h.data(), "RIFF", 4) && !std::memcmp(h.data() + 8, "AVI ", 4);
}

// Prints the AVI library's last error after the path and returns exit status 1, so callers can
// write `return Fail(path)` or call it only for the message.
int Fail(const std::string& path) {
  std::fprintf(stderr, "kepinfo: %s: %s\n", path.c_str(), AVIGetError());
  return 1;
}

const char* IndexName(AviIndexKind kind) {
  switch (kind) {
    case AVI_INDEX_IDX1: return "idx1";
    case AVI_INDEX_OPENDML: return "OpenDML (indx/ix##)";
    case AVI_INDEX_SCANNED: return "none usable, movie data scanned";
    default: return "none";
  }
}

// Converts a count of stream samples to seconds through the stream's rate/scale; 250 frames at
// rate 25, scale 1 give 10.0 s.
double Seconds(uint64_t samples, const AVISTREAMINFO& i) { return double(samples) * i.scale / i.rate; }

void ShowVideo(AVISTREAM* s, const AVISTREAMINFO& i) {
  BitmapHeader h{};
  std::vector<uint8_t> format;
  int32_t size = 0;
  // The first call, with a null buffer, only asks for the format size; the second reads the format
  // into a buffer of that size.
  AVIStreamReadFormat(s, i.start, nullptr, &size);
  format.resize(size_t(size));
  AVIStreamReadFormat(s, i.start, format.data(), &size);
  // A format shorter than a bitmap header leaves h zeroed rather than half filled.
  if (format.size() >= sizeof h) std::memcpy(&h, format.data(), sizeof h);
  char code[5];
  const char* name = AVIVideoCodecName(h.compression);
  // Compression values up to 3 are named as uncompressed or bit-field DIBs; any other value is
  // printed as its four-character code.
  std::printf("video, codec '%s'", h.compression <= 3 ? (h.compression == kBitmapRgb ? "DIB" : "DIB bit fields")
                                                         : FourCCText(h.compression, code));
  // A negative height marks top-down rows, so the absolute value is printed as the height.
  std::printf(" (%s), %dx%d%s, %u bits\n", name ? name : "not decoded", h.width, h.height < 0 ? -h.height : h.height,
              h.height < 0 ? " top-down" : "", h.bit_count);
  std::printf("            %u/%u frames per second (%.3f), start %u, %u frames, %.3f s\n", i.rate, i.scale,
              double(i.rate) / i.scale, i.start, i.length, Seconds(i.length, i));
  uint32_t empty = 0;
  // Each frame is read with a null buffer just to learn its size; frames of zero bytes are counted
  // as empty (repeated) frames.
  for (uint32_t n = 0; n < i.length; ++n) {
    int32_t bytes = 0;
    if (AVIStreamRead(s, int32_t(i.start + n), 1, nullptr, 0, &bytes, nullptr) && bytes == 0) ++empty;
  }
  std::printf("            suggested buffer %u bytes", i.suggested_buffer_size);
  if (empty) std::printf(", %u empty (repeated) frames", empty);
  if (i.format_change_count) std::printf(", %u palette changes", i.format_change_count);
  std::printf("\n");
}

void ShowSound(AVISTREAM* s, const AVISTREAMINFO& i) {
  WaveFormat w{};
  int32_t size = sizeof w;
  // size caps the read at one WaveFormat, so larger formats are cut to the fields printed here.
  AVIStreamReadFormat(s, i.start, &w, &size);
  if (w.format_tag == kWavePcm) {
    std::printf("sound, PCM%s, %u channels, %u Hz, %u bits, block %u\n", AVIStreamIsExtensiblePcm(s) ? " (extensible)" : "",
                w.channels, w.samples_per_sec, w.bits_per_sample, w.block_align);
  } else {
    std::printf("sound, format tag 0x%04X (not PCM), %u channels, %u Hz\n", w.format_tag, w.channels, w.samples_per_sec);
  }
  std::printf("            %u/%u samples per second, start %u, %u samples, %.3f s, suggested buffer %u bytes\n",
              i.rate, i.scale, i.start, i.length, Seconds(i.length, i), i.suggested_buffer_size);
}

int Info(const std::string& path) {
  AVIFILE* f = AVIFileOpen(path.c_str(), AVI_OPEN_READ);
  if (!f) return Fail(path);
  AVIFILEINFO fi;
  AVIFileInfo(f, &fi);
  std::printf("AVI: %s\n", path.c_str());
  std::printf("  file size %" PRIu64 " bytes, %s, index: %s\n", kepfilesize(path.c_str()), fi.file_type,
              IndexName(AVIFileIndexKind(f)));
  std::printf("  main header: %u frames, %u us per frame, %u streams, %ux%u\n", fi.length, fi.scale, fi.streams,
              fi.width, fi.height);
  // Streams are taken by index; one that cannot be opened is skipped, and each opened one is
  // released before the next.
  for (uint32_t n = 0; n < fi.streams; ++n) {
    AVISTREAM* s = AVIFileGetStream(f, 0, int32_t(n));
    if (!s) continue;
    AVISTREAMINFO i;
    AVIStreamInfo(s, &i);
    std::printf("  stream %u: ", n);
    if (i.type == kStreamVideo) {
      ShowVideo(s, i);
    } else if (i.type == kStreamAudio) {
      ShowSound(s, i);
    } else {
      char type[5];
      std::printf("'%s', %u samples\n", FourCCText(i.type, type), i.length);
    }
    if (i.name[0]) std::printf("            name \"%s\"\n", i.name);
    AVIStreamRelease(s);
  }
  AVIFileRelease(f);
  return 0;
}

int Frame(const std::string& path, int frame, const std::string& png) {
  AVISTREAM* s = AVIStreamOpenFromFile(path.c_str(), kStreamVideo, 0);
  if (!s) return Fail(path);
  AVISTREAMINFO i;
  AVIStreamInfo(s, &i);
  int status = 1;
  // frame is 1-based and main only passes values from 1 up, so it maps to stream position start +
  // frame - 1.
  if (uint32_t(frame) > i.length) {
    std::fprintf(stderr, "kepinfo: %s: frame %d is past the last frame (%u)\n", path.c_str(), frame, i.length);
  } else if (AVIGETFRAME* g = AVIStreamGetFrameOpen(s, nullptr)) {
    if (const uint8_t* dib = AVIStreamGetFrame(g, int32_t(i.start) + frame - 1)) {
      BitmapHeader h;
      std::memcpy(&h, dib, sizeof h);
      // The palette follows a 40-byte bitmap header; an 8-bit picture has 256 four-byte B, G, R,
      // reserved entries (1024 bytes) before its rows, other depths none.
      const uint8_t* palette = dib + 40;
      const uint8_t* rows = palette + (h.bit_count == 8 ? 1024 : 0);
      // Rows are padded to a multiple of 4 bytes: 101 pixels at 24 bits take 303 bytes and a
      // stride of 304.
      const size_t stride = (size_t(h.width) * h.bit_count / 8 + 3) & ~size_t(3);
      std::vector<uint8_t> rgb(size_t(h.width) * h.height * 3);
      for (int y = 0; y < h.height; ++y)
        for (int x = 0; x < h.width; ++x) {
          // Stored rows run bottom-up, so PNG row 0 comes from the last stored row.
          const uint8_t* row = rows + stride * size_t(h.height - 1 - y);
          const uint8_t* p = h.bit_count == 8 ? palette + 4 * row[x] : row + size_t(x) * (h.bit_count / 8);
          uint8_t* d = &rgb[(size_t(y) * h.width + x) * 3];
          // DIB colours are stored blue, green, red; they are swapped into R, G, B order for the
          // PNG.
          d[0] = p[2], d[1] = p[1], d[2] = p[0];
        }
      status = vtools::WritePng("kepinfo", png, rgb, h.width, h.height, 3) ? 0 : 1;
    } else {
      Fail(path);
    }
    AVIStreamGetFrameClose(g);
  } else {
    Fail(path);
  }
  AVIStreamRelease(s);
  return status;
}

int Sound(const std::string& path, const std::string& wav) {
  AVISTREAM* s = AVIStreamOpenFromFile(path.c_str(), kStreamAudio, 0);
  if (!s) return Fail(path);
  WaveFormat w{};
  int32_t size = sizeof w;
  AVIStreamReadFormat(s, 0, &w, &size);
  int status = 1;
  // A zero block_align is refused as well, since the read buffer below is sized from it.
  if (w.format_tag != kWavePcm || (w.bits_per_sample != 8 && w.bits_per_sample != 16) || !w.block_align) {
    std::fprintf(stderr, "kepinfo: %s: the sound is not 8- or 16-bit PCM\n", path.c_str());
  } else {
    vtools::WavWriter out;
    bool ok = out.Open(wav, w.samples_per_sec, w.channels, w.bits_per_sample);
    const int32_t start = AVIStreamStart(s), length = AVIStreamLength(s);
    std::vector<uint8_t> buffer(size_t(w.block_align) * 16384);
    // Reads up to 16384 samples at a time; a failed read or one that returns no samples stops the
    // loop, since at would not advance.
    for (int32_t at = 0; ok && at < length;) {
      int32_t bytes = 0, samples = 0;
      if (!AVIStreamRead(s, start + at, 16384, buffer.data(), int32_t(buffer.size()), &bytes, &samples) || !samples) {
        std::fprintf(stderr, "kepinfo: %s: %s (the sound stops there)\n", path.c_str(), AVIGetError());
        break;
      }
      ok = out.Write(buffer.data(), size_t(bytes));
      at += samples;
    }
    // Close runs even after a write failure so the WAV is finished, and the earlier failure is
    // kept.
    ok = out.Close() && ok;
    if (!ok) std::fprintf(stderr, "kepinfo: %s\n", out.error().c_str());
    status = ok ? 0 : 1;
  }
  AVIStreamRelease(s);
  return status;
}

}  // namespace

// Order 10 puts the exact RIFF/AVI signature test ahead of the other kinds.
KEPINFO_KIND(avi, "AVI", 10, Probe, Info, Frame, Sound);

}  // namespace kepinfo
