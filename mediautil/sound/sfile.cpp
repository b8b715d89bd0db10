// The sound input reader: opening through the table of source kinds, the time range, and
// the delivery of PCM in the requested rate, width and channel count.
//
// Rate conversion works on whole sample frames (left and right as 32-bit values, 16-bit
// scale). Downsampling averages the source frames that fall on one output frame: output
// frame k (1-based) takes source frames while floor(output rate x source frames read /
// source rate) < k. Upsampling places source frame j at output frame floor(output rate x j /
// source rate) and interpolates linearly in between with a 1/1024 fixed-point step.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kephelp.h"
#include "kepmem.h"
#include "kepsound.h"
#include "mediautil/sound/sfile_reader.h"

namespace vell {
namespace {

const char kErrorOpening[] = "Error opening the audio input file.";

// Kinds in the order they are tried. (The Crombel kind belongs between the WAV and Vell
// kinds when its decoder exists.)
const SoundSourceKind* const kKinds[] = {&kListSource,    &kRawSource, &kWaveSource,     &kVellSource,
                                         &kProgramSource, &kAviSource, &kQuickTimeSource};

SFileReader* Reader(SFILE* s) { return reinterpret_cast<SFileReader*>(s); }

// A point in time as a fraction of seconds.
struct Time {
  int64_t num;
  int64_t den;
};

// start/end values: milliseconds when 0 or positive, -n for picture frame n (its start, or
// with `through` its end).
Time TimeOf(int32_t v, bool through, uint32_t fnum, uint32_t fden) {
  if (v >= 0) return {v, 1000};
  const int64_t frame = -int64_t(v);
  return {(through ? frame : frame - 1) * int64_t(fden), int64_t(fnum)};
}

bool NotBefore(Time a, Time b) { return __int128(a.num) * b.den >= __int128(b.num) * a.den; }

// Whole sample frames of `rate` in the time span a - b (b <= a).
uint64_t FramesIn(uint32_t rate, Time a, Time b) {
  const __int128 num = __int128(a.num) * b.den - __int128(b.num) * a.den;
  const __int128 den = __int128(a.den) * b.den;
  const __int128 frames = num * rate / den;
  return frames > 0 ? uint64_t(frames) : 0;
}

// Fetches the next chunk of source bytes; false at the end of the source or of the range.
bool FillChunk(SFileReader* r) {
  for (;;) {
    if (r->pub.remaining_bytes == 0) return false;
    const uint32_t want = uint32_t(r->pub.remaining_bytes < r->chunk_size ? r->pub.remaining_bytes : r->chunk_size);
    const uint32_t got = r->source->fill(r, r->chunk, want);
    if (got == 0) return false;
    uint32_t from = 0;
    if (r->skip_left) {
      from = uint32_t(r->skip_left < got ? r->skip_left : got);
      r->skip_left -= from;
      if (from == got) continue;
    }
    uint64_t n = got - from;
    if (n > r->pub.remaining_bytes) n = r->pub.remaining_bytes;
    r->chunk_pos = from;
    r->chunk_end = from + uint32_t(n);
    r->pub.remaining_bytes -= n;
    return true;
  }
}

int32_t Signed16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

// One source sample frame as two 16-bit-scale values (a mono source gives the same value
// twice); false when the source has no whole frame left.
bool ReadSourceFrame(SFileReader* r, int32_t v[2]) {
  const uint32_t size = r->pub.source_sample_bytes;
  uint8_t frame[8];
  const uint8_t* p;
  if (r->chunk_end - r->chunk_pos >= size) {
    p = r->chunk + r->chunk_pos;
    r->chunk_pos += size;
  } else {
    uint32_t have = 0;
    while (have < size) {
      if (r->chunk_pos == r->chunk_end && !FillChunk(r)) return false;
      const uint32_t take = std::min(size - have, r->chunk_end - r->chunk_pos);
      std::memcpy(frame + have, r->chunk + r->chunk_pos, take);
      r->chunk_pos += take;
      have += take;
    }
    p = frame;
  }
  const uint32_t width = r->pub.source_bits / 8;
  for (uint32_t c = 0; c < r->pub.source_channels; ++c, p += width) {
    switch (width) {
      case 1:
        v[c] = (int32_t(p[0]) - 128) * 256;
        break;
      case 2:
        v[c] = Signed16(p);
        break;
      default:  // 24 and 32 bits: the top 16 bits
        v[c] = Signed16(p + width - 2);
        break;
    }
  }
  if (r->pub.source_channels == 1) v[1] = v[0];
  ++r->source_frames;
  return true;
}

uint64_t PositionOf(const SFileReader* r, uint64_t source_frame) {
  return uint64_t(__int128(r->pub.rate) * source_frame / r->pub.source_rate);
}

// The next output frame at the output rate; false when the source is used up.
bool ProduceFrame(SFileReader* r, int32_t v[2]) {
  const uint32_t out = r->pub.rate, in = r->pub.source_rate;
  if (out == in) return ReadSourceFrame(r, v);

  if (out < in) {
    const uint64_t k = r->output_frames + 1;
    int64_t sum[2] = {0, 0};
    int64_t count = 0;
    while (PositionOf(r, r->source_frames) < k) {
      int32_t f[2];
      if (!ReadSourceFrame(r, f)) break;
      sum[0] += f[0];
      sum[1] += f[1];
      ++count;
    }
    if (count == 0) return false;
    v[0] = int32_t(sum[0] / count);
    v[1] = int32_t(sum[1] / count);
    ++r->output_frames;
    return true;
  }

  if (!r->started) {
    r->started = 1;
    r->have_pending = ReadSourceFrame(r, r->pending);
    r->pending_position = 0;
  }
  if (!r->have_pending) return false;
  if (r->output_frames == r->pending_position) {
    v[0] = r->pending[0];
    v[1] = r->pending[1];
    int32_t next[2];
    if (ReadSourceFrame(r, next)) {
      const uint64_t position = PositionOf(r, r->source_frames - 1);
      const int32_t span = int32_t(position - r->output_frames);
      for (int c = 0; c < 2; ++c) {
        r->accumulator[c] = r->pending[c] * 1024;
        r->step[c] = (next[c] - r->pending[c]) * 1024 / span;
        r->pending[c] = next[c];
      }
      r->pending_position = position;
    } else {
      r->have_pending = 0;
    }
  } else {
    for (int c = 0; c < 2; ++c) {
      r->accumulator[c] += r->step[c];
      v[c] = r->accumulator[c] / 1024;
    }
  }
  ++r->output_frames;
  return true;
}

// True when no further output frame can come.
bool Exhausted(const SFileReader* r) {
  if (r->pub.remaining_bytes != 0 || r->chunk_end - r->chunk_pos >= r->pub.source_sample_bytes) return false;
  return !(r->pub.rate > r->pub.source_rate && r->have_pending);
}

void ClearConversion(SFileReader* r) {
  r->source_frames = 0;
  r->output_frames = 0;
  r->started = 0;
  r->have_pending = 0;
  r->pending_position = 0;
  std::memset(r->pending, 0, sizeof r->pending);
  std::memset(r->accumulator, 0, sizeof r->accumulator);
  std::memset(r->step, 0, sizeof r->step);
}

void FreeReader(SFileReader* r) {
  if (r->source && r->source->close) r->source->close(r);
  kepfree(r->chunk);
  kepfree(r);
}

}  // namespace

void SoundMessage(const SFileReader* r, const char* text, int32_t kind) {
  if (r->callback) r->callback(text, kind);
}

void SetSourceFormat(SFileReader* r, uint32_t rate, uint32_t bits, uint32_t channels) {
  r->pub.source_rate = rate;
  r->pub.source_bits = bits;
  r->pub.source_channels = channels;
  r->pub.source_sample_bytes = bits / 8 * channels;
}

uint64_t ConvertedFrames(uint64_t source_frames, uint32_t source_rate, uint32_t output_rate) {
  if (source_frames == 0 || source_rate == 0) return 0;
  if (source_rate == output_rate) return source_frames;
  return uint64_t(__int128(source_frames - 1) * output_rate / source_rate) + 1;
}

void ApplyTimeRange(SFileReader* r, int32_t start, int32_t end) {
  if (start == 0 && end == 0) return;
  const bool have_rate = r->pub.frame_rate_num && r->pub.frame_rate_den;
  const uint32_t fnum = have_rate ? r->pub.frame_rate_num : kSoundOnlyFrameRate;
  const uint32_t fden = have_rate ? r->pub.frame_rate_den : 1;
  const uint32_t rate = r->pub.source_rate, size = r->pub.source_sample_bytes;
  const Time zero{0, 1};
  const Time from = TimeOf(start, false, fnum, fden);
  const uint64_t start_bytes = FramesIn(rate, from, zero) * size;
  if (start_bytes >= r->pub.total_bytes) {
    // A start at or past the end of the sound leaves nothing (not the whole sound).
    r->pub.total_bytes = 0;
    return;
  }
  if (start_bytes) {
    if (r->source->seek_start) {
      r->source->seek_start(r, start_bytes);
    } else {
      r->skip_total = start_bytes;
    }
    r->pub.total_bytes -= start_bytes;
  }
  const Time to = TimeOf(end, true, fnum, fden);
  if (end != 0 && NotBefore(to, from)) {
    const uint64_t length = FramesIn(rate, to, from) * size;
    if (length < r->pub.total_bytes) r->pub.total_bytes = length;
  }
}

}  // namespace vell

using namespace vell;

extern "C" {

SFILE* SFileOpen(const char* path, uint32_t rate, uint32_t bits, uint32_t channels, int32_t start, int32_t end,
                 uint32_t track, uint32_t raw_format, uint32_t raw_offset_low, uint32_t raw_offset_high,
                 KEPStatusCallback callback) {
  if (!path || !*path || std::strlen(path) + 4 >= KEPFILE_NAME_SIZE) {
    if (callback) callback(kErrorOpening, 2);
    return nullptr;
  }
  auto* r = static_cast<SFileReader*>(kepmalloc(sizeof(SFileReader)));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->program_fd = -1;
  r->callback = callback;
  const SoundRequest req{path,  rate,  bits,       channels,
                         start, end,   track,      raw_format,
                         uint64_t(raw_offset_high) << 32 | raw_offset_low, callback};

  const bool has_extension = HasExtension(path) != nullptr;
  SourceTry result = SOURCE_NOT_MINE;
  for (const SoundSourceKind* kind : kKinds) {
    char name[KEPFILE_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s%s", path, kind->extension && !has_extension ? kind->extension : "");
    r->source = kind;
    result = kind->try_open(r, req, name);
    if (result != SOURCE_NOT_MINE) {
      if (result == SOURCE_OPENED) std::snprintf(r->pub.file_name, sizeof r->pub.file_name, "%s", name);
      break;
    }
  }
  if (result != SOURCE_OPENED) {
    if (result == SOURCE_NOT_MINE) {
      r->source = nullptr;
      SoundMessage(r, kErrorOpening, 2);
    }
    FreeReader(r);
    return nullptr;
  }

  if (r->pub.kind != SFILE_KIND_LIST) {
    r->chunk = static_cast<uint8_t*>(kepmalloc(r->chunk_size));
    if (!r->chunk) {
      FreeReader(r);
      return nullptr;
    }
    ApplyTimeRange(r, start, end);
    r->pub.rate = rate ? rate : r->pub.source_rate;
    r->pub.bits = bits == 8 || bits == 16 ? bits : r->pub.source_bits == 8 ? 8 : 16;
    r->pub.channels = channels == 1 || channels == 2 ? channels : r->pub.source_channels;
    r->pub.sample_bytes = r->pub.bits / 8 * r->pub.channels;
  }
  r->skip_left = r->skip_total;
  r->pub.remaining_bytes = r->pub.total_bytes;
  r->pub.done = r->pub.total_bytes == 0;
  return &r->pub;
}

uint32_t SFileGet(SFILE* s, void* destination, uint32_t bytes) {
  if (!s || !destination || s->sample_bytes == 0) return 0;
  SFileReader* r = Reader(s);
  bytes -= bytes % s->sample_bytes;
  if (r->callback && bytes) {
    const uint64_t used = s->total_bytes - s->remaining_bytes - (r->chunk_end - r->chunk_pos);
    char text[64];
    std::snprintf(text, sizeof text, "Processing sound data (%i%%)...",
                  s->total_bytes ? int(used * 100 / s->total_bytes) : 100);
    r->callback(text, 0);
  }
  if (s->kind == SFILE_KIND_LIST) return ListGet(r, static_cast<uint8_t*>(destination), bytes);
  if (s->done || bytes == 0) return 0;

  uint8_t* out = static_cast<uint8_t*>(destination);
  const uint32_t frames = bytes / s->sample_bytes;
  const bool mono = s->channels == 1, wide = s->bits == 16;
  uint32_t made = 0;
  for (; made < frames; ++made) {
    int32_t v[2];
    if (!ProduceFrame(r, v)) {
      s->done = 1;
      break;
    }
    if (mono) v[0] = (v[0] + v[1]) / 2;
    for (uint32_t c = 0; c < s->channels; ++c) {
      if (wide) {
        out[0] = uint8_t(v[c]);
        out[1] = uint8_t(v[c] >> 8);
        out += 2;
      } else {
        *out++ = uint8_t(v[c] / 256 + 128);
      }
    }
  }
  if (Exhausted(r)) s->done = 1;
  return made * s->sample_bytes;
}

void SFileReset(SFILE* s) {
  if (!s) return;
  SFileReader* r = Reader(s);
  if (s->kind == SFILE_KIND_LIST) {
    ListReset(r);
  } else if (r->source->rewind) {
    r->source->rewind(r);
  }
  s->remaining_bytes = s->total_bytes;
  r->skip_left = r->skip_total;
  r->chunk_pos = r->chunk_end = 0;
  ClearConversion(r);
  s->done = s->total_bytes == 0;
}

void SFileClose(SFILE* s) {
  if (s) FreeReader(Reader(s));
}

void SFileCommandLine(char* cmdline, uint32_t* rate, uint32_t* bits, uint32_t* channels, int32_t* start, int32_t* end,
                      uint32_t* track, uint32_t* raw_format, uint64_t* raw_offset) {
  if (!cmdline) return;
  if (rate) *rate = uint32_t(GetSwitchNum(cmdline, 'R', 0));
  if (bits) *bits = uint32_t(GetSwitchNum(cmdline, 'B', 0));
  if (channels) *channels = uint32_t(GetSwitchNum(cmdline, 'C', 0));
  if (start) *start = GetSwitchNum(cmdline, 'S', 0);
  if (end) *end = GetSwitchNum(cmdline, 'E', 0);
  if (track) *track = uint32_t(GetSwitchNum(cmdline, 'T', 0));
  if (!raw_format && !raw_offset) return;
  const int32_t y = GetSwitchNum(cmdline, 'Y', 0);
  uint32_t word = uint32_t(y);
  uint64_t offset = 0;
  if (y >= 1 && y <= 5) {
    const uint32_t d = uint32_t(GetSwitchNum(cmdline, 'D', 11025));
    word = uint32_t(y - 1) + d * 8;
    char text[KEPHELP_NAME_SIZE];
    if (GetSwitchStr(cmdline, 'K', text, nullptr)) offset = std::strtoull(text, nullptr, 10);
  }
  if (raw_format) *raw_format = word;
  if (raw_offset) *raw_offset = offset;
}

}  // extern "C"
