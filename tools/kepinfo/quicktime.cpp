// kepinfo for QuickTime and MP4 movies: the tracks our movie reader finds (also those whose
// codec is not decoded), one frame as a PNG picture, the first sound track as a WAV file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kepqt.h"
#include "mediautil/containers/qt_movie.h"
#include "tools/common/tool_output.h"
#include "tools/kepinfo/kepinfo.h"

namespace kepinfo {
namespace {

using namespace vell;

// A movie starts with one of the top-level boxes of the two formats.
bool Probe(const std::string& path) {
  // The first 4 bytes are a box size; bytes 4 to 7 hold the box type that is compared.
  const std::vector<uint8_t> h = FileStart(path, 8);
  if (h.size() != 8) return false;
  static const char* kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "styp", "moof"};
  for (const char* t : kTypes)
    if (!std::memcmp(h.data() + 4, t, 4)) return true;
  return false;
}

// Returns null for other handlers, which are then printed as "handler" with their type code.
const char* Handler(uint32_t h) {
  if (h == kQtHandlerVideo) return "video";
  if (h == kQtHandlerSound) return "sound";
  return nullptr;
}

// A zero time scale yields 0 seconds instead of a division by zero.
double Seconds(uint64_t units, uint32_t scale) { return scale ? double(units) / scale : 0; }

int Info(const std::string& path) {
  char error[512];
  QtMovie* m = QtMovieOpen(path.c_str(), error, sizeof error);
  if (!m) {
    std::fprintf(stderr, "kepinfo: %s\n", error);
    return 1;
  }
  char text[5];
  std::printf("QuickTime: %s\n", path.c_str());
  std::printf("  brand '%s', movie header %" PRIu64 " bytes, time scale %u, duration %" PRIu64 " (%.3f s), %u tracks\n",
              m->brand ? QtTypeText(m->brand, text) : "none", m->moov_size, m->time_scale, m->duration,
              Seconds(m->duration, m->time_scale), m->track_count);
  for (uint32_t n = 0; n < m->track_count; ++n) {
    const QtTrack* t = m->tracks[n];
    const char* kind = Handler(t->handler);
    // Tracks are numbered from 1 here, next to their own id.
    std::printf("  track %u (id %u): %s '%s'", n + 1, t->id, kind ? kind : "handler", QtTypeText(t->handler, text));
    std::printf(", codec '%s'", QtTypeText(t->codec, text));
    const double seconds = Seconds(t->media_duration, t->time_scale);
    if (t->handler == kQtHandlerVideo) {
      std::printf(", %ux%u, depth %u", t->width, t->height, t->depth);
      // The shown size is printed only when it is set and differs from the coded size.
      if (t->display_width && (t->display_width != t->width || t->display_height != t->height))
        std::printf(", shown %ux%u", t->display_width, t->display_height);
      std::printf("\n            %u frames, %.3f s, %.3f frames per second", t->sample_count, seconds,
                  seconds > 0 ? t->sample_count / seconds : 0.0);
      if (t->has_sync_table) std::printf(", %u key frames", t->sync.size());
    } else if (t->handler == kQtHandlerSound) {
      // The description is chosen in order: float first, then none when the track is not PCM, then
      // signedness for 8-bit samples, and byte order for other sizes.
      const char* pcm = t->pcm_float                                   ? " float PCM"
                        : t->pcm == QT_PCM_NONE                         ? ""
                        : t->sample_bits == 8                           ? (t->pcm_signed ? " signed PCM" : " unsigned PCM")
                        : t->pcm == QT_PCM_BIG                          ? " big-endian PCM"
                                                                        : " little-endian PCM";
      std::printf(", %u channel%s, %u Hz, %u bits%s\n            %u samples, %.3f s", t->channels,
                  t->channels == 1 ? "" : "s", t->sample_rate, t->sample_bits, pcm, t->sample_count, seconds);
    } else {
      std::printf("\n            %u samples, %.3f s", t->sample_count, seconds);
    }
    std::printf(", media time scale %u\n", t->time_scale);
    // The edit list is reported only when it moves the start in movie or media time.
    if (t->movie_start || t->media_start)
      std::printf("            edit list: starts at movie time %" PRIu64 " with media time %" PRIu64 "\n", t->movie_start,
                  t->media_start);
    if (t->edits_ignored) std::printf("            edit list of another kind ignored: the media plays from its start\n");
  }
  QtMovieClose(m);
  // What the picture and sound readers make of it.
  if (QTFILE* q = QTFileOpen(path.c_str(), 0, 0)) {
    std::printf("  pictures: %u frames of %dx%d at %u/%u frames per second (%.3f)\n", q->frames, q->width, q->height,
                q->rate_num, q->rate_den, double(q->rate_num) / q->rate_den);
    QTFileClose(q);
  } else {
    std::printf("  pictures: none (%s)\n", QTFileGetError());
  }
  if (QTSFILE* s = QTSFileOpen(path.c_str(), 1)) {
    // Duration is bytes divided by bytes per second: 44100 Hz, 2 channels, 16 bits gives 176400
    // bytes a second.
    std::printf("  sound: %u channels, %u Hz, %u bits, %" PRIu64 " bytes of PCM (%.3f s)\n", s->channels, s->rate,
                s->bits, s->total_bytes, double(s->total_bytes) / (s->rate * double(s->channels * s->bits / 8)));
    QTSFileClose(s);
  } else {
    std::printf("  sound: none (%s)\n", QTFileGetError());
  }
  return 0;
}

int Frame(const std::string& path, int frame, const std::string& png) {
  QTFILE* q = QTFileOpen(path.c_str(), 0, 0);
  if (!q) {
    std::fprintf(stderr, "kepinfo: %s\n", QTFileGetError());
    return 1;
  }
  int status = 1;
  if (uint32_t(frame) > q->frames) {
    std::fprintf(stderr, "kepinfo: %s: frame %d is past the last frame (%u)\n", path.c_str(), frame, q->frames);
  } else {
    // The 1-based frame number is passed as is, after the check against the frame count.
    QTFileGoto(q, uint32_t(frame));
    if (QTFileGet(q) != 0) {
      std::fprintf(stderr, "kepinfo: %s: %s\n", path.c_str(), QTFileGetError());
    } else {
      std::vector<uint8_t> rgb(size_t(q->width) * q->height * 3);
      for (int y = 0; y < q->height; ++y)
        for (int x = 0; x < q->width; ++x) {
          // Pixels are 4 bytes each, pitch bytes apart, in blue, green, red order; the fourth byte
          // is dropped.
          const uint8_t* p = q->pixels + size_t(y) * q->pitch + 4 * x;
          uint8_t* d = &rgb[(size_t(y) * q->width + x) * 3];
          d[0] = p[2], d[1] = p[1], d[2] = p[0];
        }
      status = vtools::WritePng("kepinfo", png, rgb, q->width, q->height, 3) ? 0 : 1;
    }
  }
  QTFileClose(q);
  return status;
}

int Sound(const std::string& path, const std::string& wav) {
  QTSFILE* s = QTSFileOpen(path.c_str(), 1);
  if (!s) {
    std::fprintf(stderr, "kepinfo: %s\n", QTFileGetError());
    return 1;
  }
  vtools::WavWriter out;
  bool ok = out.Open(wav, s->rate, s->channels, s->bits);
  std::vector<uint8_t> buffer(1 << 16);
  // Reads 64 KiB at a time until the reader returns 0 or a write fails.
  for (uint32_t got; ok && (got = QTSFileGet(s, buffer.data(), uint32_t(buffer.size()))) > 0;) ok = out.Write(buffer.data(), got);
  // Close always runs, and an earlier write failure is kept.
  ok = out.Close() && ok;
  if (!ok) std::fprintf(stderr, "kepinfo: %s\n", out.error().c_str());
  QTSFileClose(s);
  return ok ? 0 : 1;
}

}  // namespace

KEPINFO_KIND(quicktime, "QuickTime/MP4", 20, Probe, Info, Frame, Sound);

}  // namespace kepinfo
