// GIF through giflib over memory: the first image of the file (of an animation, its first
// frame) placed on the logical screen, as 8-bit indices with the image's or the global
// colour table; saved as a single-image GIF89a from an 8-bit buffer.
#include <gif_lib.h>

#include <algorithm>

#include "mediautil/images/codec_util.h"

namespace vell {

namespace {

using namespace imgutil;

// The bytes giflib reads from, with `at` as the read position; ReadMem keeps `at` at or below
// `size`.
struct MemIn {
  const uint8_t* data;
  size_t size, at;
};

// Input callback for giflib: it copies at most the bytes that remain and returns that count, so a
// short count marks the end of the data. A negative request counts as zero. For example, with size
// 10, at 8 and n 5, it copies 2 bytes and `at` becomes 10.
int ReadMem(GifFileType* gif, GifByteType* buf, int n) {
  MemIn* m = static_cast<MemIn*>(gif->UserData);
  const size_t k = std::min<size_t>(size_t(std::max(n, 0)), m->size - m->at);
  std::memcpy(buf, m->data + m->at, k);
  m->at += k;
  return int(k);
}

// Output callback for the encoder: it appends each chunk to the vector given to EGifOpen as user
// data and reports all n bytes written.
int WriteMem(GifFileType* gif, const GifByteType* buf, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), buf, buf + n);
  return n;
}

// Accepts only the six-byte signatures GIF87a and GIF89a.
bool Probe(const uint8_t* d, size_t n) { return n >= 6 && !std::memcmp(d, "GIF8", 4) && (d[4] == '7' || d[4] == '9') && d[5] == 'a'; }

// Closes the decoder handle when the scope ends, so every early return in Header and Load releases
// it.
struct Closer {
  GifFileType* gif;
  ~Closer() {
    if (gif) DGifCloseFile(gif, nullptr);
  }
};

GifFileType* Open(MemIn* m, std::string* error) {
  int code = 0;
  GifFileType* gif = DGifOpen(m, ReadMem, &code);
  // Uses giflib's message for the open error code, or a fixed text when it has none.
  if (!gif) Fail(error, GifErrorString(code) ? GifErrorString(code) : "Not a GIF file.");
  return gif;
}

// Fills *h with the logical screen size before checking it, so *h is set even when the size is
// refused.
bool Header(const uint8_t* d, size_t n, ImageHeader* h, std::string* error) {
  if (!Probe(d, n)) return Fail(error, "Not a GIF file.");
  MemIn m{d, n, 0};
  Closer c{Open(&m, error)};
  if (!c.gif) return false;
  *h = ImageHeader{c.gif->SWidth, c.gif->SHeight, 8, 0};
  return ImageSizeAllowed(c.gif->SWidth, c.gif->SHeight, error);
}

const char* LastError(GifFileType* gif) {
  const char* s = GifErrorString(gif->Error);
  return s ? s : "Error reading the GIF file.";
}

// Header opens the data once to check the screen size; the decoder is then opened again on a fresh
// MemIn that starts at offset 0.
ImageBuffer* Load(const uint8_t* d, size_t n, std::string* error) {
  ImageHeader h;
  if (!Header(d, n, &h, error)) return nullptr;
  MemIn m{d, n, 0};
  Closer c{Open(&m, error)};
  if (!c.gif) return nullptr;
  GifFileType* gif = c.gif;
  ImageBuffer* im = ImageAlloc(gif->SWidth, gif->SHeight, 8, error);
  if (!im) return nullptr;
  // Every failure after allocation goes through here, so the buffer is freed before null is
  // returned.
  auto fail = [&](const char* why) {
    ImageFree(im);
    return FailNull(error, why);
  };
  const ColorMapObject* global = gif->SColorMap;
  // The background index is used only with a global colour table; without one, the uncovered area
  // stays at index 0.
  const uint8_t background = global ? uint8_t(gif->SBackGroundColor) : 0;
  // Only `width` bytes of each row are filled; the stride padding keeps the zeros from ImageAlloc.
  for (int32_t y = 0; y < im->height; ++y) std::memset(im->pixels + size_t(y) * im->stride, background, size_t(im->width));
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(LastError(gif));
    if (type == TERMINATE_RECORD_TYPE) return fail("The GIF file holds no image.");
    // Extensions are skipped by reading their sub-blocks until giflib returns a null block.
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail(LastError(gif));
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail(LastError(gif));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(LastError(gif));
    const GifImageDesc& desc = gif->Image;
    // A local colour table takes precedence over the global one; palette entries past the table
    // stay zero from ImageAlloc.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : global;
    if (map)
      for (int i = 0; i < map->ColorCount && i < 256; ++i) {
        im->palette[3 * i] = map->Colors[i].Red, im->palette[3 * i + 1] = map->Colors[i].Green;
        im->palette[3 * i + 2] = map->Colors[i].Blue;
      }
    im->colors = map ? std::min(map->ColorCount, 256) : 0;
    // The frame size is checked before the line buffer is sized from it.
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Width > kImageMaxSide || desc.Height > kImageMaxSide)
      return fail("The GIF image has an impossible size.");
    std::vector<GifPixelType> line(size_t(desc.Width));
    // Interlaced images arrive in four passes of rows.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      for (int r = desc.Interlace ? kStart[pass] : 0; r < desc.Height; r += desc.Interlace ? kStep[pass] : 1) {
        // The line is read before the bounds test so the decoder stays in step even when the row
        // is discarded.
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return fail(LastError(gif));
        const int y = desc.Top + r;
        if (y < 0 || y >= im->height) continue;
        uint8_t* dst = ImageRowTop(im, y);
        for (int x = 0; x < desc.Width; ++x)
          if (desc.Left + x < im->width) dst[desc.Left + x] = line[size_t(x)];
      }
    }
    // Only the first image is decoded; later frames are never read.
    return im;
  }
}

// Options are ignored. GIF stores its sizes in 16-bit fields, hence the 65535 limit.
bool Save(const ImageBuffer& im, const ImageSaveOptions&, std::vector<uint8_t>* out, std::string* error) {
  if (im.bits != 8) return Fail(error, "GIF files take 8-bit pictures only.");
  if (im.width > 65535 || im.height > 65535) return Fail(error, "The picture is too large for a GIF file.");
  out->clear();
  int code = 0;
  GifFileType* gif = EGifOpen(out, WriteMem, &code);
  if (!gif) return Fail(error, "Error creating the GIF file.");
  GifColorType colours[256];
  // All 256 palette entries are written whatever `colors` says.
  for (int i = 0; i < 256; ++i) colours[i] = GifColorType{im.palette[3 * i], im.palette[3 * i + 1], im.palette[3 * i + 2]};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  EGifSetGifVersion(gif, true);
  // Each step runs only if the ones before it succeeded.
  bool ok = map && EGifPutScreenDesc(gif, im.width, im.height, 8, 0, map) != GIF_ERROR &&
            EGifPutImageDesc(gif, 0, 0, im.width, im.height, false, nullptr) != GIF_ERROR;
  for (int32_t y = 0; y < im.height && ok; ++y) ok = EGifPutLine(gif, ImageRowTop(&im, y), im.width) != GIF_ERROR;
  GifFreeMapObject(map);
  // Close runs before `ok` is tested, so the handle is released even after a failed write.
  ok = EGifCloseFile(gif, &code) != GIF_ERROR && ok;
  return ok || Fail(error, "Error writing the GIF file.");
}

}  // namespace

const ImageCodec kGifCodec = {kImageGif, "GIF", ".gif", Probe, Header, Load, Save};

}  // namespace vell
