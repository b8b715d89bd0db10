// WAV files (PCM, also in the extensible format) and raw PCM files as sound sources.
//
// A WAV file is a RIFF form "WAVE" of chunks: an 8-byte header (four-letter id, 32-bit
// little-endian size) and the data, padded to an even length. The reader takes the format
// from "fmt " and the samples from "data", wherever they lie among other chunks. A data
// size that runs past the end of the file is cut at the end of the file.
#include <cstdio>
#include <cstring>

#include "kepfile.h"
#include "mediautil/sound/sfile_reader.h"

namespace vell {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The PCM sub-format of an extensible format chunk, after its leading 16-bit tag.
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool SupportedBits(uint32_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

uint32_t FileFill(SFileReader* r, uint8_t* dst, uint32_t want) { return KEPFileGetNB(r->file, dst, want); }

bool FileRewind(SFileReader* r) {
  KEPFileSetPos(r->file, r->data_start);
  return true;
}

void FileClose(SFileReader* r) {
  KEPFileClose(r->file);
  r->file = nullptr;
}

void FileSeekStart(SFileReader* r, uint64_t bytes) {
  r->data_start += bytes;
  KEPFileSetPos(r->file, r->data_start);
}

void SetFileSource(SFileReader* r, const char* type_name) {
  std::snprintf(r->pub.type_name, sizeof r->pub.type_name, "%s", type_name);
  r->pub.kind = SFILE_KIND_WAVE;
  r->pub.frame_rate_num = kSoundOnlyFrameRate;
  r->pub.frame_rate_den = 1;
  r->chunk_size = kFileChunkSize;
  KEPFileSetPos(r->file, r->data_start);
}

// A WAV file that cannot be read: says why (kind 4), then the reader's error.
SourceTry Refuse(SFileReader* r, const char* why) {
  SoundMessage(r, why, 4);
  SoundMessage(r, "Error opening the audio input file.", 2);
  FileClose(r);
  return SOURCE_FAILED;
}

SourceTry TryWave(SFileReader* r, const SoundRequest&, const char* name) {
  r->file = KEPFileOpen(int32_t(kFileChunkSize), name, KEPFILE_READ);
  if (!r->file) return SOURCE_NOT_MINE;
  uint8_t riff[12];
  if (KEPFileGetNB(r->file, riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) || std::memcmp(riff + 8, "WAVE", 4)) {
    FileClose(r);
    return SOURCE_NOT_MINE;
  }

  const uint64_t size = KEPFileSize(r->file);
  uint8_t fmt[40] = {};
  uint32_t fmt_size = 0;
  bool have_fmt = false, have_data = false;
  uint64_t data_size = 0;
  uint64_t pos = 12;
  while (pos + 8 <= size && !(have_fmt && have_data)) {
    uint8_t head[8];
    KEPFileSetPos(r->file, pos);
    if (KEPFileGetNB(r->file, head, 8) != 8) break;
    const uint32_t chunk = Le32(head + 4);
    if (!have_fmt && !std::memcmp(head, "fmt ", 4)) {
      // A format chunk cut short by the end of the file counts only with what it holds.
      fmt_size = KEPFileGetNB(r->file, fmt, chunk < sizeof fmt ? chunk : uint32_t(sizeof fmt));
      have_fmt = true;
    } else if (!have_data && !std::memcmp(head, "data", 4)) {
      r->data_start = pos + 8;
      data_size = chunk;
      have_data = true;
    }
    pos += 8 + uint64_t(chunk) + (chunk & 1);
  }

  if (!have_fmt || fmt_size < 16) return Refuse(r, "The WAV file has no format chunk.");
  if (!have_data) return Refuse(r, "The WAV file has no data chunk.");
  const uint16_t tag = Le16(fmt);
  const uint32_t channels = Le16(fmt + 2), rate = Le32(fmt + 4), bits = Le16(fmt + 14);
  const bool pcm = tag == kFormatPcm || (tag == kFormatExtensible && fmt_size >= 40 && Le16(fmt + 24) == kFormatPcm &&
                                         !std::memcmp(fmt + 26, kPcmGuidTail, sizeof kPcmGuidTail));
  if (!pcm) return Refuse(r, "The WAV file's sound is not PCM.");
  if (channels < 1 || channels > 2) return Refuse(r, "The WAV file's sound has neither one nor two channels.");
  if (rate == 0) return Refuse(r, "The WAV file's sample rate is 0.");
  if (!SupportedBits(bits)) return Refuse(r, "The WAV file's samples are not 8, 16, 24 or 32 bits wide.");

  SetSourceFormat(r, rate, bits, channels);
  const uint64_t available = r->data_start < size ? size - r->data_start : 0;
  if (data_size > available) data_size = available;
  r->pub.total_bytes = data_size - data_size % r->pub.source_sample_bytes;
  SetFileSource(r, "Wave");
  return SOURCE_OPENED;
}

// Raw PCM: the format word gives rate x 8, stereo (bit 0) and 16-bit (bit 1); the data runs
// from the raw offset (at most the last byte) to the end of the file.
SourceTry TryRaw(SFileReader* r, const SoundRequest& req, const char* name) {
  if (req.raw_format == 0) return SOURCE_NOT_MINE;
  const uint32_t rate = req.raw_format / 8;
  r->file = KEPFileOpen(int32_t(kFileChunkSize), name, KEPFILE_READ);
  if (!r->file || rate == 0) {
    if (r->file) FileClose(r);
    SoundMessage(r, "Error opening the audio input file.", 2);
    return SOURCE_FAILED;
  }
  SetSourceFormat(r, rate, req.raw_format & 2 ? 16 : 8, req.raw_format & 1 ? 2 : 1);
  const uint64_t size = KEPFileSize(r->file);
  uint64_t offset = req.raw_offset;
  if (size == 0)
    offset = 0;
  else if (offset > size - 1)
    offset = size - 1;
  r->data_start = offset;
  const uint64_t bytes = size - offset;
  r->pub.total_bytes = bytes - bytes % r->pub.source_sample_bytes;
  SetFileSource(r, "");
  return SOURCE_OPENED;
}

}  // namespace

const SoundSourceKind kWaveSource = {".wav", TryWave, FileFill, FileRewind, FileClose, FileSeekStart};
const SoundSourceKind kRawSource = {nullptr, TryRaw, FileFill, FileRewind, FileClose, FileSeekStart};

}  // namespace vell
