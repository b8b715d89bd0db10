// velldump audio IN.vel TRACK OUT.wav: one audio track's sound for the whole file, decoded
// frame by frame exactly as the direct track reader delivers it, as a PCM WAV file (16-bit,
// or 8-bit unsigned for tracks without TRACK_16BIT).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/track_audio.h"
#include "foundation/container.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

using namespace vell;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// The 44-byte header of a canonical PCM WAV file.
void WavHeader(uint8_t* h, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t data_bytes) {
  const uint32_t block_align = channels * bits / 8;
  std::memcpy(h, "RIFF", 4);
  WriteLE32(h + 4, 36 + data_bytes + (data_bytes & 1));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  WriteLE32(h + 16, 16);
  Put16(h + 20, 1);  // PCM
  Put16(h + 22, channels);
  WriteLE32(h + 24, rate);
  WriteLE32(h + 28, rate * block_align);
  Put16(h + 32, block_align);
  Put16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  WriteLE32(h + 40, data_bytes);
}

bool ParseIndex(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = uint32_t(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

int Fail(DecoderHandle* h, TrackAudio* t, FILE* f, const std::string& message) {
  std::fprintf(stderr, "velldump audio: %s\n", message.c_str());
  if (f) std::fclose(f);
  CloseTrackAudio(t);
  DecoderClose(h);
  return 1;
}

int RunAudio(const std::vector<std::string>& args) {
  uint32_t track = 0;
  if (args.size() != 3 || !ParseIndex(args[1], &track)) {
    std::fprintf(stderr, "usage: velldump audio IN.vel TRACK OUT.wav  (TRACK: 0-based file track index)\n");
    return 2;
  }
  const std::string& in = args[0];
  const std::string& out = args[2];

  DecoderHandle* h = DecoderOpenFile(in.c_str(), OPEN_NO_THREAD | OPEN_NO_FILL);
  if (!h) return Fail(nullptr, nullptr, nullptr, in + ": " + GetDecoderError());
  if (track >= h->track_count)
    return Fail(h, nullptr, nullptr,
                in + ": no track " + std::to_string(track) + " (the file has " + std::to_string(h->track_count) + ")");
  TrackAudio* t = OpenTrackAudio(h, track);
  if (!t) {
    char format[16];
    std::snprintf(format, sizeof format, "0x%08X", GetTrackFormat(h, track));
    return Fail(h, nullptr, nullptr, in + ": track " + std::to_string(track) + " cannot be decoded (format " + format + ")");
  }

  FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return Fail(h, t, nullptr, out + ": " + std::strerror(errno));
  uint8_t header[44];
  WavHeader(header, t->sample_rate, t->channels, t->bits, 0);
  if (std::fwrite(header, 1, sizeof header, f) != sizeof header) return Fail(h, t, f, out + ": write failed");

  std::vector<uint8_t> buffer(t->buffer_size + 4);
  uint64_t total = 0;
  for (uint32_t frame = 1; frame <= h->frame_count; ++frame) {
    if (!LoadFrame(h, frame) || h->read_error) return Fail(h, t, f, in + ": error reading frame " + std::to_string(frame));
    const uint32_t n = DecodeTrackAudio(t, buffer.data());
    if (n && std::fwrite(buffer.data(), 1, n, f) != n) return Fail(h, t, f, out + ": write failed");
    total += n;
    if (total > 0xFFFFFF00u - 44) return Fail(h, t, f, out + ": sound too long for a WAV file");
  }
  // Whole sample frames only, and a pad byte after odd-sized data as RIFF requires.
  const uint32_t block_align = t->channels * t->bits / 8;
  const uint32_t data_bytes = uint32_t(total - total % block_align);
  if (std::fflush(f) != 0 || ftruncate(fileno(f), 44 + data_bytes) != 0 || std::fseek(f, 0, SEEK_END) != 0 ||
      ((data_bytes & 1) && std::fputc(0, f) == EOF))
    return Fail(h, t, f, out + ": write failed");
  WavHeader(header, t->sample_rate, t->channels, t->bits, data_bytes);
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, f) != sizeof header)
    return Fail(h, t, f, out + ": write failed");
  if (std::fclose(f) != 0) return Fail(h, t, nullptr, out + ": write failed");
  std::printf("%s: track %u, %u Hz, %u channel(s), %u-bit, %u sample frames\n", out.c_str(), track, t->sample_rate,
              t->channels, t->bits, data_bytes / block_align);
  CloseTrackAudio(t);
  DecoderClose(h);
  return 0;
}

}  // namespace

VELLDUMP_COMMAND("audio", "audio IN.vel TRACK OUT.wav", RunAudio);

}  // namespace velldump
