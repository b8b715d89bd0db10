// The QuickTime layer: QTFile (pictures) and QTSFile (sound) over our movie reader.
//
// Pictures: frame k of F is the video sample shown at movie time k x D / F, D being the
// video track's span; a sample already in `pixels` is not decoded again. Sound: the track's
// PCM sample frames in order, preceded by silence when an edit list starts the track late.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "kepqt.h"
#include "mediautil/containers/pixels.h"
#include "mediautil/containers/qt_movie.h"
#include "mediautil/images/jpeg.h"
#include "mediautil/images/png.h"

namespace vell {

namespace {

thread_local char g_error[512];
int g_state = 0;  // 0: not started; 1: started (our reader is always available)

constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kMaxPixels = 8192ull * 8192ull;

bool SetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error, sizeof g_error, format, args);
  va_end(args);
  return false;
}

void Start() {
  if (g_state == 1) return;
  PixelTablesInit();
  g_state = 1;
}

// Known names of codecs we do not decode, for the messages.
const char* CodecNote(uint32_t codec) {
  static const struct {
    uint32_t codec;
    const char* name;
  } kNames[] = {
      {QtType("avc1"), " (H.264)"},     {QtType("avc3"), " (H.264)"},      {QtType("hvc1"), " (HEVC)"},
      {QtType("hev1"), " (HEVC)"},      {QtType("mp4v"), " (MPEG-4 video)"}, {QtType("mp4a"), " (MPEG-4 audio)"},
      {QtType("ap4h"), " (ProRes)"},    {QtType("apcn"), " (ProRes)"},     {QtType("av01"), " (AV1)"},
      {QtType("vp09"), " (VP9)"},       {QtType("ac-3"), " (AC-3)"},        {QtType("alac"), " (Apple Lossless)"},
      {QtType("Opus"), " (Opus)"},      {QtType(".mp3"), " (MP3)"},         {QtType("fl32"), " (32-bit float)"},
      {QtType("fl64"), " (64-bit float)"}, {QtType("in32"), " (32-bit integer)"}, {QtType("ima4"), " (IMA ADPCM)"},
  };
  for (const auto& n : kNames)
    if (n.codec == codec) return n.name;
  return "";
}

enum VideoKind { VIDEO_PACKED, VIDEO_JPEG, VIDEO_PNG };

bool VideoKindOf(const QtTrack* t, VideoKind* kind, PixelLayout* layout) {
  *kind = VIDEO_PACKED;
  switch (t->codec) {
    case QtType("raw "):
      if (t->depth == 24) *layout = PIX_RGB24;
      else if (t->depth == 32) *layout = PIX_ARGB32;
      else if (t->depth == 16) *layout = PIX_RGB555BE;
      else return false;
      return true;
    case QtType("2vuy"): *layout = PIX_UYVY; return true;
    case QtType("yuvs"): *layout = PIX_YUY2; return true;
    case QtType("jpeg"): *kind = VIDEO_JPEG; return true;
    case QtType("png "): *kind = VIDEO_PNG; return true;
    default: return false;
  }
}

// Reduces num / den to fit 32 bits each (exactly when the fraction allows).
void ReduceRate(uint64_t num, uint64_t den, uint32_t* out_num, uint32_t* out_den) {
  uint64_t a = num, b = den;
  while (b) {
    const uint64_t r = a % b;
    a = b;
    b = r;
  }
  if (a > 1) num /= a, den /= a;
  while (num > 0xFFFFFFFFu || den > 0xFFFFFFFFu) num >>= 1, den >>= 1;
  *out_num = uint32_t(num ? num : 1);
  *out_den = uint32_t(den ? den : 1);
}

}  // namespace

// The picture reader with its working storage; QTFILE comes first so that the caller's
// pointer is the record's.
struct QtPictureRecord {
  QTFILE pub;
  uint64_t lead;  // media time units before the track starts (an empty edit)
  VideoKind kind;
  PixelLayout layout;
  KepArray<uint8_t> sample;   // the sample being decoded
  KepArray<uint8_t> scratch;  // a picture of the sample's own size, when it differs from the box
};

struct QtSoundRecord {
  QTSFILE pub;
  uint64_t lead_frames;   // silence in front of the track
  uint32_t first_sample;  // samples skipped at the start of the media
  KepArray<uint8_t> data;
};
static_assert(std::is_standard_layout_v<QtPictureRecord> && std::is_standard_layout_v<QtSoundRecord>,
              "the caller's record is the first member");

namespace {

QtPictureRecord* RecordOf(QTFILE* q) { return reinterpret_cast<QtPictureRecord*>(q); }
QtSoundRecord* RecordOf(QTSFILE* s) { return reinterpret_cast<QtSoundRecord*>(s); }

// Movie time scale, with the media's when the movie header has none.
uint32_t MovieScale(const QtMovie* m, const QtTrack* t) { return m->time_scale ? m->time_scale : t->time_scale; }

// Converts a movie time span into the media's units.
uint64_t ToMedia(uint64_t movie_time, uint32_t movie_scale, uint32_t media_scale) {
  return movie_scale ? uint64_t((unsigned __int128)movie_time * media_scale / movie_scale) : movie_time;
}

bool DecodeSample(QtPictureRecord* r, const QtTrack* t, const uint8_t* data, uint32_t size, const PixelTarget& dst) {
  char error[200];
  switch (r->kind) {
    case VIDEO_JPEG:
      if (!JpegDecode(data, size, dst, error, sizeof error)) return SetError("The JPEG frame cannot be decoded: %s", error);
      return true;
    case VIDEO_PNG:
      if (!PngDecode(data, size, dst, error, sizeof error)) return SetError("The PNG frame cannot be decoded: %s", error);
      return true;
    case VIDEO_PACKED: {
      const uint64_t row = PixelRowBytes(r->layout, uint32_t(dst.width));
      // Rows may be padded: the sample's size tells by how much.
      const uint64_t stride = std::max<uint64_t>(row, size / uint32_t(dst.height));
      if (uint64_t(size) < stride * uint64_t(dst.height - 1) + row)
        return SetError("The frame holds %u bytes, too few for a %dx%d picture.", size, dst.width, dst.height);
      const PixelSource src{r->layout, nullptr, {}, true};
      for (int y = 0; y < dst.height; ++y) ConvertPixelRow(src, data + stride * uint64_t(y), dst.Row(y), dst.width, 4);
      return true;
    }
  }
  (void)t;
  return false;
}

// Draws sample `sample` into pixels.
bool DrawSample(QtPictureRecord* r, const QtTrack* t, uint32_t sample) {
  QTFILE* q = &r->pub;
  uint64_t offset;
  uint32_t size;
  if (!QtSampleSpan(t, sample, &offset, &size)) return SetError("Frame sample %u is not in the movie.", sample + 1);
  if (offset > q->movie->file_size || size > q->movie->file_size - offset)
    return SetError("The data of frame sample %u lies outside the file.", sample + 1);
  if (!r->sample.Resize(size)) return SetError("Out of memory.");
  if (size && !QtRead(q->movie, offset, r->sample.data(), size))
    return SetError("The data of frame sample %u cannot be read.", sample + 1);
  const int w = int(t->width), h = int(t->height);
  if (w == q->width && h == q->height)
    return DecodeSample(r, t, r->sample.data(), size, {q->pixels, q->pitch, q->width, q->height, 4});
  // The sample's own size differs from the movie box: decode, then scale to the box.
  if (!r->scratch.Resize(uint64_t(w) * uint32_t(h) * 4)) return SetError("Out of memory.");
  if (!DecodeSample(r, t, r->sample.data(), size, {r->scratch.data(), ptrdiff_t(w) * 4, w, h, 4})) return false;
  for (int y = 0; y < q->height; ++y) {
    const uint8_t* src = r->scratch.data() + size_t(uint64_t(y) * uint32_t(h) / uint32_t(q->height)) * w * 4;
    uint8_t* dst = q->pixels + size_t(y) * q->pitch;
    for (int x = 0; x < q->width; ++x) std::memcpy(dst + 4 * x, src + 4 * (uint64_t(x) * uint32_t(w) / uint32_t(q->width)), 4);
  }
  return true;
}

}  // namespace

}  // namespace vell

using namespace vell;

extern "C" {

const char* QTFileGetError(void) { return g_error; }

void KEPQTShutdown(void) { g_state = 0; }

QTFILE* QTFileOpen(const char* path, uint32_t rate_num, uint32_t rate_den) {
  (void)rate_num;
  (void)rate_den;
  Start();
  if (!path || !*path) return SetError("No file name given."), nullptr;
  QtMovie* m = QtMovieOpen(path, g_error, sizeof g_error);
  if (!m) return nullptr;
  auto fail = [m](const char* format, const char* a = "", const char* b = "") {
    SetError(format, a, b);
    QtMovieClose(m);
    return static_cast<QTFILE*>(nullptr);
  };
  const int32_t index = QtFindTrack(m, kQtHandlerVideo, 0);
  if (index < 0) return fail("%s has no video track.", path);
  const QtTrack* t = m->tracks[index];
  VideoKind kind;
  PixelLayout layout = PIX_RGB24;
  char codec[5];
  if (!VideoKindOf(t, &kind, &layout)) {
    if (t->codec == QtType("raw ")) return fail("The movie's uncompressed video of %s bits is not supported.", std::to_string(t->depth).c_str());
    return fail("The movie's video codec '%s'%s is not supported.", QtTypeText(t->codec, codec), CodecNote(t->codec));
  }
  if (!t->sample_count) return fail("The movie's video track has no frames.");
  const uint32_t w = t->display_width ? t->display_width : t->width;
  const uint32_t h = t->display_height ? t->display_height : t->height;
  if (!w || !h || !t->width || !t->height || w > kMaxSide || h > kMaxSide || t->width > kMaxSide ||
      t->height > kMaxSide || uint64_t(w) * h > kMaxPixels || uint64_t(t->width) * t->height > kMaxPixels)
    return fail("The movie's picture size is unusable.");
  QtPictureRecord* r = KepNew<QtPictureRecord>();
  uint8_t* pixels = static_cast<uint8_t*>(kepmalloc(w * 4 * h));
  if (!r || !pixels) {
    KepDelete(r);
    kepfree(pixels);
    return fail("Out of memory.");
  }
  for (uint32_t i = 0; i < w * h; ++i) pixels[4 * i] = pixels[4 * i + 1] = pixels[4 * i + 2] = 0, pixels[4 * i + 3] = 255;
  QTFILE* q = &r->pub;
  r->kind = kind;
  r->layout = layout;
  q->width = int32_t(w);
  q->height = int32_t(h);
  q->pitch = int32_t(w * 4);
  q->bits = 32;
  q->pixels = pixels;
  q->movie = m;
  q->track = uint32_t(index);
  // Times of the picture reader are in the video media's units, so that rates come out
  // exactly (the movie's own time scale is often coarser). The span runs from the movie's
  // start, an empty edit in front included, to the end of the media; the frames are the
  // samples shown in it, plus as many black ones as the empty edit lasts.
  const uint32_t movie_scale = MovieScale(m, t);
  q->time_scale = t->time_scale ? t->time_scale : movie_scale;
  r->lead = ToMedia(t->movie_start, movie_scale, q->time_scale);
  uint64_t media_end = t->media_duration;
  if (!media_end) media_end = QtSampleTime(t, t->sample_count - 1) + 1;
  const uint32_t first_shown = t->media_start ? QtSampleAt(t, t->media_start) : 0;
  const uint64_t shown = t->sample_count - first_shown;
  uint64_t span = media_end > t->media_start ? media_end - t->media_start : 0;
  if (!span) span = shown;
  const uint64_t lead_frames = std::min<uint64_t>(uint64_t((unsigned __int128)r->lead * shown / span), 0x40000000);
  q->frames = uint32_t(shown + lead_frames);
  q->duration = r->lead + span;
  ReduceRate(uint64_t(q->time_scale ? q->time_scale : 15) * q->frames, q->duration, &q->rate_num, &q->rate_den);
  q->has_sound = QtFindTrack(m, kQtHandlerSound, 0) >= 0;
  q->drawn_sample = -1;
  return q;
}

int32_t QTFileGet(QTFILE* q) {
  if (!q) return SetError("No reader."), -1;
  QtPictureRecord* r = RecordOf(q);
  const QtMovie* m = q->movie;
  const QtTrack* t = m->tracks[q->track];
  if (!q->frames) return SetError("The movie has no frames."), -1;
  const uint64_t time = uint64_t((unsigned __int128)q->next_frame * q->duration / q->frames);
  const uint64_t next = uint64_t((unsigned __int128)(q->next_frame + 1ull) * q->duration / q->frames);
  q->current_time = time;
  ++q->next_frame;
  q->frame_bytes = 0;
  if (time < r->lead) {  // before the track starts: black
    if (q->drawn_sample != -2) {
      for (int32_t i = 0; i < q->width * q->height; ++i) std::memset(q->pixels + 4 * i, 0, 3);
      q->drawn_sample = -2;
    }
    return 0;
  }
  const uint32_t sample = QtSampleAt(t, time - r->lead + t->media_start);
  uint64_t offset;
  uint32_t size = 0;
  if (QtSampleSpan(t, sample, &offset, &size)) q->frame_bytes = size;
  // The sound stored for the same span.
  for (uint32_t i = 0; i < m->track_count; ++i) {
    const QtTrack* s = m->tracks[i];
    if (s->handler == kQtHandlerSound && s->pcm != QT_PCM_NONE && q->time_scale)
      q->frame_bytes += uint32_t(std::min<unsigned __int128>(
          (unsigned __int128)(next - time) * s->sample_rate / q->time_scale * s->bytes_per_frame, 1u << 30));
  }
  if (int64_t(sample) == q->drawn_sample) return 0;
  if (!DrawSample(r, t, sample)) {
    q->drawn_sample = -1;  // the picture may be partly drawn
    return -1;
  }
  q->drawn_sample = sample;
  return 0;
}

void QTFileGoto(QTFILE* q, uint32_t frame) {
  if (q) q->next_frame = frame ? frame - 1 : 0;
}

void QTFileClose(QTFILE* q) {
  if (!q) return;
  kepfree(q->pixels);
  QtMovieClose(q->movie);
  KepDelete(RecordOf(q));
}

QTSFILE* QTSFileOpen(const char* path, uint32_t track) {
  Start();
  if (!path || !*path) return SetError("No file name given."), nullptr;
  QtMovie* m = QtMovieOpen(path, g_error, sizeof g_error);
  if (!m) return nullptr;
  const uint32_t wanted = track ? track : 1;
  const int32_t index = QtFindTrack(m, kQtHandlerSound, wanted - 1);
  char codec[5];
  const QtTrack* t = index >= 0 ? m->tracks[index] : nullptr;
  if (!t || t->pcm == QT_PCM_NONE) {
    if (!t) SetError("%s has no sound track %u.", path, wanted);
    else if (t->pcm_float) SetError("The movie's sound is floating-point PCM, which is not supported.");
    else SetError("The movie's sound codec '%s'%s is not supported (%u bits, %u channel%s).", QtTypeText(t->codec, codec),
                  CodecNote(t->codec), t->sample_bits, t->channels, t->channels == 1 ? "" : "s");
    QtMovieClose(m);
    return nullptr;
  }
  QtSoundRecord* r = KepNew<QtSoundRecord>();
  if (!r) {
    QtMovieClose(m);
    return SetError("Out of memory."), nullptr;
  }
  QTSFILE* s = &r->pub;
  s->movie = m;
  s->track = uint32_t(index);
  s->rate = t->sample_rate;
  s->bits = t->sample_bits == 8 ? 8 : 16;
  s->channels = t->channels;
  s->sample_bytes = s->channels * s->bits / 8;
  s->time_scale = MovieScale(m, t);
  s->duration = m->duration;
  const int32_t video = QtFindTrack(m, kQtHandlerVideo, 0);
  s->frame_time_units = video >= 0 ? uint64_t(m->tracks[video]->sample_count) * s->time_scale : 0;
  r->lead_frames = s->time_scale ? uint64_t((unsigned __int128)t->movie_start * s->rate / s->time_scale) : 0;
  r->first_sample = t->media_start ? QtSampleAt(t, t->media_start) : 0;
  const uint64_t frames = t->sample_count > r->first_sample ? t->sample_count - r->first_sample : 0;
  s->total_frames = frames ? r->lead_frames + frames : 0;
  s->total_bytes = s->total_frames * s->sample_bytes;
  return s;
}

namespace {

// Converts `frames` stored sample frames into the delivered format.
void ConvertSound(const QtTrack* t, const uint8_t* in, uint64_t frames, uint8_t* out) {
  const uint32_t bytes = t->sample_bits / 8;
  const bool big = t->pcm == QT_PCM_BIG;
  for (uint64_t f = 0; f < frames; ++f) {
    const uint8_t* frame = in + f * t->bytes_per_frame;
    for (uint32_t c = 0; c < t->channels; ++c) {
      const uint8_t* v = frame + c * bytes;
      if (bytes == 1) {
        *out++ = uint8_t(t->pcm_signed ? v[0] ^ 0x80 : v[0]);
        continue;
      }
      // 16 bits, or the upper 16 of 24.
      uint8_t hi = big ? v[0] : v[bytes - 1];
      const uint8_t lo = big ? v[1] : v[bytes - 2];
      if (!t->pcm_signed) hi ^= 0x80;
      *out++ = lo;
      *out++ = hi;
    }
  }
}

}  // namespace

uint32_t QTSFileGet(QTSFILE* s, void* destination, uint32_t count) {
  if (!s || !destination || !s->sample_bytes) return 0;
  QtSoundRecord* r = RecordOf(s);
  const QtTrack* t = s->movie->tracks[s->track];
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint64_t want = std::min<uint64_t>(count / s->sample_bytes, s->total_frames - std::min(s->position, s->total_frames));
  const uint8_t silence = s->bits == 8 ? 0x80 : 0;
  uint32_t done = 0;
  while (want) {
    uint64_t n;
    if (s->position < r->lead_frames) {
      n = std::min(want, r->lead_frames - s->position);
      std::memset(out, silence, n * s->sample_bytes);
    } else {
      const uint32_t sample = uint32_t(r->first_sample + (s->position - r->lead_frames));
      uint32_t chunk, first;
      n = 1;
      if (QtChunkOf(t, sample, &chunk, &first)) {
        const uint32_t end = chunk + 1 < t->chunk_first.size() ? std::min(t->chunk_first[chunk + 1], t->sample_count)
                                                                 : t->sample_count;
        n = std::min<uint64_t>({want, uint64_t(end - sample), 16384});
        const uint64_t offset = t->chunk_offsets[chunk] + uint64_t(sample - first) * t->bytes_per_frame;
        const uint64_t bytes = n * t->bytes_per_frame;
        if (r->data.Resize(bytes) && QtRead(s->movie, offset, r->data.data(), uint32_t(bytes))) {
          ConvertSound(t, r->data.data(), n, out);
        } else {
          std::memset(out, silence, n * s->sample_bytes);  // unreadable: silence of the same length
        }
      } else {
        std::memset(out, silence, s->sample_bytes);
      }
    }
    out += n * s->sample_bytes;
    done += uint32_t(n * s->sample_bytes);
    s->position += n;
    want -= n;
  }
  return done;
}

void QTSFileGoto(QTSFILE* s, uint32_t milliseconds) {
  if (s) s->position = std::min<uint64_t>(uint64_t(milliseconds) * s->rate / 1000, s->total_frames);
}

void QTSFileClose(QTSFILE* s) {
  if (!s) return;
  QtMovieClose(s->movie);
  KepDelete(RecordOf(s));
}

}  // extern "C"
