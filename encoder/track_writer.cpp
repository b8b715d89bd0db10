// Audio track records, the audio part of a frame packet and the final rename, as both the
// encoder and the audio mixer write them.
#include "encoder/track_writer.h"

#include <cstdio>
#include <cstring>

#include "audio/audio_encoder.h"
#include "foundation/container.h"

namespace vell {

bool TrackDescriptorValid(const VellMakeTrack& d) {
  return (d.bits == 8 || d.bits == 16) && (d.channels == 1 || d.channels == 2) && d.rate != 0 &&
         d.rate <= 0xFFFF && d.callback;
}

bool SetUpTrack(AudioTrack& tr, const VellMakeTrack& d, uint32_t frames, uint32_t fps_num, uint32_t fps_den) {
  std::memset(&tr, 0, sizeof(tr));
  tr.id = d.id, tr.rate = d.rate, tr.bits = d.bits, tr.channels = d.channels;
  // These seed the coded-to-PCM ratio that FrameTarget uses until real audio has been coded.
  tr.pcm_seen = 45, tr.coded_seen = 10;
  tr.track_word = d.rate | (d.bits == 16 ? TRACK_16BIT : 0) | (d.channels == 2 ? TRACK_STEREO : 0) |
                  (d.quality < 100 ? TRACK_DCT : TRACK_DFT);
  // Both figures count two bytes per sample per channel; at 44100 Hz stereo, bytes_per_sec is
  // 176400 and lead_bytes 132300.
  tr.lead_bytes = d.rate * d.channels * 2 * 3 / 4;
  tr.bytes_per_sec = d.rate * d.channels * 2;
  // 128-bit intermediate: a rate such as 1/4294967295 would overflow 64 bits.
  unsigned __int128 total = (unsigned __int128)tr.bytes_per_sec * frames * fps_den;
  // The total is rounded up and then to a multiple of 4; 22050 bytes/s for 1 frame at 4/1 gives
  // 5512.5, then 5513, then 5516.
  unsigned __int128 bytes = ((total + fps_num - 1) / fps_num + 3) & ~(unsigned __int128)3;
  tr.bytes_left = bytes > UINT64_MAX ? UINT64_MAX & ~uint64_t(3) : uint64_t(bytes);
  // Qualities of 100 or more choose DFT and keep the remainder as quality.
  tr.quality = d.quality % 100;
  tr.user_data = d.user_data;
  tr.audio_cb = d.callback;
  tr.encoder = AudioEncoderCreate(d.rate, d.channels, d.quality < 100);
  return tr.encoder != nullptr;
}

void WriteAudioPart(const AudioPartTarget& t, AudioTrack& tr, uint32_t f) {
  // This is the PCM position at the start of frame f plus the lead.
  unsigned __int128 ahead = (unsigned __int128)f * tr.bytes_per_sec * t.fps_den / t.fps_num + tr.lead_bytes;
  uint64_t due = ahead > UINT64_MAX ? UINT64_MAX : uint64_t(ahead);
  // The last frame carries whatever is left: at rates slower than one frame per lead time
  // the lead alone would leave the end of the sound unwritten.
  if (f + 1 >= t.frames) due = UINT64_MAX;
  KEPFILE* out = t.out;
  uint64_t p = KEPFileGetPos(out);
  // A placeholder for the packet size; when nothing is due it is the whole part.
  KEPFilePut32(out, 0);
  if (tr.bytes_done >= due || tr.bytes_left == 0) return;
  KEPFilePut32(out, 0);
  uint64_t done_at_start = tr.bytes_done;
  bool short_source = false;
  do {
    uint32_t wanted = 0;
    uint8_t* in = AudioEncoderInput(tr.encoder, &wanted);
    // Without a callback, a track delivers nothing.
    uint32_t got = tr.audio_cb ? tr.audio_cb(t.handle, tr.user_data, in, wanted) : 0;
    if (got > wanted) got = wanted;
    uint32_t delivered = got;
    // A short read is padded with zeros up to the smaller of bytes_left and wanted. With wanted
    // 4096, got 1000 and bytes_left 2000, it pads to 2000, which is still short, so the loop ends.
    if (got < wanted && tr.bytes_left > got) {
      uint32_t upto = uint32_t(tr.bytes_left < wanted ? tr.bytes_left : wanted);
      std::memset(in + got, 0, upto - got);
      delivered = upto;
    }
    if (delivered < wanted) short_source = true;
    tr.pcm_seen += tr.bits == 8 ? got / 2 : got;
    uint32_t coded_bytes = 0, consumed = 0;
    const uint8_t* coded = AudioEncoderEncode(tr.encoder, tr.quality, delivered, &coded_bytes, &consumed);
    // The cap keeps bytes_left from wrapping below zero.
    if (consumed > tr.bytes_left) consumed = uint32_t(tr.bytes_left);
    KEPFilePutNB(out, coded, coded_bytes);
    tr.coded_seen += coded_bytes;
    tr.bytes_done += consumed;
    tr.bytes_left -= consumed;
  } while (tr.bytes_done < due && tr.bytes_left > 0 && !short_source);
  // A source that ran short ends the track, and later frames get the single zero word.
  if (short_source) tr.bytes_left = 0;
  uint64_t end = KEPFileGetPos(out);
  uint32_t decoded = uint32_t(tr.bytes_done - done_at_start);
  KEPFileSetPos(out, p);
  // The back-patched size excludes the size word itself; decoded_bytes follows it.
  KEPFilePut32(out, uint32_t(end - p - 4));
  KEPFilePut32(out, decoded);
  KEPFileSetPos(out, end);
  if (decoded > tr.largest_packet) tr.largest_packet = decoded;
}

bool ReplaceDestination(const char* out_name, const char* tmp_name, VellMakeCallback cb, VELLMAKE* handle) {
  int32_t erased = KEPFileErase(out_name);
  // Erase results 0 and 1 both allow the rename; any other result keeps the temporary name.
  if (erased == 0 || erased == 1) {
    if (KEPFileRename(out_name, tmp_name) == 0) return true;
    if (cb) cb(2, handle, "Vell couldn't rename the temporary file.");
    return false;
  }
  // snprintf truncates long names to fit the buffer.
  char text[700];
  std::snprintf(text, sizeof(text), "Vell couldn't overwrite, '%s', so the new Vell file is called: '%s'.",
                out_name, tmp_name);
  if (cb) cb(2, handle, text);
  return false;
}

}  // namespace vell
