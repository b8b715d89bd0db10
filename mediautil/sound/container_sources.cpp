// AVI and QuickTime / ISO base media movies as sound sources, through the library's AVI and
// QuickTime layers: the PCM of an AVI audio stream, or of a movie's sound track. A file the
// layer reads as a movie whose sound cannot be had says why (kind 4) before the reader's
// error; other files are left to the next kind.
#include <cstdio>
#include <cstring>

#include "kepavi.h"
#include "kepqt.h"
#include "mediautil/containers/avi.h"
#include "mediautil/containers/qt_movie.h"
#include "mediautil/sound/sfile_reader.h"

namespace vell {
namespace {

// Frame numbers of start and end count the movie's pictures: num / den per second; a movie
// without pictures counts at the sound-only rate.
void SetFrameRate(SFileReader* r, uint64_t num, uint64_t den) {
  while (num > 0xFFFFFFFFu || den > 0xFFFFFFFFu) {
    num >>= 1;
    den >>= 1;
  }
  const bool known = num && den;
  r->pub.frame_rate_num = known ? uint32_t(num) : kSoundOnlyFrameRate;
  r->pub.frame_rate_den = known ? uint32_t(den) : 1;
}

void SetMovieSource(SFileReader* r, const char* type_name, uint32_t kind) {
  std::snprintf(r->pub.type_name, sizeof r->pub.type_name, "%s", type_name);
  r->pub.kind = kind;
  r->chunk_size = kFileChunkSize;
}

SourceTry Refuse(SFileReader* r, const char* why) {
  SoundMessage(r, why, 4);
  SoundMessage(r, "Error opening the audio input file.", 2);
  return SOURCE_FAILED;
}

// ---- AVI ----

AVISTREAM* Avi(SFileReader* r) { return static_cast<AVISTREAM*>(r->container); }

void AviClose(SFileReader* r) {
  AVIStreamRelease(Avi(r));
  r->container = nullptr;
}

bool SupportedBits(uint32_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

SourceTry TryAvi(SFileReader* r, const SoundRequest& req, const char* name) {
  KEPAVIInit();
  AVIFILE* file = AVIFileOpen(name, AVI_OPEN_READ);
  if (!file) return SOURCE_NOT_MINE;
  AVISTREAM* sound = AVIFileGetStream(file, kStreamAudio, int32_t(req.track));
  AVISTREAM* video = AVIFileGetStream(file, kStreamVideo, 0);
  AVIFileRelease(file);  // the streams keep it open
  AVISTREAMINFO video_info{};
  const bool have_video = video && AVIStreamInfo(video, &video_info);
  AVIStreamRelease(video);
  if (!sound) return Refuse(r, "The AVI file has no sound stream of that number.");
  r->container = sound;

  // The format must be PCM, and at least the 16 bytes that describe it.
  AVISTREAMINFO info{};
  WaveFormat format{};
  int32_t size = 0;
  AVIStreamInfo(sound, &info);
  if (!AVIStreamReadFormat(sound, int32_t(info.start), nullptr, &size) || size < 16)
    return Refuse(r, "The AVI file's sound format is damaged.");
  if (size > int32_t(sizeof format)) size = int32_t(sizeof format);
  if (!AVIStreamReadFormat(sound, int32_t(info.start), &format, &size) || format.format_tag != kWavePcm)
    return Refuse(r, "The AVI file's sound is not PCM.");
  if (format.channels < 1 || format.channels > 2 || format.samples_per_sec == 0 ||
      !SupportedBits(format.bits_per_sample))
    return Refuse(r, "The AVI file's sound has a format that cannot be read.");

  SetSourceFormat(r, format.samples_per_sec, format.bits_per_sample, format.channels);
  r->container_start = r->container_pos = info.start;
  r->pub.total_bytes = uint64_t(info.length) * r->pub.source_sample_bytes;
  SetFrameRate(r, have_video ? video_info.rate : 0, have_video ? video_info.scale : 0);
  SetMovieSource(r, "AVI", SFILE_KIND_AVI);
  return SOURCE_OPENED;
}

uint32_t AviFill(SFileReader* r, uint8_t* dst, uint32_t want) {
  const uint32_t frame = r->pub.source_sample_bytes;
  if (want < frame || r->container_pos > 0x7FFFFFFF) return 0;
  int32_t bytes = 0, samples = 0;
  if (!AVIStreamRead(Avi(r), int32_t(r->container_pos), int32_t(want / frame), dst, int32_t(want), &bytes, &samples) ||
      bytes <= 0 || uint32_t(bytes) > want)
    return 0;
  r->container_pos += uint64_t(samples);
  return uint32_t(bytes);
}

bool AviRewind(SFileReader* r) {
  r->container_pos = r->container_start;
  return true;
}

// The range starts later in the stream: no sound before it is read.
void AviSeekStart(SFileReader* r, uint64_t bytes) {
  r->container_start += bytes / r->pub.source_sample_bytes;
  r->container_pos = r->container_start;
}

// ---- QuickTime and ISO base media ----

QTSFILE* Qt(SFileReader* r) { return static_cast<QTSFILE*>(r->container); }

void QtClose(SFileReader* r) {
  QTSFileClose(Qt(r));
  r->container = nullptr;
}

SourceTry TryQuickTime(SFileReader* r, const SoundRequest& req, const char* name) {
  QTSFILE* q = QTSFileOpen(name, req.track + 1);
  if (!q) {
    // A movie the layer reads whose sound it cannot deliver: its reason, then the error.
    char ignored[8];
    QtMovie* m = QtMovieOpen(name, ignored, sizeof ignored);
    if (!m) return SOURCE_NOT_MINE;
    QtMovieClose(m);
    char why[256];
    std::snprintf(why, sizeof why, "%s", QTFileGetError());
    return Refuse(r, why);
  }
  r->container = q;
  if (q->channels < 1 || q->channels > 2 || q->rate == 0)
    return Refuse(r, "The movie's sound has neither one nor two channels.");
  SetSourceFormat(r, q->rate, q->bits, q->channels);
  r->pub.total_bytes = q->total_bytes - q->total_bytes % r->pub.source_sample_bytes;
  SetFrameRate(r, q->frame_time_units, q->duration);
  SetMovieSource(r, "QuickTime", SFILE_KIND_QUICKTIME);
  return SOURCE_OPENED;
}

uint32_t QtFill(SFileReader* r, uint8_t* dst, uint32_t want) { return QTSFileGet(Qt(r), dst, want); }

bool QtRewind(SFileReader* r) {
  QTSFileGoto(Qt(r), 0);
  return true;
}

}  // namespace

const SoundSourceKind kAviSource = {".avi", TryAvi, AviFill, AviRewind, AviClose, AviSeekStart};
const SoundSourceKind kQuickTimeSource = {".mov", TryQuickTime, QtFill, QtRewind, QtClose, nullptr};

}  // namespace vell
