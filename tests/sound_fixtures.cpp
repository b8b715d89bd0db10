// Sound fixtures shared by the sound tests.
#include "tests/sound_fixtures.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "mediautil/movies/program_movie.h"
#include "tests/testutil.h"
#include "vellmake.h"

namespace vtest {

// Zero exit status from the shell command means sox ran.
bool HaveSox() { return RunCommand("sox --version >/dev/null 2>&1") == 0; }

// Runs sox with no input file (-n) and synthesises the sound; -R and -D keep the output repeatable
// and undithered, and 8-bit files are unsigned as WAV requires, wider ones signed.
std::string SoxWav(const std::string& dir, const std::string& name, uint32_t rate, uint32_t bits, uint32_t channels,
                   double seconds, const std::string& synth) {
  const std::string path = dir + "/" + name;
  std::ostringstream cmd;
  cmd << "sox -R -D -n -r " << rate << " -b " << bits << " -c " << channels << " -e "
      << (bits == 8 ? "unsigned" : "signed") << " '" << path << "' synth " << seconds << " " << synth
      << " vol 0.8 2>/dev/null";
  // The exit status is not checked: the path is returned even if sox failed, and callers find out
  // from the file's samples.
  RunCommand(cmd.str());
  return path;
}

// Decodes the WAV to a headerless raw file next to it, reads that back and removes it, giving the
// sample bytes alone.
Bytes SoxSamples(const std::string& path) {
  const std::string raw = path + ".samples.raw";
  RunCommand("sox -D '" + path + "' -t raw '" + raw + "' 2>/dev/null");
  Bytes b = ReadFile(raw);
  std::remove(raw.c_str());
  return b;
}

namespace {

// Little-endian, as in every WAV field.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

}  // namespace

// The byte rate and block alignment follow from rate, channels and bits, e.g. 11025 Hz 16-bit
// stereo gives 44100 and 4.
Bytes FormatChunkBody(uint16_t tag, uint32_t channels, uint32_t rate, uint32_t bits, bool extensible) {
  Bytes b;
  // An extensible chunk carries 0xFFFE here and moves the real tag into its sub-format below.
  Put16(b, extensible ? 0xFFFE : tag);
  Put16(b, channels);
  Put32(b, rate);
  Put32(b, rate * channels * bits / 8);
  Put16(b, channels * bits / 8);
  Put16(b, bits);
  if (extensible) {
    // The 22 extra bytes: valid bits, channel mask, then the 16-byte sub-format starting with the
    // tag.
    Put16(b, 22);
    Put16(b, bits);
    Put32(b, channels == 2 ? 3 : 4);
    static const uint8_t kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    Put16(b, tag);
    b.insert(b.end(), kTail, kTail + 14);
  }
  return b;
}

// A size_field of 0xFFFFFFFF means the chunk's real body size; any other value is written as is,
// letting tests describe chunks that run past the end.
Bytes BuildWav(const std::vector<Chunk>& chunks, uint32_t riff_size) {
  Bytes body;
  body.insert(body.end(), {'W', 'A', 'V', 'E'});
  for (const Chunk& c : chunks) {
    body.insert(body.end(), c.id.begin(), c.id.end());
    Put32(body, c.size_field != 0xFFFFFFFFu ? c.size_field : uint32_t(c.body.size()));
    body.insert(body.end(), c.body.begin(), c.body.end());
    // Odd bodies get a pad byte that the size field does not count.
    if (c.body.size() & 1) body.push_back(0);
  }
  Bytes out{'R', 'I', 'F', 'F'};
  // riff_size 0 means the real size, which counts the WAVE word and every chunk with its padding.
  Put32(out, riff_size ? riff_size : uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes PcmWav(uint32_t rate, uint32_t bits, uint32_t channels, const Bytes& samples) {
  return BuildWav({{"fmt ", FormatChunkBody(1, channels, rate, bits)}, {"data", samples}});
}

// Each channel sweeps from 200 Hz up towards 3200 Hz, the second 150 Hz higher, with an amplitude
// of 20000 plus noise from a linear congruential generator; the same seed gives the same bytes.
Bytes Sweep(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t frames, uint32_t seed) {
  Bytes b;
  double phase[2] = {0, 0};
  uint32_t noise = seed;
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const double f = 200.0 + 3000.0 * i / frames + 150.0 * c;
      phase[c] += 2 * M_PI * f / rate;
      noise = noise * 1664525u + 1013904223u;
      // noise >> 22 lies in 0..1023, so the noise adds -512..511.
      const int v = int(20000 * std::sin(phase[c])) + int(noise >> 22) - 512;
      if (bits == 8)
        b.push_back(uint8_t((v >> 8) + 128));
      else
        Put16(b, uint32_t(v) & 0xFFFF);
    }
  }
  return b;
}

Bytes ReadAll(SFILE* s, uint32_t chunk) {
  Bytes out;
  Bytes buf(chunk);
  // Stops at the first empty read; the guard ends a reader that never returns 0.
  for (int guard = 0; guard < 10000000; ++guard) {
    const uint32_t n = SFileGet(s, buf.data(), chunk);
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

Bytes ModelConvert(const Bytes& source, uint32_t src_rate, uint32_t src_bits, uint32_t src_channels, uint32_t rate,
                   uint32_t bits, uint32_t channels) {
  // Source frames as (left, right) at 16-bit scale.
  std::vector<std::pair<int32_t, int32_t>> in;
  const size_t width = src_bits / 8, frame = width * src_channels;
  for (size_t p = 0; p + frame <= source.size(); p += frame) {
    int32_t v[2] = {0, 0};
    for (uint32_t c = 0; c < src_channels; ++c) {
      const uint8_t* q = &source[p + c * width];
      // 8-bit samples are widened to 16-bit scale, e.g. 200 becomes (200 - 128) * 256 = 18432.
      v[c] = width == 1 ? (int32_t(q[0]) - 128) * 256 : int16_t(uint16_t(q[0] | q[1] << 8));
    }
    // Mono frames are copied to both sides, so the final channel mix gives the value back.
    if (src_channels == 1) v[1] = v[0];
    in.push_back({v[0], v[1]});
  }
  std::vector<std::pair<int32_t, int32_t>> out;
  if (rate == src_rate) {
    out = in;
  } else if (rate < src_rate) {
    // Output frame k averages the source frames read while floor(rate x read / src) < k.
    size_t read = 0;
    for (uint64_t k = 1;; ++k) {
      int64_t l = 0, r = 0, n = 0;
      // For 22050 to 11025 Hz, k = 1 takes source frames 0 and 1 (11025 * 1 / 22050 is still 0)
      // and stops at frame 2, so output frames average pairs.
      while (read < in.size() && uint64_t(rate) * read / src_rate < k) {
        l += in[read].first;
        r += in[read].second;
        ++read;
        ++n;
      }
      // Stops once no source frames are left; a trailing partial group is still averaged.
      if (!n) break;
      out.push_back({int32_t(l / n), int32_t(r / n)});
    }
  } else {
    // Source frame j sits at output frame floor(rate x j / src); in between, a 1/1024 step.
    for (size_t j = 0; j < in.size(); ++j) {
      // Source frame j lands at output frame at, and the span up to the next source frame is
      // filled with linear steps in 1/1024 units.
      const uint64_t at = uint64_t(rate) * j / src_rate;
      out.push_back(in[j]);
      // Nothing follows the last source frame, so upsampled output ends there.
      if (j + 1 == in.size()) break;
      const uint64_t next = uint64_t(rate) * (j + 1) / src_rate;
      const int32_t span = int32_t(next - at);
      int32_t acc[2] = {in[j].first * 1024, in[j].second * 1024};
      // For 11025 to 22050 Hz between 0 and 1000: span 2, step 1000 * 1024 / 2 = 512000, and the
      // one new value is 512000 / 1024 = 500.
      const int32_t step[2] = {(in[j + 1].first - in[j].first) * 1024 / span,
                               (in[j + 1].second - in[j].second) * 1024 / span};
      for (int32_t i = 1; i < span; ++i) {
        acc[0] += step[0];
        acc[1] += step[1];
        out.push_back({acc[0] / 1024, acc[1] / 1024});
      }
    }
  }
  Bytes b;
  for (auto [l, r] : out) {
    int32_t v[2] = {l, r};
    // The mono mix truncates towards zero: (3000 + 3000) / 2 = 3000, (-768 + 0) / 2 = -384.
    if (channels == 1) v[0] = (l + r) / 2;
    for (uint32_t c = 0; c < channels; ++c) {
      if (bits == 16)
        Put16(b, uint32_t(v[c]) & 0xFFFF);
      else
        b.push_back(uint8_t(v[c] / 256 + 128));
    }
  }
  return b;
}

// Reads only the first channel of each frame, at 16 bits.
double ToneFrequency(const Bytes& s, uint32_t channels, uint32_t rate) {
  const size_t frames = s.size() / (2 * channels);
  int crossings = 0;
  size_t first = 0, last = 0;
  int prev = 0;
  for (size_t i = 0; i < frames; ++i) {
    const int v = int16_t(uint16_t(s[i * 2 * channels] | s[i * 2 * channels + 1] << 8));
    const int sign = v > 0 ? 1 : v < 0 ? -1 : 0;
    // Counts rising crossings from negative to positive; zero samples are skipped so they neither
    // start nor break a crossing.
    if (sign && prev && sign != prev && sign > 0) {
      if (!crossings) first = i;
      last = i;
      ++crossings;
    }
    if (sign) prev = sign;
  }
  if (crossings < 2) return 0;
  // crossings - 1 whole periods lie between the first and last crossing, so the frequency is that
  // count over the frames between them, times the rate.
  return double(crossings - 1) * rate / double(last - first);
}

namespace {

struct PcmSource {
  const Bytes* pcm;
  size_t pos;
};

// Hands out the next bytes of the PCM, fewer once it runs out and 0 after that; pos carries the
// position between calls.
uint32_t PcmCallback(VELLMAKE*, void* user, void* dest, uint32_t bytes) {
  auto* s = static_cast<PcmSource*>(user);
  const size_t n = std::min<size_t>(bytes, s->pcm->size() - s->pos);
  std::memcpy(dest, s->pcm->data() + s->pos, n);
  s->pos += n;
  return uint32_t(n);
}

}  // namespace

bool MakeVellMovie(const std::string& path, uint32_t frames, uint32_t rate_num, uint32_t rate_den, uint32_t rate,
                   uint32_t channels, const Bytes& pcm, uint32_t quality) {
  PcmSource src{&pcm, 0};
  VellMakeTrack track{0, rate, 16, channels, quality, &src, PcmCallback};
  VELLMAKE* h = VellMake(path.c_str(), 32 * 4, 32, 32, frames, 0, 0, rate_num, rate_den, 1, &track, 2, nullptr);
  if (!h) return false;
  std::vector<uint32_t> px(32 * 32);
  for (uint32_t f = 0; f < frames; ++f) {
    // An opaque grey ramp that moves by 3 levels per frame, so neighbouring frames differ.
    for (uint32_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | ((i + f * 3) & 255) * 0x010101u;
    // f == 0 is passed as true only for the first frame.
    VellMakePutVideo(h, 2000, 8000, f == 0, px.data());
  }
  // A nonzero result from VellMakeClose is reported as success.
  return VellMakeClose(h, 0) != 0;
}

Bytes ProgramWithMovie(const Bytes& movie, uint64_t* offset) {
  // ELF64 header, then the section name table and the stored command line, then the
  // section headers (null, names, command line), then the movie.
  const std::string names = std::string("\0.shstrtab\0", 11) + vell::kStoredCommandSection + '\0';
  const uint64_t names_at = 64, command_at = names_at + names.size();
  // The section headers start at the next multiple of 8 after the stored command line.
  const uint64_t headers_at = (command_at + vell::kStoredCommandSize + 7) & ~uint64_t(7);
  const uint64_t movie_at = headers_at + 3 * 64;
  Bytes b(movie_at, 0);
  // The 64-bit class, little-endian data and version 1 identification bytes; the rest stay zero.
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(b.data(), ident, 16);
  auto put = [&](uint64_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  put(16, 2, 2);            // executable
  put(18, 62, 2);           // x86-64
  put(20, 1, 4);            // version
  put(40, headers_at, 8);   // section headers
  put(52, 64, 2);           // header size
  put(58, 64, 2);           // section header size
  put(60, 3, 2);            // three sections
  put(62, 1, 2);            // names in section 1
  std::memcpy(&b[names_at], names.data(), names.size());
  // The stored command line gives the movie's byte offset in the file, padded with '~' to the
  // fixed stored size.
  std::string command = ":" + std::to_string(movie_at) + " /L2";
  command.resize(vell::kStoredCommandSize, '~');
  std::memcpy(&b[command_at], command.data(), command.size());
  // Section 1: .shstrtab; section 2: the stored command line.
  put(headers_at + 64 + 0, 1, 4);
  put(headers_at + 64 + 4, 3, 4);
  put(headers_at + 64 + 24, names_at, 8);
  put(headers_at + 64 + 32, names.size(), 8);
  put(headers_at + 128 + 0, 11, 4);
  put(headers_at + 128 + 4, 1, 4);
  put(headers_at + 128 + 24, command_at, 8);
  put(headers_at + 128 + 32, vell::kStoredCommandSize, 8);
  b.insert(b.end(), movie.begin(), movie.end());
  *offset = movie_at;
  return b;
}

// A leading 1 and then the Fibonacci numbers 1, 1, 2, 3, 5, ..., 32 entries in all.
std::vector<uint32_t> DeepTreeCounts() {
  std::vector<uint32_t> counts{1};
  uint32_t a = 1, b = 1;
  while (counts.size() < 32) {
    counts.push_back(a);
    const uint32_t next = a + b;
    a = b;
    b = next;
  }
  return counts;
}

std::vector<std::pair<std::string, int>>& Messages::Log() {
  // One log for the whole process, so tests clear it before the calls they check.
  static std::vector<std::pair<std::string, int>> log;
  return log;
}

// Records each message with its kind and returns 0 for every message.
int32_t Messages::Callback(const char* text, int32_t kind) {
  Log().push_back({text, kind});
  return 0;
}

// Needs an exact match of both the text and the kind.
bool Messages::Has(const std::string& text, int kind) {
  for (const auto& m : Log())
    if (m.first == text && m.second == kind) return true;
  return false;
}

}  // namespace vtest
