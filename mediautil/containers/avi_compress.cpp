// AVI layer, the codec choice and the compressing stream: uncompressed bitmaps come in,
// and go to the file as they are or as Motion-JPEG frames.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mediautil/containers/avi_internal.h"
#include "mediautil/images/jpeg.h"
#include "platform/profile.h"

namespace vell {

// Holds the state of one compressing stream. The options are copied at creation, `input` is set by
// AviCompressFormat before any frame, and `jpeg` is reused as each frame's output buffer.
struct AviCompressor {
  AVICOMPRESSOPTIONS options{};
  BitmapHeader input{};    // the uncompressed format handed in
  bool have_input = false;
  uint8_t palette[1024]{};  // 8-bit input: B, G, R, 0
  KepArray<uint8_t> jpeg;
};

namespace {

// Used when a Motion-JPEG setting has no ":Q" part.
constexpr int kDefaultJpegQuality = 90;

bool IsMjpeg(const AviCompressor* c) { return c->options.handler == kCodecMjpeg; }

}  // namespace

// An empty setting falls back to the profile, whose default is "DIB". The name before the first
// colon is matched without regard to case. The uncompressed names accept no colon, so "DIB:5" is
// rejected. Quality is stored as Q × 100, e.g. "mjpeg:75" gives 7500.
int32_t AVISaveOptions(AVICOMPRESSOPTIONS* options, const char* setting) {
  if (!options) return AviFail("No options record."), 0;
  char profile[64];
  if (!setting || !*setting) {
    ProfileGetString("Kestrune", kAviCodecKey, "DIB", profile, sizeof profile);
    setting = profile;
  }
  std::memset(options, 0, sizeof *options);
  options->type = kStreamVideo;
  const char* colon = std::strchr(setting, ':');
  const size_t name_length = colon ? size_t(colon - setting) : std::strlen(setting);
  // Requiring equal lengths keeps a prefix such as "MJ" from matching "MJPG".
  auto is = [&](const char* name) { return std::strlen(name) == name_length && !strncasecmp(setting, name, name_length); };
  if (!colon && (is("DIB") || is("none") || is("uncompressed") || is("raw"))) {
    options->handler = kCodecUncompressed;
    options->quality = 10000;
    return 1;
  }
  if (is("MJPG") || is("MJPEG")) {
    int quality = kDefaultJpegQuality;
    if (colon) {
      char* end = nullptr;
      const long q = std::strtol(colon + 1, &end, 10);
      // This rejects an empty number ("MJPG:"), trailing characters ("MJPG:75x") and values
      // outside 1..100.
      if (end == colon + 1 || *end || q < 1 || q > 100)
        return AviFail("The Motion-JPEG quality in \"%s\" is not a number from 1 to 100.", setting), 0;
      quality = int(q);
    }
    options->handler = kCodecMjpeg;
    options->quality = uint32_t(quality) * 100;
    return 1;
  }
  return AviFail("Unknown AVI codec setting \"%s\" (DIB, or MJPG with an optional :quality).", setting), 0;
}

// The new stream copies the plain stream's info but carries its own handler. It holds one
// reference on the plain stream and one on its file. The plain stream's handler and quality are
// also rewritten so that the written stream header names the chosen codec.
AVISTREAM* AVIMakeCompressedStream(AVISTREAM* plain, const AVICOMPRESSOPTIONS* options) {
  if (!plain || !options) return AviFail("No stream or options."), nullptr;
  if (plain->kind != AVI_STREAM_WRITE || plain->info.type != kStreamVideo)
    return AviFail("Only a video stream being written can be compressed."), nullptr;
  if (options->handler != kCodecUncompressed && options->handler != kCodecMjpeg) {
    char text[5];
    return AviFail("The AVI codec '%s' is not one we write.", FourCCText(options->handler, text)), nullptr;
  }
  AVISTREAM* s = KepNew<AVISTREAM>();
  AviCompressor* c = KepNew<AviCompressor>();
  if (!s || !c) {
    KepDelete(s);
    KepDelete(c);
    return AviFail("Out of memory."), nullptr;
  }
  c->options = *options;
  s->kind = AVI_STREAM_COMPRESS;
  s->refs = 1;
  s->info = plain->info;
  s->info.handler = options->handler;
  s->compressor = c;
  s->target = plain;
  ++plain->refs;
  ++plain->file->refs;
  plain->info.handler = options->handler;
  plain->info.quality = options->quality;
  return s;
}

// Only uncompressed 8-, 24- or 32-bit input is accepted, and after the first call the size and
// depth are fixed. Uncompressed formats pass straight through at `pos`. For Motion-JPEG, the
// target's format is written once, as 24 bits with a positive height, e.g. 640 × -480 input
// becomes 640 × 480 with image size 921600.
int32_t AviCompressFormat(AVISTREAM* s, int32_t pos, const void* format, int32_t size) {
  AviCompressor* c = s->compressor;
  BitmapHeader h;
  const uint8_t* fmt = static_cast<const uint8_t*>(format);
  if (!AviBitmapFormat(fmt, uint32_t(size), &h) || h.compression != kBitmapRgb ||
      (h.bit_count != 8 && h.bit_count != 24 && h.bit_count != 32))
    return AviFail("The frames to compress must be uncompressed bitmaps of 8 (with palette), 24 or 32 bits."), 0;
  if (c->have_input && (h.width != c->input.width || h.height != c->input.height || h.bit_count != c->input.bit_count))
    return AviFail("The picture format cannot change between frames."), 0;
  if (!IsMjpeg(c)) {
    if (!AviWriteFormat(s->target, pos, format, size)) return 0;
  } else if (!c->have_input) {
    BitmapHeader out{};
    out.header_size = 40;
    out.width = h.width;
    out.height = h.height < 0 ? -h.height : h.height;
    out.planes = 1;
    out.bit_count = 24;
    out.compression = kCodecMjpeg;
    out.image_size = uint32_t(out.width) * uint32_t(out.height) * 3;
    if (!AviWriteFormat(s->target, 0, &out, sizeof out)) return 0;
  }
  // The palette is refreshed on every call, so later 8-bit palette changes reach the JPEG encoder.
  if (h.bit_count == 8) AviBitmapPalette(fmt, uint32_t(size), c->palette);
  c->input = h;
  c->have_input = true;
  return 1;
}

// Buffers shorter than stride × height are refused. Uncompressed frames go through with the
// key-frame flag forced on. Motion-JPEG encodes a single picture, so one sample is written
// whatever `samples` asks for.
int32_t AviCompressWrite(AVISTREAM* s, int32_t start, int32_t samples, const void* buffer, int32_t size,
                         uint32_t flags, int32_t* samples_written, int32_t* bytes_written) {
  AviCompressor* c = s->compressor;
  if (!c->have_input) return AviFail("The stream's format must be set before its first frame."), 0;
  const BitmapHeader& h = c->input;
  const int width = h.width, height = h.height < 0 ? -h.height : h.height;
  // Rows are rounded up to 4 bytes, e.g. 101 pixels at 24 bits: 303 + 3 masked gives 304.
  const uint32_t stride = (uint32_t(width) * h.bit_count / 8 + 3) & ~3u;
  if (!buffer || size < 0 || uint64_t(size) < uint64_t(stride) * uint32_t(height))
    return AviFail("The frame holds %d bytes, too few for a %dx%d %u-bit picture.", size, width, height, h.bit_count), 0;
  if (!IsMjpeg(c))
    return AviWriteSamples(s->target, start, samples, buffer, size, flags | AVI_KEYFRAME, samples_written,
                           bytes_written);
  const uint8_t* bits = static_cast<const uint8_t*>(buffer);
  // Rows top first: bottom-up bitmaps are read from their last row.
  const uint8_t* const top = h.height < 0 ? bits : bits + ptrdiff_t(height - 1) * stride;
  // A negative step walks a bottom-up bitmap upward from its last row.
  const ptrdiff_t step = h.height < 0 ? ptrdiff_t(stride) : -ptrdiff_t(stride);
  char error[200];
  // The stored quality is scaled back, e.g. 9000 becomes JPEG quality 90.
  if (!JpegEncode(top, step, width, height, h.bit_count / 8, c->palette, int(c->options.quality / 100), &c->jpeg, error,
                  sizeof error))
    return AviFail("Motion-JPEG compression failed: %s", error), 0;
  return AviWriteSamples(s->target, start, 1, c->jpeg.data(), int32_t(c->jpeg.size()), AVI_KEYFRAME, samples_written,
                         bytes_written);
}

// Frees only the compressor record.
void AviCompressorFree(AviCompressor* c) { KepDelete(c); }

}  // namespace vell
