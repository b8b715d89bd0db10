// The still-image layer of the media library: read a picture file's header, load it into
// a bottom-up image buffer (with a palette for 8 bits or fewer), save a buffer, free it.
// PNG, JPEG, TIF and GIF go through libpng, libjpeg-turbo, libtiff and giflib; BMP, TGA and
// PCX are our own small codecs. Every format works on memory as well as on files, so other
// parts of the library (movie frames stored as JPEG or PNG) can decode from a buffer.
//
// Failure is a null or false result with the reason in `error`; nothing is thrown. A
// library that fails inside (a damaged file) counts as a failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vell {

enum ImageKind : int32_t {
  kImageBmp = 1,
  kImagePcx = 2,
  kImagePng = 3,
  kImageTga = 4,
  kImageTif = 5,
  kImageGif = 6,
  kImageJpeg = 7,
};

// Pictures larger than this are refused before anything is allocated.
constexpr int32_t kImageMaxSide = 32768;
constexpr uint64_t kImageMaxPixels = uint64_t(1) << 26;

// What a file's header says.
struct ImageHeader {
  int32_t width, height;
  int32_t bits;         // bits per pixel as stored (1, 4, 8, 15, 16, 24, 32, 48, 64)
  int32_t compression;  // TIF: the compression code; BMP: its compression field; else 0
};

// A bottom-up image: row 0 in memory is the bottom row of the picture.
struct ImageBuffer {
  int32_t width, height;
  int32_t bits;         // 8 (palette indices), 24 (blue, green, red) or 32 (blue, green, red, alpha)
  int32_t stride;       // bytes per row, a multiple of 4
  uint8_t* pixels;      // stride x height bytes (kepmalloc)
  int32_t colors;       // palette entries in use (8-bit images)
  uint8_t palette[768]; // R, G, B
};

// Allocates a zeroed buffer; null when the size is out of range (1..kImageMaxSide per side,
// at most kImageMaxPixels) or memory runs out. Free with ImageFree (null is ignored).
ImageBuffer* ImageAlloc(int32_t width, int32_t height, int32_t bits, std::string* error = nullptr);
void ImageFree(ImageBuffer* image);
// Row y counted from the top of the picture.
inline uint8_t* ImageRowTop(const ImageBuffer* image, int32_t y) {
  return image->pixels + size_t(image->height - 1 - y) * size_t(image->stride);
}
// Where a decoder writes a picture: `height` rows of `width` pixels, row r (counted from the
// top) at top + r * stride, `bytes` per pixel: 1 (palette indices or grey levels), 3 (blue,
// green, red) or 4 (blue, green, red, alpha). Bottom-up buffers have a negative stride.
struct PixelTarget {
  uint8_t* top;
  ptrdiff_t stride;
  int width, height;
  int bytes;
  uint8_t* Row(int r) const { return top + ptrdiff_t(r) * stride; }
};
// The rows of an image buffer as a target.
inline PixelTarget ImageTarget(ImageBuffer* image) {
  return {ImageRowTop(image, 0), -ptrdiff_t(image->stride), image->width, image->height, image->bits / 8};
}
// A picture much larger than the target it is decoded into (over twice its size, with a
// margin) is taken for damage by the decoders: its few bytes would otherwise cost the work
// and memory of the whole picture, most of it cut away.
inline bool PictureFarLargerThan(uint64_t width, uint64_t height, const PixelTarget& target) {
  return width > 2 * uint64_t(target.width) + 16 || height > 2 * uint64_t(target.height) + 16;
}
// Makes every pixel of the target black (alpha 255 in a 4-byte target, index 0 in a 1-byte one).
void PixelTargetClear(const PixelTarget& target);
// True when the size may be allocated; otherwise false with a message.
bool ImageSizeAllowed(int64_t width, int64_t height, std::string* error);
// Fills the palette with a grey ramp of `levels` entries (2, 4, 16 or 256).
void ImageGreyPalette(ImageBuffer* image, int32_t levels);
// Writes a grey ramp of `levels` entries (R, G, B) into `palette`.
void GreyRamp(uint8_t* palette, int32_t levels);

struct ImageSaveOptions {
  int32_t quality = 90;   // JPEG 1..100
  bool compress = false;  // TGA run-length, TIF deflate
};

// One still-image format.
struct ImageCodec {
  int32_t kind;
  const char* name;       // "BMP"
  const char* extension;  // ".bmp"
  // Cheap signature test on the first bytes (TGA, which has none, checks its header's sense).
  bool (*probe)(const uint8_t* data, size_t size);
  bool (*header)(const uint8_t* data, size_t size, ImageHeader* header, std::string* error);
  ImageBuffer* (*load)(const uint8_t* data, size_t size, std::string* error);
  // Encodes an 8-bit or 24-bit buffer (32-bit is written without its alpha where the
  // format has none); false when the format cannot take the buffer or encoding failed.
  bool (*save)(const ImageBuffer& image, const ImageSaveOptions& options, std::vector<uint8_t>* out,
               std::string* error);
};

// The codec of a kind, or null.
const ImageCodec* ImageCodecFor(int32_t kind);
// The codec whose extension the path ends with (case ignored), or null.
const ImageCodec* ImageCodecForPath(const char* path);
// The codec whose signature the data carries (TGA last), or null.
const ImageCodec* ImageCodecForData(const uint8_t* data, size_t size);

// Files. Reading takes the whole file into memory (at most 1 GB).
bool ImageReadFile(const char* path, std::vector<uint8_t>* data, std::string* error);
bool ImageFileHeader(int32_t kind, const char* path, ImageHeader* header, std::string* error);
ImageBuffer* ImageFileLoad(int32_t kind, const char* path, std::string* error);
bool ImageFileSave(int32_t kind, const char* path, const ImageBuffer& image, const ImageSaveOptions& options,
                   std::string* error);

// The codecs, one per file.
extern const ImageCodec kBmpCodec, kPcxCodec, kPngCodec, kTgaCodec, kTifCodec, kGifCodec, kJpegCodec;

}  // namespace vell
