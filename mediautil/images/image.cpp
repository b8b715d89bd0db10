// The still-image layer's common part: buffers, the codec table and file access.
#include "mediautil/images/image.h"

#include <strings.h>

#include <cstring>

#include "kepfile.h"
#include "kepmem.h"

namespace vell {

namespace {

// Both the data and the path lookups return the first match in this order; TGA has no signature
// and its probe only checks its header's sense, so it comes last.
const ImageCodec* const kCodecs[] = {&kBmpCodec, &kPcxCodec, &kPngCodec, &kTifCodec,
                                     &kGifCodec, &kJpegCodec, &kTgaCodec};

// Takes a std::string so size messages can be built from numbers.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

// 64-bit arguments let out-of-range sizes from headers be judged without wrapping. For example,
// 8192 x 8192 is exactly kImageMaxPixels and passes, while 8193 x 8192 is refused.
bool ImageSizeAllowed(int64_t width, int64_t height, std::string* error) {
  if (width < 1 || height < 1) return Fail(error, "The picture has no pixels.");
  if (width > kImageMaxSide || height > kImageMaxSide || uint64_t(width) * uint64_t(height) > kImageMaxPixels)
    return Fail(error, "The picture is too large (" + std::to_string(width) + " x " + std::to_string(height) + ").");
  return true;
}

ImageBuffer* ImageAlloc(int32_t width, int32_t height, int32_t bits, std::string* error) {
  if (!ImageSizeAllowed(width, height, error)) return nullptr;
  if (bits != 8 && bits != 24 && bits != 32) {
    Fail(error, "Unsupported buffer depth.");
    return nullptr;
  }
  // Rounds each row up to a whole number of 32-bit words. For example, width 3 at 24 bits is 72
  // bits, which rounds up to 3 words, so the stride is 12 bytes.
  const int32_t stride = int32_t((int64_t(width) * bits + 31) / 32 * 4);
  const uint64_t bytes = uint64_t(stride) * uint64_t(height);
  ImageBuffer* image = static_cast<ImageBuffer*>(kepmalloc(sizeof(ImageBuffer)));
  // The pixel block is requested only when the header was allocated and its size fits the 32-bit
  // count kepmalloc takes.
  uint8_t* pixels = image && bytes < 0xFFFFFFF0u ? static_cast<uint8_t*>(kepmalloc(uint32_t(bytes))) : nullptr;
  if (!pixels) {
    kepfree(image);
    Fail(error, "Out of memory.");
    return nullptr;
  }
  // The zeroed header leaves `colors` at 0 and the palette black.
  std::memset(image, 0, sizeof *image);
  std::memset(pixels, 0, size_t(bytes));
  image->width = width;
  image->height = height;
  image->bits = bits;
  image->stride = stride;
  image->pixels = pixels;
  return image;
}

void ImageFree(ImageBuffer* image) {
  if (!image) return;
  kepfree(image->pixels);
  kepfree(image);
}

// Rows are reached through the stride, so bottom-up targets clear the same way. Four-byte pixels
// get opaque black; all other depths are zeroed.
void PixelTargetClear(const PixelTarget& t) {
  for (int r = 0; r < t.height; ++r) {
    uint8_t* d = t.Row(r);
    if (t.bytes != 4) {
      std::memset(d, 0, size_t(t.width) * size_t(t.bytes));
      continue;
    }
    for (int x = 0; x < t.width; ++x, d += 4) d[0] = d[1] = d[2] = 0, d[3] = 255;
  }
}

void GreyRamp(uint8_t* palette, int32_t levels) {
  // Entry i is i x 255 / (levels - 1). For example, levels 4 gives 0, 85, 170 and 255; a single
  // level gives 0.
  for (int32_t i = 0; i < levels; ++i) std::memset(palette + 3 * i, int(i * 255 / (levels > 1 ? levels - 1 : 1)), 3);
}

void ImageGreyPalette(ImageBuffer* image, int32_t levels) {
  image->colors = levels;
  GreyRamp(image->palette, levels);
}

const ImageCodec* ImageCodecFor(int32_t kind) {
  for (const ImageCodec* c : kCodecs)
    if (c->kind == kind) return c;
  return nullptr;
}

const ImageCodec* ImageCodecForPath(const char* path) {
  const char* dot = path ? std::strrchr(path, '.') : nullptr;
  // A slash after the last dot means the dot belongs to a directory name, so the path has no
  // extension.
  if (!dot || std::strchr(dot, '/')) return nullptr;
  for (const ImageCodec* c : kCodecs)
    if (!strcasecmp(dot, c->extension)) return c;
  // Aliases that are not a codec's main extension.
  if (!strcasecmp(dot, ".jpeg") || !strcasecmp(dot, ".jpe")) return &kJpegCodec;
  if (!strcasecmp(dot, ".tiff")) return &kTifCodec;
  return nullptr;
}

const ImageCodec* ImageCodecForData(const uint8_t* data, size_t size) {
  for (const ImageCodec* c : kCodecs)
    if (c->probe(data, size)) return c;
  return nullptr;
}

bool ImageReadFile(const char* path, std::vector<uint8_t>* data, std::string* error) {
  KEPFILE* f = KEPFileOpen(0, path, KEPFILE_READ);
  if (!f) return Fail(error, std::string("Error opening: ") + (path ? path : ""));
  const uint64_t size = KEPFileSize(f);
  // Caps the read at 1 GiB, which also keeps the size within the uint32_t count passed to
  // KEPFileGetNB.
  if (size > (uint64_t(1) << 30)) {
    KEPFileClose(f);
    return Fail(error, "The file is too large for a still image.");
  }
  data->resize(size_t(size));
  const uint32_t got = size ? KEPFileGetNB(f, data->data(), uint32_t(size)) : 0;
  KEPFileClose(f);
  // A short read fails, and `data` keeps its resized length.
  if (got != size) return Fail(error, "Error reading the file.");
  return true;
}

bool ImageFileHeader(int32_t kind, const char* path, ImageHeader* header, std::string* error) {
  const ImageCodec* c = ImageCodecFor(kind);
  std::vector<uint8_t> data;
  // The kind is checked before the file is read.
  if (!c) return Fail(error, "Unknown still-image kind.");
  return ImageReadFile(path, &data, error) && c->header(data.data(), data.size(), header, error);
}

ImageBuffer* ImageFileLoad(int32_t kind, const char* path, std::string* error) {
  const ImageCodec* c = ImageCodecFor(kind);
  std::vector<uint8_t> data;
  if (!c) {
    Fail(error, "Unknown still-image kind.");
    return nullptr;
  }
  if (!ImageReadFile(path, &data, error)) return nullptr;
  return c->load(data.data(), data.size(), error);
}

bool ImageFileSave(int32_t kind, const char* path, const ImageBuffer& image, const ImageSaveOptions& options,
                   std::string* error) {
  const ImageCodec* c = ImageCodecFor(kind);
  std::vector<uint8_t> out;
  if (!c) return Fail(error, "Unknown still-image kind.");
  // The picture is encoded fully in memory first, so an encoding failure creates no file.
  if (!c->save(image, options, &out, error)) return false;
  KEPFILE* f = KEPFileCreate(65536, path);
  if (!f) return Fail(error, std::string("Error creating: ") + path);
  const uint32_t put = KEPFilePutNB(f, out.data(), uint32_t(out.size()));
  // Flushes before write_error is tested, so buffered bytes are counted as written.
  KEPFileFlush(f, 0);
  const bool ok = put == out.size() && !f->write_error;
  KEPFileClose(f);
  if (!ok) {
    // A partly written file is erased rather than left behind.
    KEPFileErase(path);
    return Fail(error, std::string("Error writing: ") + path);
  }
  return true;
}

}  // namespace vell
