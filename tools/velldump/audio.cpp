// velldump audio IN.vel TRACK OUT.wav: one audio track's sound for the whole file, decoded
// frame by frame exactly as the direct track reader delivers it, as a PCM WAV file (16-bit,
// or 8-bit unsigned for tracks without TRACK_16BIT).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/track_audio.h"
#include "foundation/container.h"
#include "tools/common/tool_output.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

using namespace vell;

// Accepts only 1 to 9 decimal digits, so the value is at most 999999999 and always fits in
// uint32_t without checking strtoul; "3" gives 3, while "", "-1", " 3" and "3x" are all rejected.
bool ParseIndex(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = uint32_t(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

// Prints the message to stderr, closes the track reader before the decoder handle it was opened
// on, and returns exit status 1; callers pass nullptr for whatever they have not opened yet.
int Fail(DecoderHandle* h, TrackAudio* t, const std::string& message) {
  std::fprintf(stderr, "velldump audio: %s\n", message.c_str());
  CloseTrackAudio(t);
  DecoderClose(h);
  return 1;
}

int RunAudio(const std::vector<std::string>& args) {
  uint32_t track = 0;
  // A wrong word count or a TRACK that is not plain digits returns 2, kept apart from status 1 for
  // failures while working.
  if (args.size() != 3 || !ParseIndex(args[1], &track)) {
    std::fprintf(stderr, "usage: velldump audio IN.vel TRACK OUT.wav  (TRACK: 0-based file track index)\n");
    return 2;
  }
  const std::string& in = args[0];
  const std::string& out = args[2];

  DecoderHandle* h = DecoderOpenFile(in.c_str(), OPEN_NO_THREAD | OPEN_NO_FILL);
  if (!h) return Fail(nullptr, nullptr, in + ": " + GetDecoderError());
  // The index is checked against the handle before the reader is opened, so the message can say
  // how many tracks the file has.
  if (track >= h->track_count)
    return Fail(h, nullptr,
                in + ": no track " + std::to_string(track) + " (the file has " + std::to_string(h->track_count) + ")");
  TrackAudio* t = OpenTrackAudio(h, track);
  if (!t) {
    char format[16];
    // "0x" plus 8 hex digits plus the terminator needs 11 bytes, well inside the 16-byte buffer.
    std::snprintf(format, sizeof format, "0x%08X", GetTrackFormat(h, track));
    return Fail(h, nullptr, in + ": track " + std::to_string(track) + " cannot be decoded (format " + format + ")");
  }

  vtools::WavWriter wav;
  if (!wav.Open(out, t->sample_rate, t->channels, t->bits)) return Fail(h, t, wav.error());
  // One buffer is reused for every frame; the count DecodeTrackAudio returns is handed unchanged
  // to the WAV writer.
  std::vector<uint8_t> buffer(t->buffer_size + 4);
  // Frames are numbered 1 to frame_count and each is loaded before its audio is decoded; a failed
  // load or a set read_error stops with status 1.
  for (uint32_t frame = 1; frame <= h->frame_count; ++frame) {
    if (!LoadFrame(h, frame) || h->read_error) return Fail(h, t, in + ": error reading frame " + std::to_string(frame));
    const uint32_t n = DecodeTrackAudio(t, buffer.data());
    if (!wav.Write(buffer.data(), n)) return Fail(h, t, wav.error());
  }
  // Close is checked on its own, so a failure while finishing the file still gives status 1 after
  // every write succeeded.
  if (!wav.Close()) return Fail(h, t, wav.error());
  std::printf("%s: track %u, %u Hz, %u channel(s), %u-bit, %u sample frames\n", out.c_str(), track, t->sample_rate,
              t->channels, t->bits, wav.frames());
  CloseTrackAudio(t);
  DecoderClose(h);
  return 0;
}

}  // namespace

VELLDUMP_COMMAND("audio", "audio IN.vel TRACK OUT.wav", RunAudio);

}  // namespace velldump
