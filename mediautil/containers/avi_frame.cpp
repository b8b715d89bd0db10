// AVI layer, the frame getter: decodes video samples into packed bottom-up bitmaps.
//
// The codecs form a table: each entry names the compression codes it takes and a decoder
// that writes the picture, top row first, into a PixelTarget (or, for palette output,
// index rows). Decoders check the sample's length before touching it.
#include <algorithm>
#include <cstring>

#include "mediautil/containers/avi_internal.h"
#include "mediautil/images/jpeg.h"
#include "mediautil/containers/pixels.h"

namespace vell {

namespace {

enum CodecKind { CODEC_DIB, CODEC_PLANAR420, CODEC_PACKED, CODEC_MJPEG };

struct Codec {
  uint32_t code;  // compression field (FourCC or kBitmapRgb / kBitmapBitfields)
  CodecKind kind;
  bool u_first;   // planar 4:2:0: U plane before V
  PixelLayout layout;  // packed layouts (rows top first, unpadded)
  const char* name;
};

constexpr Codec kCodecs[] = {
    {kBitmapRgb, CODEC_DIB, false, PIX_BGR24, "uncompressed"},
    {kBitmapBitfields, CODEC_DIB, false, PIX_MASKS16, "uncompressed (bit fields)"},
    {FourCC("I420"), CODEC_PLANAR420, true, PIX_BGR24, "YUV 4:2:0 (I420)"},
    {FourCC("IYUV"), CODEC_PLANAR420, true, PIX_BGR24, "YUV 4:2:0 (IYUV)"},
    {FourCC("YV12"), CODEC_PLANAR420, false, PIX_BGR24, "YUV 4:2:0 (YV12)"},
    {FourCC("YUY2"), CODEC_PACKED, false, PIX_YUY2, "YUV 4:2:2 (YUY2)"},
    {FourCC("YUYV"), CODEC_PACKED, false, PIX_YUY2, "YUV 4:2:2 (YUYV)"},
    {FourCC("UYVY"), CODEC_PACKED, false, PIX_UYVY, "YUV 4:2:2 (UYVY)"},
    {FourCC("Y800"), CODEC_PACKED, false, PIX_GRAY8, "grey (Y800)"},
    {FourCC("GREY"), CODEC_PACKED, false, PIX_GRAY8, "grey (GREY)"},
    {FourCC("MJPG"), CODEC_MJPEG, false, PIX_BGR24, "Motion-JPEG"},
    {FourCC("mjpg"), CODEC_MJPEG, false, PIX_BGR24, "Motion-JPEG"},
};

const Codec* FindCodec(uint32_t compression) {
  for (const Codec& c : kCodecs)
    if (c.code == compression) return &c;
  return nullptr;
}

}  // namespace

const char* AVIVideoCodecName(uint32_t compression) {
  const Codec* c = FindCodec(compression);
  return c ? c->name : nullptr;
}

struct AVIGETFRAME {
  AVISTREAM* stream;
  const Codec* codec;
  BitmapHeader source;  // the stream's format
  int width, height;    // |height|
  bool source_top_down;
  PixelSource pixels;   // DIB sources: layout, palette, masks
  uint8_t palette[1024];
  uint32_t palette_applied;  // palette changes in `palette`
  uint32_t palette_frame;    // frame the palette is for
  uint8_t* output;           // kepmalloc: BitmapHeader, palette (8 bits), rows; made on first use
  uint32_t output_size;
  uint32_t output_bits;
  uint32_t output_stride;
  int64_t decoded;           // sample in the rows (-1: none or damaged)
  KepArray<uint8_t> sample;  // the compressed sample being decoded
  // For each frame, the chunk that holds its picture: an empty chunk shows the picture of
  // the last chunk before it that has one (kNoPicture: none, a black picture). Made once,
  // so that long runs of empty chunks cost nothing per frame.
  KepArray<uint32_t> picture_chunk;
};

namespace {

constexpr uint32_t kNoPicture = 0xFFFFFFFFu;

uint8_t* OutputRows(AVIGETFRAME* g) { return g->output + 40 + (g->output_bits == 8 ? 1024 : 0); }

// The rows as a top-down target (the bitmap is bottom-up).
PixelTarget OutputTarget(AVIGETFRAME* g) {
  uint8_t* rows = OutputRows(g);
  return {rows + ptrdiff_t(g->height - 1) * g->output_stride, -ptrdiff_t(g->output_stride), g->width, g->height,
          int(g->output_bits / 8)};
}

// Uncompressed bitmaps: the source row r (top first) and conversion or index copy.
bool DecodeDib(AVIGETFRAME* g, const uint8_t* data, uint32_t size) {
  const uint64_t row_bytes = PixelRowBytes(g->pixels.layout, uint32_t(g->width));
  const uint64_t stride = (uint64_t(g->width) * g->source.bit_count + 31) / 32 * 4;
  if (uint64_t(size) < stride * uint64_t(g->height - 1) + row_bytes)
    return AviFail("The frame holds %u bytes, too few for a %dx%d %u-bit picture.", size, g->width, g->height,
                   g->source.bit_count);
  const PixelTarget t = OutputTarget(g);
  for (int r = 0; r < g->height; ++r) {
    const uint8_t* src = data + stride * uint64_t(g->source_top_down ? r : g->height - 1 - r);
    uint8_t* dst = t.Row(r);
    if (g->output_bits == 8) {
      if (g->pixels.layout == PIX_INDEX8) {
        std::memcpy(dst, src, size_t(g->width));
      } else {
        const int bits = g->source.bit_count;  // 1 or 4
        for (int x = 0; x < g->width; ++x) {
          const int bit = x * bits;
          dst[x] = uint8_t((src[bit >> 3] >> (8 - bits - (bit & 7))) & ((1 << bits) - 1));
        }
      }
    } else {
      ConvertPixelRow(g->pixels, src, dst, g->width, t.bytes);
    }
  }
  return true;
}

bool DecodePlanar(AVIGETFRAME* g, const uint8_t* data, uint32_t size) {
  const uint64_t w = uint64_t(g->width), h = uint64_t(g->height);
  const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Planes packed tightly, or with rows padded to 4 bytes and the planes of an even
  // height as some writers store them.
  uint64_t y_stride = w, c_stride = cw, y_rows = h;
  const uint64_t tight = w * h + 2 * cw * ch;
  const uint64_t ps = (w + 3) & ~3ull, pcs = (cw + 3) & ~3ull, ph = (h + 1) & ~1ull;
  const uint64_t padded = ps * ph + 2 * pcs * (ph / 2);
  if (padded != tight && size == padded) {
    y_stride = ps;
    c_stride = pcs;
    y_rows = ph;
  } else if (size < tight) {
    return AviFail("The frame holds %u bytes, too few for a %dx%d YUV 4:2:0 picture.", size, g->width, g->height);
  }
  const uint8_t* y = data;
  const uint8_t* first = y + y_stride * y_rows;
  const uint8_t* second = first + c_stride * ((y_rows + 1) / 2);
  const uint8_t* u = g->codec->u_first ? first : second;
  const uint8_t* v = g->codec->u_first ? second : first;
  ConvertPlanar420(y, ptrdiff_t(y_stride), u, v, ptrdiff_t(c_stride), OutputTarget(g));
  return true;
}

bool DecodePacked(AVIGETFRAME* g, const uint8_t* data, uint32_t size) {
  const uint64_t row = PixelRowBytes(g->codec->layout, uint32_t(g->width));
  if (uint64_t(size) < row * uint64_t(g->height))
    return AviFail("The frame holds %u bytes, too few for a %dx%d %s picture.", size, g->width, g->height,
                   g->codec->name);
  const PixelTarget t = OutputTarget(g);
  const PixelSource src{g->codec->layout, nullptr, {}, false};
  for (int r = 0; r < g->height; ++r) ConvertPixelRow(src, data + row * uint64_t(r), t.Row(r), g->width, t.bytes);
  return true;
}

bool DecodeMjpeg(AVIGETFRAME* g, const uint8_t* data, uint32_t size) {
  char error[200];
  if (!JpegDecode(data, size, OutputTarget(g), error, sizeof error))
    return AviFail("The Motion-JPEG frame cannot be decoded: %s", error);
  return true;
}

// Sets up the pixel source of an uncompressed bitmap format; false when it is not one we read.
bool SetupDib(AVIGETFRAME* g, const AVISTREAM* s) {
  const BitmapHeader& h = g->source;
  PixelSource& p = g->pixels;
  p.palette = g->palette;
  p.keep_alpha = true;
  const uint8_t* masks = s->format + 40;  // after the 40-byte header (inside a longer one)
  const bool have_masks = s->format_size >= 52;
  switch (h.bit_count) {
    case 1: p.layout = PIX_INDEX1; break;
    case 4: p.layout = PIX_INDEX4; break;
    case 8: p.layout = PIX_INDEX8; break;
    case 16:
      p.layout = PIX_MASKS16;
      if (h.compression == kBitmapBitfields) {
        if (!have_masks) return AviFail("The 16-bit bit-field format has no masks.");
        p.masks[0] = Le32(masks), p.masks[1] = Le32(masks + 4), p.masks[2] = Le32(masks + 8);
      } else {
        p.masks[0] = 0x7C00, p.masks[1] = 0x03E0, p.masks[2] = 0x001F;
      }
      break;
    case 24:
      if (h.compression != kBitmapRgb) return AviFail("24-bit bitmaps have no bit fields.");
      p.layout = PIX_BGR24;
      break;
    case 32:
      p.layout = PIX_MASKS32;
      if (h.compression == kBitmapBitfields) {
        if (!have_masks) return AviFail("The 32-bit bit-field format has no masks.");
        p.masks[0] = Le32(masks), p.masks[1] = Le32(masks + 4), p.masks[2] = Le32(masks + 8);
      } else {
        p.masks[0] = 0xFF0000, p.masks[1] = 0xFF00, p.masks[2] = 0xFF;
      }
      break;
    default:
      return AviFail("Uncompressed bitmaps of %u bits are not supported.", h.bit_count);
  }
  if (h.bit_count <= 8 && h.compression != kBitmapRgb) return AviFail("Palette bitmaps have no bit fields.");
  return true;
}

// The fewest bytes a sample must hold to be a picture of the stream's size (checked before
// the picture buffer is made, so that damaged files cost no large allocations).
uint64_t FewestBytes(const AVIGETFRAME* g) {
  const uint64_t w = uint64_t(g->width), h = uint64_t(g->height);
  switch (g->codec->kind) {
    case CODEC_DIB: return (w * g->source.bit_count + 31) / 32 * 4 * (h - 1) + PixelRowBytes(g->pixels.layout, uint32_t(w));
    case CODEC_PLANAR420: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    case CODEC_PACKED: return PixelRowBytes(g->codec->layout, uint32_t(w)) * h;
    case CODEC_MJPEG: return 4;
  }
  return 0;
}

// Makes the picture buffer with its header; false when memory runs out.
bool MakeOutput(AVIGETFRAME* g) {
  if (g->output) return true;
  g->output = static_cast<uint8_t*>(kepmalloc(g->output_size));
  if (!g->output) return AviFail("Out of memory.");
  std::memset(g->output, 0, g->output_size);
  BitmapHeader out{};
  out.header_size = 40;
  out.width = g->width;
  out.height = g->height;
  out.planes = 1;
  out.bit_count = uint16_t(g->output_bits);
  out.compression = kBitmapRgb;
  out.image_size = g->output_stride * uint32_t(g->height);
  out.colors_used = g->output_bits == 8 ? 256 : 0;
  std::memcpy(g->output, &out, sizeof out);
  return true;
}

bool DecodeSample(AVIGETFRAME* g, const uint8_t* data, uint32_t size) {
  switch (g->codec->kind) {
    case CODEC_DIB: return DecodeDib(g, data, size);
    case CODEC_PLANAR420: return DecodePlanar(g, data, size);
    case CODEC_PACKED: return DecodePacked(g, data, size);
    case CODEC_MJPEG: return DecodeMjpeg(g, data, size);
  }
  return false;
}

}  // namespace

AVIGETFRAME* AVIStreamGetFrameOpen(AVISTREAM* s, const BitmapHeader* wanted) {
  KEPAVIInit();
  if (!s || s->kind != AVI_STREAM_READ) return AviFail("No stream to read frames from."), nullptr;
  if (s->info.type != kStreamVideo) return AviFail("The stream is not a video stream."), nullptr;
  BitmapHeader h;
  if (!AviBitmapFormat(s->format, s->format_size, &h)) return AviFail("The video format is damaged."), nullptr;
  const Codec* codec = FindCodec(h.compression);
  if (!codec) {
    char text[5];
    return AviFail("The AVI video codec '%s' is not supported.", FourCCText(h.compression, text)), nullptr;
  }
  AVIGETFRAME* g = KepNew<AVIGETFRAME>();
  if (!g) return AviFail("Out of memory."), nullptr;
  g->stream = s;
  g->codec = codec;
  g->source = h;
  g->width = h.width;
  g->height = h.height < 0 ? -h.height : h.height;
  // Uncompressed bitmaps with a negative height are stored top row first; YUV is always.
  g->source_top_down = h.height < 0;
  g->decoded = -1;
  AviFormatPalette(s, g->palette);
  if (codec->kind == CODEC_DIB && !SetupDib(g, s)) {
    KepDelete(g);
    return nullptr;
  }
  if (!g->picture_chunk.Resize(s->chunks.size())) {
    KepDelete(g);
    return AviFail("Out of memory."), nullptr;
  }
  for (uint32_t k = 0, shown = kNoPicture; k < s->chunks.size(); ++k)
    g->picture_chunk[k] = shown = s->chunks[k].size ? k : shown;
  const bool palette_source = codec->kind == CODEC_DIB && h.bit_count <= 8;
  uint32_t bits = palette_source ? 8 : (codec->kind == CODEC_DIB && h.bit_count == 32) ? 32 : 24;
  if (wanted && (wanted->bit_count == 24 || wanted->bit_count == 32)) bits = wanted->bit_count;
  g->output_bits = bits;
  g->output_stride = (uint32_t(g->width) * bits / 8 + 3) & ~3u;
  g->output_size = uint32_t(40 + (bits == 8 ? 1024 : 0) + uint64_t(g->output_stride) * uint32_t(g->height));
  return g;
}

const uint8_t* AVIStreamGetFrame(AVIGETFRAME* g, int32_t pos) {
  if (!g) return AviFail("No frame getter."), nullptr;
  AVISTREAM* s = g->stream;
  const int64_t frame = int64_t(pos) - int64_t(s->info.start);
  if (frame < 0 || uint64_t(frame) >= s->sample_count) return AviFail("Frame %d is outside the stream.", pos), nullptr;
  // The palette in force at this frame.
  const bool palette_source = g->codec->kind == CODEC_DIB && g->source.bit_count <= 8;
  if (palette_source) {
    if (uint32_t(frame) < g->palette_frame) {
      AviFormatPalette(s, g->palette);
      g->palette_applied = 0;
    }
    g->palette_frame = uint32_t(frame);
    if (!AviApplyPaletteChanges(s, uint32_t(frame), g->palette, &g->palette_applied)) return nullptr;
    if (g->output_bits != 8 && !s->palette_changes.empty()) g->decoded = -1;  // colours follow the palette
  }
  const uint32_t picture = g->picture_chunk[uint32_t(frame)];
  const int64_t k = picture == kNoPicture ? -1 : int64_t(picture);
  if (k < 0) {  // nothing before it: a black picture
    if (!MakeOutput(g)) return nullptr;
    std::memset(OutputRows(g), 0, size_t(g->output_stride) * uint32_t(g->height));
    g->decoded = -1;
  } else if (k != g->decoded) {
    const AviChunk& c = s->chunks[uint32_t(k)];
    g->decoded = -1;
    if (c.offset > s->file->file_size || c.size > s->file->file_size - c.offset)
      return AviFail("The data of frame %d lies outside the file.", pos), nullptr;
    if (c.size < FewestBytes(g))
      return AviFail("Frame %d holds %u bytes, too few for a %dx%d picture of its format.", pos, c.size, g->width,
                     g->height), nullptr;
    if (!g->sample.Resize(c.size)) return AviFail("Out of memory."), nullptr;
    if (!AviReadAt(s->file, c.offset, g->sample.data(), c.size))
      return AviFail("The data of frame %d cannot be read.", pos), nullptr;
    if (!MakeOutput(g) || !DecodeSample(g, g->sample.data(), c.size)) return nullptr;
    g->decoded = k;
  }
  if (palette_source && g->output_bits == 8) std::memcpy(g->output + 40, g->palette, 1024);
  return g->output;
}

void AVIStreamGetFrameClose(AVIGETFRAME* g) {
  if (!g) return;
  kepfree(g->output);
  KepDelete(g);
}

}  // namespace vell
