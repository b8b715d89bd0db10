// The compressed sound file: one packet per CSFilePut, filled from a sound reader (with the
// lead silence, padding and looping), written as transform blocks, as Huffman-coded DPCM or
// as stored PCM.
//
// Packet layouts, at the stream position P where the packet starts (every packet is padded
// with zero bytes to a multiple of 4 bytes from P, and begins with its size from P on):
//   stored:    u32 size, the PCM bytes
//   DPCM:      u32 size, u32 PCM bytes, a bit stream: 3 format bits, the Huffman trees of
//              the coders in use, each channel's first sample (second channel first, 16-bit
//              samples high byte first), then per later sample frame one code per channel
//              (16-bit: low byte, then high byte); byte-aligned at the end
//   transform: u32 size, u32 PCM bytes, the coder's blocks
#include <cstdio>
#include <cstring>

#include "audio/audio_encoder.h"
#include "kephelp.h"
#include "kepmem.h"
#include "kepsound.h"
#include "mediautil/sound/dpcm.h"
#include "mediautil/sound/sfile_reader.h"

namespace vell {
namespace {

// Masks and tolerances by level / 10 (and the next row for the tolerance's interpolation).
const uint32_t kMask16[10] = {0xFFFF, 0xFFFC, 0xFFF8, 0xFFF0, 0xFFC0, 0xFF80, 0xFF00, 0xFE00, 0xFC00, 0xF800};
const int32_t kTolerance16[11] = {0, 4, 8, 16, 64, 128, 256, 512, 1024, 2048, 3072};
const uint32_t kMask8[10] = {0xFF, 0xFE, 0xFE, 0xFC, 0xFC, 0xF8, 0xF8, 0xF0, 0xF0, 0xE0};
const int32_t kTolerance8[11] = {0, 1, 2, 2, 3, 6, 8, 12, 16, 24, 32};

constexpr uint32_t kRawStoreBit = 4;  // of the raw format word

struct CSFileRecord {
  CSFILE pub;
  KEPStatusCallback callback;
  uint8_t* pcm;                 // the packet's PCM
  uint32_t pcm_capacity;
  uint32_t histogram[4][256];   // DPCM: each coder's counts in the current packet
  // Transform coder: its input buffer being filled, and what it was handed and accounted for.
  uint8_t* input;
  uint32_t input_wanted, input_filled;
  uint64_t handed, accounted;
};

CSFileRecord* Record(CSFILE* cs) { return reinterpret_cast<CSFileRecord*>(cs); }

uint64_t MsToBytesUp(uint64_t ms, uint32_t rate, uint32_t sample_bytes) {
  const uint64_t bytes = uint64_t((unsigned __int128)ms * rate * sample_bytes / 1000);
  return (bytes + sample_bytes - 1) / sample_bytes * sample_bytes;
}

bool Reserve(CSFileRecord* r, uint32_t bytes) {
  if (bytes <= r->pcm_capacity) return true;
  kepfree(r->pcm);
  r->pcm = static_cast<uint8_t*>(kepmalloc(bytes));
  r->pcm_capacity = r->pcm ? bytes : 0;
  return r->pcm != nullptr;
}

void Fill(uint8_t* p, uint32_t n, uint32_t pattern) {
  std::memset(p, int(pattern & 0xFF), n);
}

// The packet's PCM: lead silence, then the sound; when the sound ends early, silence (and
// with `loop`, the sound again from its start).
void FillPcm(CSFileRecord* r, uint32_t count) {
  CSFILE& cs = r->pub;
  SFILE* s = cs.sound;
  Fill(r->pcm, count, cs.silence);
  uint32_t pos = uint32_t(cs.lead_left < count ? cs.lead_left : count);
  cs.lead_left -= pos;
  const uint32_t sound_part = count - pos;
  bool ended = false;
  bool reset_once = false;
  while (pos < count) {
    const uint32_t got = SFileGet(s, r->pcm + pos, count - pos);
    if (got) {
      pos += got;
      reset_once = false;
      continue;
    }
    // A looping source starts over, unless it has nothing to give even then.
    if (cs.loop && !reset_once && s->total_bytes) {
      SFileReset(s);
      reset_once = true;
      continue;
    }
    ended = true;
    break;
  }
  cs.length_left -= sound_part < cs.length_left ? sound_part : cs.length_left;
  if (ended && !cs.pad && !cs.loop) cs.length_left = 0;
}

void PatchSize(KEPFILE* out, uint64_t p) {
  static const uint8_t zeros[4] = {};
  KEPFileByteAlign(out);
  const uint64_t end = KEPFileGetPos(out);
  if ((end - p) % 4) KEPFilePutNB(out, zeros, uint32_t(4 - (end - p) % 4));
  const uint64_t padded = KEPFileGetPos(out);
  KEPFileSetPos(out, p);
  KEPFilePut32(out, uint32_t(padded - p));
  KEPFileSetPos(out, padded);
}

// ---- DPCM ----

int32_t Sample(const uint8_t* pcm, uint32_t frame, uint32_t channel, uint32_t channels, bool wide) {
  if (!wide) return pcm[frame * channels + channel];
  const uint8_t* p = pcm + 2 * (frame * channels + channel);
  return int16_t(uint16_t(p[0] | p[1] << 8));
}

// Runs the delta rule over the packet, handing each coded delta to `use(coder, byte)`.
template <typename Use>
void ForEachDelta(const CSFILE& cs, const uint8_t* pcm, uint32_t frames, Use use) {
  const uint32_t channels = cs.sound->channels;
  const bool wide = cs.sound->bits == 16;
  int32_t p[2] = {0, 0};
  for (uint32_t c = 0; c < channels; ++c) p[c] = Sample(pcm, 0, c, channels, wide);
  for (uint32_t f = 1; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      const uint32_t q = DpcmDelta(p[c], Sample(pcm, f, c, channels, wide), cs.mask, cs.tolerance, wide);
      p[c] = DpcmStep(p[c], q, wide);
      use(2 * c, q & 0xFF);
      if (wide) use(2 * c + 1, q >> 8);
    }
  }
}

bool CoderInUse(const CSFILE& cs, int k) { return (k >> 1) < int(cs.sound->channels) && (!(k & 1) || cs.sound->bits == 16); }

// Builds and writes the trees of the coders in use from the histograms, each count taken
// shifted right by `shift` (at least 1 where non-zero). False when a tree fails.
bool WriteTrees(CSFileRecord* r, uint32_t shift) {
  CSFILE& cs = r->pub;
  for (int k = 0; k < 4; ++k) {
    if (!CoderInUse(cs, k)) continue;
    HuffInitStats(cs.huff[k]);
    for (uint32_t v = 0; v < 256; ++v) {
      const uint32_t n = r->histogram[k][v];
      if (!n) continue;
      const uint32_t times = n >> shift ? n >> shift : 1;
      for (uint32_t i = 0; i < times; ++i) HuffAddStat(cs.huff[k], v);
    }
  }
  for (int k = 0; k < 4; ++k)
    if (CoderInUse(cs, k) && HuffStartEncode(cs.huff[k]) < 0) return false;
  return true;
}

void PutDpcm(CSFileRecord* r, uint32_t count) {
  CSFILE& cs = r->pub;
  KEPFILE* out = cs.output;
  const uint32_t channels = cs.sound->channels;
  const bool wide = cs.sound->bits == 16;
  const uint32_t frames = count / cs.sound->sample_bytes;
  KEPFilePut32(out, count);
  const uint64_t stream_at = KEPFileGetPos(out);

  std::memset(r->histogram, 0, sizeof r->histogram);
  ForEachDelta(cs, r->pcm, frames, [&](int k, uint32_t byte) { ++r->histogram[k][byte]; });
  // Statistics in coding order, as the coders count them; a tree deeper than the coder allows
  // is built again from flattened counts (every delta keeps a code, so the block stays whole).
  for (uint32_t shift = 0;; ++shift) {
    KEPFilePutBits(out, DpcmFormat(channels == 2, wide), kDpcmFormatBits);
    if (shift == 0) {
      for (int k = 0; k < 4; ++k)
        if (CoderInUse(cs, k)) HuffInitStats(cs.huff[k]);
      ForEachDelta(cs, r->pcm, frames, [&](int k, uint32_t byte) { HuffAddStat(cs.huff[k], byte); });
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k)
        if (CoderInUse(cs, k)) ok = HuffStartEncode(cs.huff[k]) >= 0;
      if (ok) break;
    } else if (WriteTrees(r, shift)) {
      break;
    }
    // Back to the start of the bit stream (bits still pending would stay in the byte there).
    KEPFileByteAlign(out);
    KEPFileSetPos(out, stream_at);
  }

  if (frames) {
    for (uint32_t c = channels; c-- > 0;) {
      const int32_t first = Sample(r->pcm, 0, c, channels, wide);
      if (wide) KEPFilePutBits(out, uint32_t(first >> 8) & 0xFF, 8);
      KEPFilePutBits(out, uint32_t(first) & 0xFF, 8);
    }
  }
  ForEachDelta(cs, r->pcm, frames, [&](int k, uint32_t byte) { HuffEncode(cs.huff[k], byte); });
}

// ---- transform ----

void EncodeBlock(CSFileRecord* r, uint32_t delivered, uint32_t* pcm_count) {
  uint32_t bytes = 0, consumed = 0;
  const uint8_t* coded = AudioEncoderEncode(static_cast<AudioEncoder*>(r->pub.encoder), r->pub.level, delivered,
                                            &bytes, &consumed);
  r->handed += delivered;
  r->accounted += consumed;
  *pcm_count += consumed;
  KEPFilePutNB(r->pub.output, coded, bytes);
  r->input = nullptr;
  r->input_filled = 0;
}

// Hands the packet's PCM to the coder, writing every block it completes; the sound's last
// packet also codes the partial block and the overlap the coder still holds.
uint32_t PutTransform(CSFileRecord* r, uint32_t count, bool last) {
  auto* enc = static_cast<AudioEncoder*>(r->pub.encoder);
  uint32_t pcm_count = 0;
  uint32_t pos = 0;
  while (pos < count) {
    if (!r->input) r->input = AudioEncoderInput(enc, &r->input_wanted);
    uint32_t take = r->input_wanted - r->input_filled;
    if (take > count - pos) take = count - pos;
    std::memcpy(r->input + r->input_filled, r->pcm + pos, take);
    r->input_filled += take;
    pos += take;
    if (r->input_filled == r->input_wanted) EncodeBlock(r, r->input_wanted, &pcm_count);
  }
  if (last) {
    if (r->input_filled) EncodeBlock(r, r->input_filled, &pcm_count);
    while (r->accounted < r->handed) {
      r->input = AudioEncoderInput(enc, &r->input_wanted);
      EncodeBlock(r, 0, &pcm_count);
    }
  }
  return pcm_count;
}

void FreeRecord(CSFileRecord* r) {
  SFileClose(r->pub.sound);
  AudioEncoderFree(static_cast<AudioEncoder*>(r->pub.encoder));
  for (HUFF* h : r->pub.huff) HuffClose(h);
  kepfree(r->pcm);
  std::memset(r, 0, sizeof *r);
  kepfree(r);
}

}  // namespace
}  // namespace vell

using namespace vell;

extern "C" {

CSFILE* CSFileOpen(const char* path, uint32_t quality, int32_t pad, int32_t loop, uint32_t lead_ms, uint32_t length_ms,
                   uint32_t rate, uint32_t bits, uint32_t channels, int32_t start, int32_t end, uint32_t track,
                   uint32_t raw_format, uint64_t raw_offset, KEPStatusCallback callback) {
  auto* r = static_cast<CSFileRecord*>(kepmalloc(sizeof(CSFileRecord)));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  CSFILE& cs = r->pub;
  r->callback = callback;
  if (raw_format) {
    rate = raw_format / 8;
    bits = channels = 0;
    cs.store_raw = (raw_format & kRawStoreBit) != 0;
  }
  cs.sound = SFileOpen(path, rate, bits, channels, start, end, track, raw_format, uint32_t(raw_offset),
                       uint32_t(raw_offset >> 32), callback);
  if (!cs.sound) {
    FreeRecord(r);
    return nullptr;
  }
  const SFILE& s = *cs.sound;
  cs.level = quality % 100;
  cs.pad = pad != 0;
  cs.loop = loop != 0;
  const bool wide = s.bits == 16;
  cs.silence = wide ? 0 : 0x80808080u;
  if (quality / 100 && !cs.store_raw && wide && s.rate >= 16000)
    cs.encoder = AudioEncoderCreate(s.rate, s.channels, true);  // null above 65535 Hz: DPCM instead
  cs.packet_kind = cs.encoder ? CSFILE_PACKET_TRANSFORM : cs.store_raw ? CSFILE_PACKET_STORED : CSFILE_PACKET_DPCM;

  cs.lead_total = MsToBytesUp(lead_ms, s.rate, s.sample_bytes);
  if (length_ms == 0 || cs.store_raw) {
    const uint64_t frames = s.source_sample_bytes ? s.total_bytes / s.source_sample_bytes : 0;
    cs.length_total = ConvertedFrames(frames, s.source_rate, s.rate) * s.sample_bytes;
  } else {
    cs.length_total = MsToBytesUp(length_ms, s.rate, s.sample_bytes);
  }
  cs.lead_left = cs.lead_total;
  cs.length_left = cs.length_total;

  const uint32_t t = cs.level / 10, u = cs.level % 10;
  const int32_t* tol = wide ? kTolerance16 : kTolerance8;
  cs.mask = wide ? kMask16[t] : kMask8[t];
  cs.tolerance = tol[t] + (tol[t + 1] - tol[t]) * int32_t(u) / 10;

  if (cs.packet_kind == CSFILE_PACKET_DPCM) {
    for (HUFF*& h : cs.huff) {
      h = HuffOpen(1);
      if (!h) {
        FreeRecord(r);
        return nullptr;
      }
    }
  }
  return &cs;
}

void CSFileSetOutput(CSFILE* cs, KEPFILE* output) {
  if (!cs) return;
  cs->output = output;
  for (HUFF* h : cs->huff) HuffSetOutput(h, output);
}

uint32_t CSFilePut(CSFILE* cs, uint32_t bytes) {
  if (!cs || !cs->output) return 0;
  CSFileRecord* r = Record(cs);
  const uint32_t frame = cs->sound->sample_bytes;
  uint64_t count = bytes - bytes % frame;
  if (!cs->loop) {
    const uint64_t left = cs->lead_left + cs->length_left;
    if (count > left) count = left;
  }
  // A transform stream still holding PCM in its coder ends with one more packet.
  const bool held = cs->encoder && r->handed + r->input_filled > r->accounted;
  if (count == 0 && !held) return 0;
  if (!Reserve(r, uint32_t(count ? count : frame))) return 0;
  FillPcm(r, uint32_t(count));

  KEPFILE* out = cs->output;
  const uint64_t p = KEPFileGetPos(out);
  KEPFilePut32(out, 0);
  uint32_t decoded = uint32_t(count);
  if (cs->encoder) {
    KEPFilePut32(out, 0);
    const bool last = bytes == 0 || (!cs->loop && cs->lead_left == 0 && cs->length_left == 0);
    decoded = PutTransform(r, uint32_t(count), last);
    const uint64_t end = KEPFileGetPos(out);
    KEPFileSetPos(out, p + 4);
    KEPFilePut32(out, decoded);
    KEPFileSetPos(out, end);
  } else if (cs->store_raw) {
    KEPFilePutNB(out, r->pcm, uint32_t(count));
  } else {
    PutDpcm(r, uint32_t(count));
  }
  PatchSize(out, p);
  cs->last_packet = uint32_t(KEPFileGetPos(out) - p);
  cs->packets_total += cs->last_packet;
  cs->last_decoded = decoded;
  cs->decoded_total += decoded;
  return cs->last_packet;
}

void CSFileClose(CSFILE* cs) {
  if (cs) FreeRecord(Record(cs));
}

void CSFileCommandline(char* cmdline, uint32_t* quality, int32_t* pad, uint32_t* rate, uint32_t* bits,
                       uint32_t* channels, int32_t* start, int32_t* end, uint32_t* track, uint32_t* raw_format,
                       uint64_t* raw_offset) {
  if (!cmdline) return;
  if (quality) *quality = uint32_t(GetSwitchNum(cmdline, 'L', 104));
  if (pad) *pad = GetSwitch(cmdline, 'P');
  SFileCommandLine(cmdline, rate, bits, channels, start, end, track, raw_format, raw_offset);
}

}  // extern "C"
