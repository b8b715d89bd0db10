// VellMix: an existing Vell file rewritten with a new set of audio tracks. Every frame
// packet is copied with its video part unchanged; the audio parts of kept tracks are copied
// byte for byte, and replaced or added tracks are encoded on the fly with the encoder's own
// per-frame audio procedure. The output is a temporary file whose header signature stays 0
// until the end, when it takes the destination's name.
#include "encoder/mix.h"

#include <cstdio>
#include <cstring>

#include "audio/audio_encoder.h"
#include "encoder/track_writer.h"
#include "encoder/vellmake_record.h"
#include "encoder/workers.h"
#include "foundation/container.h"
#include "foundation/memory.h"
#include "foundation/numeric.h"
#include "kepfile.h"
#include "vellmake.h"

namespace vell {

uint64_t MixDelayBytes(uint32_t bytes_per_sec, int32_t delay, uint32_t fps_num, uint32_t fps_den) {
  unsigned __int128 bytes = 0;
  if (delay > 0 && fps_num != 0)
    bytes = (unsigned __int128)bytes_per_sec * uint32_t(delay - 1) * fps_den / fps_num;
  else if (delay < 0)
    bytes = (unsigned __int128)bytes_per_sec * uint64_t(-int64_t(delay)) / 1000;
  if (bytes > UINT64_MAX) bytes = UINT64_MAX;
  return uint64_t(bytes) & ~uint64_t(3);
}

namespace {

constexpr uint32_t kMixBufferSize = 0x40000;
constexpr char kMixTempFileMessage[] =
    "Couldn't create temporary file.\n\nSome possible reasons for this error include:\n"
    "  1) mixing to a read-only drive (like a CD-ROM),\n"
    "  2) mixing to a drive that is full (out of disk space), or\n"
    "  3) mixing multiple files to the same Vell output filename.";
constexpr uint32_t kLastEntryOffset = 0xFFFFFFFCu;  // index entries are 32-bit offsets

enum SlotKind : uint32_t { SLOT_KEPT, SLOT_ENCODED, SLOT_REMOVED };

// One output track slot: input tracks first (in the input's table order), then added ones.
struct MixSlot {
  uint32_t kind;
  VellMakeTrack desc;  // the descriptor as it was before VellMix marked it used
  AudioTrack* track;   // an encoded slot's track record
};

// The handle of every callback: the progress record, in storage at least as large as the
// encoder's public record, so that a callback written for encoders reads nothing outside it.
union MixHandle {
  VellMixProgress progress;
  VELLMAKE make;
};

// The audio source of an encoded track: its silence prefix, then the caller's PCM.
uint32_t SilenceThenCaller(VELLMAKE* handle, void* user_data, void* dest, uint32_t bytes) {
  AudioTrack& tr = *static_cast<AudioTrack*>(user_data);
  uint32_t zeros = uint32_t(tr.silence_bytes < bytes ? tr.silence_bytes : bytes);
  std::memset(dest, 0, zeros);
  tr.silence_bytes -= zeros;
  if (zeros == bytes) return bytes;
  uint32_t got = tr.inner_cb(handle, tr.inner_user_data, static_cast<uint8_t*>(dest) + zeros, bytes - zeros);
  return zeros + (got < bytes - zeros ? got : bytes - zeros);
}

class Mixer {
 public:
  Mixer(const char* in_path, const char* out_path, uint64_t offset, VellMakeCallback callback)
      : in_path_(in_path), out_path_(out_path), offset_(offset), callback_(callback) {
    std::memset(&handle_, 0, sizeof(handle_));
  }
  ~Mixer();

  uint64_t Run(uint32_t fps_num, uint32_t fps_den, int32_t delay, uint32_t count, VellMakeTrack* tracks);

 private:
  bool Fail(const char* text) {
    if (callback_) callback_(2, &handle_.make, text);
    return false;
  }
  bool Damaged(const char* what) {
    char text[200];
    std::snprintf(text, sizeof(text), "Input Vell file is damaged: %s.", what);
    return Fail(text);
  }
  bool DamagedFrame(const char* what, uint32_t j) {
    char text[100];
    std::snprintf(text, sizeof(text), "frame %u %s", j + 1, what);
    return Damaged(text);
  }
  bool OpenInput();
  bool ReadTables();
  bool BuildSlots(uint32_t count, VellMakeTrack* tracks, int32_t delay);
  bool CreateOutput();
  bool CopyFrame(uint32_t j);
  void PutTables();
  bool Finish();

  const char* in_path_;
  const char* out_path_;
  uint64_t offset_;
  VellMakeCallback callback_;
  MixHandle handle_;
  char tmp_name_[KEPFILE_NAME_SIZE] = {};

  KEPFILE* in_ = nullptr;
  KEPFILE* out_ = nullptr;
  bool out_open_ = false;  // the temporary file exists and must be erased on failure
  uint64_t data_size_ = 0;  // input bytes from the offset on
  VellHeader header_{};
  uint32_t signature_ = 0;

  void* block_ = nullptr;  // one arena block: the tables, both indexes, slots and tracks
  uint32_t* in_tables_ = nullptr;  // track_max_decoded, track_format, track_id of the input
  uint32_t* in_index_ = nullptr;
  uint32_t* out_index_ = nullptr;
  MixSlot* slots_ = nullptr;
  AudioTrack* tracks_ = nullptr;
  uint32_t slot_count_ = 0, out_tracks_ = 0, encoded_ = 0;
  uint8_t* frame_ = nullptr;  // one input packet
  uint32_t largest_in_ = 0;
  uint32_t largest_out_ = 0;
};

Mixer::~Mixer() {
  for (uint32_t i = 0; i < encoded_; ++i) AudioEncoderFree(tracks_[i].encoder);
  if (in_) KEPFileClose(in_);
  if (out_) KEPFileClose(out_);
  if (out_open_) KEPFileErase(tmp_name_);
  kepfree(frame_);
  kepfree(block_);
}

bool Mixer::OpenInput() {
  in_ = in_path_ ? KEPFileOpen(int32_t(kMixBufferSize), in_path_, KEPFILE_READ) : nullptr;
  if (!in_) return Fail("Couldn't open input Vell file.");
  uint64_t size = KEPFileSize(in_);
  data_size_ = size > offset_ ? size - offset_ : 0;
  uint8_t bytes[kHeaderSize];
  KEPFileSetPos(in_, offset_);
  if (data_size_ < kHeaderSize || KEPFileGetNB(in_, bytes, kHeaderSize) != kHeaderSize)
    return Fail("Input file isn't a Vell file.");
  header_ = ParseHeader(bytes);
  if (!IsVellSignature(header_.signature)) return Fail("Input file isn't a Vell file.");
  signature_ = header_.signature;
  const VellHeader& h = header_;
  // The tables must lie inside the file before anything is sized from them.
  if (12ull * h.track_count > data_size_ - kHeaderSize) return Damaged("its track table runs past the end");
  uint64_t first = FirstFrameOffset(h.track_count, h.index_capacity);
  if (first > data_size_ || first > kLastEntryOffset) return Damaged("its frame index runs past the end");
  if (h.frame_count > h.index_capacity) return Damaged("it has more frames than index entries");
  if (h.frame_count == 0) return Fail("Input Vell file doesn't contain any compressed frames yet.");
  return true;
}

bool Mixer::ReadTables() {
  const VellHeader& h = header_;
  uint64_t table_words = 3ull * h.track_count, index_words = uint64_t(h.index_capacity) + 1;
  if (KEPFileGetNB(in_, in_tables_, uint32_t(4 * table_words)) != 4 * table_words ||
      KEPFileGetNB(in_, in_index_, uint32_t(4 * index_words)) != 4 * index_words)
    return Fail("Couldn't read input Vell file.");
  for (uint64_t i = 0; i < table_words; ++i) in_tables_[i] = ReadLE32(&in_tables_[i]);
  for (uint64_t i = 0; i < index_words; ++i) in_index_[i] = ReadLE32(&in_index_[i]);
  for (uint32_t j = 0; j <= h.frame_count; ++j) {
    uint32_t at = EntryOffset(in_index_[j]);
    if (at > data_size_) return j < h.frame_count ? DamagedFrame("lies outside the file", j) : DamagedFrame("ends outside the file", j - 1);
    if (j > 0) {
      uint32_t start = EntryOffset(in_index_[j - 1]);
      if (at < start) return DamagedFrame("ends before it starts", j - 1);
      if (at - start > largest_in_) largest_in_ = at - start;
    }
  }
  return true;
}

bool Mixer::BuildSlots(uint32_t count, VellMakeTrack* tracks, int32_t delay) {
  const uint32_t in_count = header_.track_count;
  const uint32_t* in_id = in_tables_ + 2 * in_count;
  auto take = [&](MixSlot& s, VellMakeTrack& d) {
    s.desc = d;
    s.kind = d.callback ? SLOT_ENCODED : SLOT_REMOVED;
    d.rate = 0;  // marks the descriptor used
  };
  for (uint32_t t = 0; t < in_count; ++t) {
    MixSlot& s = slots_[slot_count_++];
    s.kind = SLOT_KEPT;
    for (uint32_t k = 0; k < count; ++k)
      if (tracks[k].rate != 0 && tracks[k].id == in_id[t]) {
        take(s, tracks[k]);
        break;
      }
  }
  for (uint32_t k = 0; k < count; ++k)
    if (tracks[k].rate != 0) take(slots_[slot_count_++], tracks[k]);

  const uint32_t num = header_.rate_numerator, den = header_.rate_denominator;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    MixSlot& s = slots_[i];
    if (s.kind == SLOT_REMOVED) continue;
    ++out_tracks_;
    if (s.kind != SLOT_ENCODED) continue;
    if (num == 0 || den == 0) return Damaged("its frame rate is 0");
    AudioTrack& tr = tracks_[encoded_];
    s.track = &tr;
    bool made = SetUpTrack(tr, s.desc, header_.frame_count, num, den);
    if (tr.encoder) ++encoded_;
    if (!made) return Fail("Out of memory!");
    // A packet tells its decoded size in 32 bits. A frame carries a frame's sound and up to
    // one coded block more (the first one the lead), and the last frame takes whatever is
    // left: up to two frames' sound less the lead.
    const unsigned __int128 per_frame = (unsigned __int128)tr.bytes_per_sec * den / num + 1;
    if (2 * per_frame + tr.lead_bytes + AudioEncoderFrameBytes(tr.encoder) > 0xFFFFFFFFu)
      return Fail("The frame rate is too slow for new sound (one frame would carry more than 4 GB of it).");
    tr.silence_bytes = MixDelayBytes(tr.bytes_per_sec, delay, num, den);
    tr.inner_cb = s.desc.callback;
    tr.inner_user_data = s.desc.user_data;
    tr.audio_cb = SilenceThenCaller;
    tr.user_data = &tr;
  }
  return true;
}

bool Mixer::CreateOutput() {
  if (!out_path_ || std::strlen(out_path_) + 4 > 255) return Fail(kMixTempFileMessage);
  std::snprintf(tmp_name_, sizeof(tmp_name_), "%s.tmp", out_path_);
  out_ = KEPFileCreate(int32_t(kMixBufferSize), tmp_name_);
  if (!out_) return Fail(kMixTempFileMessage);
  out_open_ = true;
  // While the mix runs the signature is 0: an interrupted file is never taken for a Vell file.
  VellHeader h = header_;
  h.signature = 0;
  h.body_size = 0;
  h.largest_frame_size = 0;
  h.track_count = out_tracks_;
  uint8_t bytes[kHeaderSize];
  SerializeHeader(h, bytes);
  KEPFilePutNB(out_, bytes, kHeaderSize);
  for (uint32_t i = 0; i < 3 * out_tracks_; ++i) KEPFilePut32(out_, 0);
  for (uint64_t i = 0; i <= header_.index_capacity; ++i) KEPFilePut32(out_, 0);
  if (out_->write_error) return Fail("Couldn't write the temporary file (the drive may be full).");
  return true;
}

bool Mixer::CopyFrame(uint32_t j) {
  const uint32_t start = EntryOffset(in_index_[j]);
  const uint32_t size = EntryOffset(in_index_[j + 1]) - start;
  KEPFileSetPos(in_, offset_ + start);
  if (KEPFileGetNB(in_, frame_, size) != size) return Fail("Couldn't read input Vell file.");
  const uint64_t begin = KEPFileGetPos(out_);
  out_index_[j] = uint32_t(begin) | (in_index_[j] & 1u);
  AudioPartTarget audio{out_, &handle_.make, header_.rate_numerator, header_.rate_denominator,
                        header_.frame_count};
  // The input's audio parts come first, one per input track, in table order.
  uint32_t at = 0, dropped = 0;
  for (uint32_t s = 0; s < slot_count_; ++s) {
    if (s < header_.track_count) {
      if (size - at < 4 || ReadLE32(frame_ + at) > size - at - 4) return DamagedFrame("has sound that runs past its packet", j);
      uint32_t part = 4 + ReadLE32(frame_ + at);
      if (slots_[s].kind == SLOT_KEPT) KEPFilePutNB(out_, frame_ + at, part);
      else dropped += part;
      at += part;
    }
    if (slots_[s].kind == SLOT_ENCODED) WriteAudioPart(audio, *slots_[s].track, j);
  }
  // Packets have an even length, so bit 0 of an index entry is free for the key flag; parts
  // of an odd total left out would start the next packet at an odd offset.
  if (dropped & 1) return DamagedFrame("has sound of an odd size", j);
  KEPFilePutNB(out_, frame_ + at, size - at);
  const uint64_t end = KEPFileGetPos(out_);
  if (out_->write_error) return Fail("Couldn't write the temporary file (the drive may be full).");
  if (end > kLastEntryOffset) return Fail("The mixed Vell file would be larger than 4 GB.");
  out_index_[j + 1] = uint32_t(end) | (in_index_[j + 1] & 1u);
  if (end - begin > largest_out_) largest_out_ = uint32_t(end - begin);
  return true;
}

void Mixer::PutTables() {
  const uint32_t in_count = header_.track_count;
  for (int array = 0; array < 3; ++array)
    for (uint32_t s = 0; s < slot_count_; ++s) {
      const MixSlot& slot = slots_[s];
      if (slot.kind == SLOT_KEPT) {
        KEPFilePut32(out_, in_tables_[array * in_count + s]);
      } else if (slot.kind == SLOT_ENCODED) {
        const AudioTrack& tr = *slot.track;
        KEPFilePut32(out_, array == 0 ? tr.largest_packet : array == 1 ? tr.track_word : tr.id);
      }
    }
}

bool Mixer::Finish() {
  KEPFileClose(in_);
  in_ = nullptr;
  uint64_t size = KEPFileSize(out_);
  VellHeader h = header_;
  h.signature = signature_;
  h.body_size = uint32_t(size - 8);
  h.largest_frame_size = largest_out_;
  h.track_count = out_tracks_;
  uint8_t bytes[kHeaderSize];
  SerializeHeader(h, bytes);
  KEPFileSetPos(out_, 0);
  KEPFilePutNB(out_, bytes, kHeaderSize);
  PutTables();
  for (uint64_t i = 0; i <= header_.index_capacity; ++i) KEPFilePut32(out_, out_index_[i]);
  KEPFileFlush(out_, 1);
  if (out_->write_error) return Fail("Couldn't write the temporary file (the drive may be full).");
  return true;
}

uint64_t Mixer::Run(uint32_t fps_num, uint32_t fps_den, int32_t delay, uint32_t count, VellMakeTrack* tracks) {
  bool valid = tracks != nullptr;
  for (uint32_t k = 0; valid && k < count; ++k)
    if (tracks[k].rate != 0 && tracks[k].callback && !TrackDescriptorValid(tracks[k])) valid = false;
  if (!valid) {
    Fail("Invalid audio track.");
    return 0;
  }
  if (!OpenInput()) return 0;
  if (fps_num != 0 && fps_den != 0) {
    uint32_t g = Gcd(fps_num, fps_den);
    header_.rate_numerator = fps_num / g;
    header_.rate_denominator = fps_den / g;
  }

  const uint32_t in_count = header_.track_count;
  const uint64_t index_bytes = 4 * (uint64_t(header_.index_capacity) + 1);
  const uint64_t slot_bytes = sizeof(MixSlot) * (uint64_t(in_count) + count);
  const uint64_t track_bytes = sizeof(AudioTrack) * uint64_t(count);
  if (slot_bytes > 0xFFFFFFFFu || track_bytes > 0xFFFFFFFFu) {
    Fail("Out of memory!");
    return 0;
  }
  ArenaAddT(&in_tables_, 12 * in_count);
  ArenaAddT(&in_index_, uint32_t(index_bytes));
  ArenaAddT(&out_index_, uint32_t(index_bytes));
  ArenaAddT(&slots_, uint32_t(slot_bytes));
  ArenaAddT(&tracks_, uint32_t(track_bytes));
  block_ = ArenaAlloc(0);
  if (!block_) {
    Fail("Out of memory!");
    return 0;
  }
  std::memset(out_index_, 0, index_bytes);
  std::memset(static_cast<void*>(slots_), 0, slot_bytes);
  std::memset(static_cast<void*>(tracks_), 0, track_bytes);

  if (!ReadTables()) return 0;
  frame_ = static_cast<uint8_t*>(kepmalloc(largest_in_ > 4 ? largest_in_ : 4));
  if (!frame_) {
    Fail("Out of memory!");
    return 0;
  }
  if (!BuildSlots(count, tracks, delay) || !CreateOutput()) return 0;

  bool stop = false;
  for (uint32_t j = 0; j < header_.frame_count && !stop; ++j) {
    handle_.progress.frame = j;
    handle_.progress.position = uint32_t(KEPFileGetPos(out_));
    if (callback_ && callback_(1, &handle_.make, "")) stop = true;
    if (!CopyFrame(j)) return 0;
  }
  if (!Finish()) return 0;
  uint64_t size = KEPFileSize(out_);
  KEPFileClose(out_);
  out_ = nullptr;
  if (stop) return 0;  // the destructor erases the temporary file
  out_open_ = false;
  ReplaceDestination(out_path_, tmp_name_, callback_, &handle_.make);
  return size;
}

}  // namespace
}  // namespace vell

extern "C" uint64_t VellMix(const char* in_path, const char* out_path, uint64_t offset, uint32_t fps_num,
                            uint32_t fps_den, int32_t delay, uint32_t track_count, VellMakeTrack* tracks,
                            VellMakeCallback callback) {
  if (track_count == 0) return 0;
  vell::InitWorkerCount();
  vell::Mixer mixer(in_path, out_path, offset, callback);
  return mixer.Run(fps_num, fps_den, delay, track_count, tracks);
}
