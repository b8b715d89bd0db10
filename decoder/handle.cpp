// Opening a Vell file into a decoder handle, loading frame packets and closing.
#include "decoder/handle.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <new>

#include "decoder/playback.h"
#include "decoder/sound_tracks.h"
#include "foundation/memory.h"

namespace vell {

// The track tables and frame index are copied or pointed at as raw uint32_t values, so they read
// correctly only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the frame index and track tables are used as stored (little-endian)");

// These texts go through SetDecoderError, and GetDecoderError returns the stored copy.
const char kErrorOpening[] = "Error opening file.";
const char kErrorNotVell[] = "Not a Vell file.";
const char kErrorNoFrames[] = "The file doesn't contain any compressed frames yet.";
const char kErrorOutOfMemory[] = "Out of memory.";
const char kErrorReading[] = "Error reading file.";
const char kErrorFrameRate[] = "The file's frame rate is not valid.";
const char kErrorPictureSize[] = "The file's picture size is not valid.";
const char kErrorTables[] = "The file's track table or frame index runs past the end of the file.";
const char kErrorIndex[] = "The file's frame index is damaged.";
const char kErrorLargestFrame[] = "The file's largest frame size doesn't match its frames.";
const char kErrorBodySize[] = "The file is shorter than its header says.";
const char kErrorNoReader[] = "No file reader was preset.";

namespace {

// ---- process-wide state: the error text and the next-open presets -------------------

std::mutex g_error_mutex;
// Holds at most 255 characters plus the terminator; SetDecoderError writes it under g_error_mutex.
char g_error[256];

// Preset calls store these values, and the next DecoderOpen takes them. Each value applies only
// when its OPEN_PRESET_* flag is passed and, for rate, buffer and speed, only when it was set.
struct Presets {
  bool rate_set = false;
  uint32_t rate_numerator = 0, rate_denominator = 1;
  bool buffer_set = false;
  uint32_t buffer_size = 0;
  bool speed_set = false;
  uint32_t read_speed = 0;
  uint32_t track_count = 1;
  uint32_t tracks[kMaxWantedTracks] = {0};
  // TakePresets never clears this, so a preset reader stays in effect for later opens.
  ReaderConstructor reader = nullptr;
};

std::mutex g_preset_mutex;
Presets g_presets;

// Hands the presets to one open and reverts the one-shot ones to unset (the wanted track
// list to the single id 0).
Presets TakePresets() {
  std::lock_guard<std::mutex> g(g_preset_mutex);
  // The copy is taken before the reset, so this open sees the presets and the next open starts
  // without the one-shot ones.
  Presets p = g_presets;
  g_presets.rate_set = g_presets.buffer_set = g_presets.speed_set = false;
  g_presets.track_count = 1;
  g_presets.tracks[0] = 0;
  return p;
}

// Rounds up to a multiple of 32: 33 gives 64 and 32 stays 32.
uint32_t RoundUp32(uint64_t n) { return uint32_t((n + 31) & ~uint64_t(31)); }

// ---- open ------------------------------------------------------------------------------

// Everything an open has acquired so far, released together when it fails.
struct OpenState {
  // Until the handle exists the reader lives here; at commit it is copied into the handle, and
  // Fail then works on that copy.
  ReadBuffer local_reader{};      // the reader before the handle exists
  bool reader_built = false;
  DecoderHandle* h = nullptr;     // once committed, the reader lives in h->reader
  uint8_t* plane_block = nullptr;
  uint8_t* ring = nullptr;
  uint8_t* preload = nullptr;

  ReadBuffer* reader() { return h ? &h->reader : &local_reader; }

  // A null text keeps whatever error is already stored. The return value lets each failure point
  // write return s.Fail(...).
  DecoderHandle* Fail(const char* text) {
    if (text) SetDecoderError(text);
    if (reader_built) reader()->close(reader());
    kepfree(preload);
    kepfree(ring);
    kepfree(plane_block);
    if (h) {
      // The handle was built by placement new, so its destructor must be called explicitly before
      // the memory is freed.
      h->~DecoderHandle();
      kepfree(h);
    }
    return nullptr;
  }
};

// Reads `size` bytes of the header area sequentially.
bool ReadTable(ReadBuffer* r, void* destination, uint64_t size) {
  // A zero-size table, as with no tracks, reads nothing and succeeds.
  if (size == 0) return true;
  // Offset -1 continues from the previous header read, so the tables must be read in file order.
  return r->read_header(r, -1, destination, uint32_t(size)) == size;
}

// Scans the index for the busiest window of window_frames frames and for key frames.
void ScanIndex(DecoderHandle* h, bool* all_key) {
  // The difference between entries k + w and k is the bytes of frames k to k + w - 1. With n = 100
  // and w = 25, k runs from 0 to 74.
  const uint32_t* e = h->frame_index;
  uint32_t n = h->frame_count, w = h->window_frames;
  int64_t best = 0;
  uint32_t best_k = 0;
  if (n > w) {
    // Stored entries, key bits included; the first maximum wins.
    for (uint32_t k = 0; k + w < n; ++k) {
      int64_t d = int64_t(e[k + w]) - int64_t(e[k]);
      if (d > best) {
        best = d;
        best_k = k;
      }
    }
  }
  // When no window exceeds zero bytes, which includes n <= w, the average over w frames is used.
  // For example, 1,000,000 bytes over 100 frames with w = 25 gives 250,000.
  if (best == 0) {
    int64_t total = int64_t(e[n]) - int64_t(e[0]);
    if (total < 0) total = 0;
    uint64_t avg = uint64_t(total) * w / n;
    best = int64_t(avg > 0xFFFFFFFFu ? 0xFFFFFFFFu : avg);
    best_k = 0;
  }
  h->peak_window_bytes = uint32_t(best);
  h->peak_window_frame = best_k;
  *all_key = true;
  // all_key stays true only if each of the n frames carries the key bit.
  for (uint32_t k = 0; k < n; ++k) {
    if (!EntryIsKey(e[k])) {
      *all_key = false;
      break;
    }
  }
}

// Checks the index against the file: entries 0..frame_count must start after the tables,
// never run backwards, end inside the data, and no frame may exceed largest_frame_size.
const char* CheckIndex(const DecoderHandle* h, uint64_t tables_end, uint64_t data_end) {
  // The index holds frame_count + 1 entries; the last one gives the end of the final packet.
  const uint32_t* e = h->frame_index;
  uint32_t prev = EntryOffset(e[0]);
  if (prev < tables_end) return kErrorIndex;
  uint32_t largest = 0;
  for (uint32_t k = 1; k <= h->frame_count; ++k) {
    uint32_t off = EntryOffset(e[k]);
    if (off < prev) return kErrorIndex;
    if (off - prev > largest) largest = off - prev;
    prev = off;
  }
  if (prev > data_end) return kErrorIndex;
  // The streaming packet buffer is sized to largest_frame_size, so every packet must fit in it.
  if (largest > h->largest_frame_size) return kErrorLargestFrame;
  return nullptr;
}

}  // namespace

void PresetFrameRate(uint32_t numerator, uint32_t denominator) {
  std::lock_guard<std::mutex> g(g_preset_mutex);
  g_presets.rate_set = true;
  // A zero denominator cannot be divided by: it plays as fast as possible.
  g_presets.rate_numerator = denominator ? numerator : 0;
  g_presets.rate_denominator = denominator ? denominator : 1;
}

void PresetReadBufferSize(uint32_t bytes) {
  std::lock_guard<std::mutex> g(g_preset_mutex);
  g_presets.buffer_set = true;
  g_presets.buffer_size = bytes;
}

void PresetReadSpeed(uint32_t bytes_per_second) {
  std::lock_guard<std::mutex> g(g_preset_mutex);
  g_presets.speed_set = true;
  g_presets.read_speed = bytes_per_second;
}

void PresetTracks(uint32_t count, const uint32_t* ids) {
  std::lock_guard<std::mutex> g(g_preset_mutex);
  // Counts above the maximum are cut, and a null list counts as none. With zero wanted tracks, one
  // stream state is still allocated.
  if (count > kMaxWantedTracks) count = kMaxWantedTracks;
  if (!ids) count = 0;
  g_presets.track_count = count;
  for (uint32_t i = 0; i < count; ++i) g_presets.tracks[i] = ids[i];
}

void PresetReader(ReaderConstructor constructor) {
  std::lock_guard<std::mutex> g(g_preset_mutex);
  g_presets.reader = constructor;
}

const char* GetDecoderError() { return g_error; }

void SetDecoderError(const char* text) {
  std::lock_guard<std::mutex> g(g_error_mutex);
  // A null text clears the message; longer texts are cut at 255 characters.
  if (!text) text = "";
  std::strncpy(g_error, text, sizeof g_error - 1);
  g_error[sizeof g_error - 1] = 0;
}

DecoderHandle* DecoderOpen(const void* source, uint32_t flags) {
  uint32_t open_start = KEPTimerRead();
  // Clearing first lets the reader check below tell whether the reader setup stored its own
  // message.
  SetDecoderError("");
  Presets presets = TakePresets();
  OpenState s;

  // ---- header ----
  uint8_t header_bytes[kHeaderSize];
  const uint8_t* image = nullptr;
  // An unknown size lets every check against source_size pass.
  uint64_t source_size = ~uint64_t(0);  // bytes of Vell data the source holds; ~0 unknown
  if (flags & OPEN_MEMORY) {
    const DecoderMemoryImage* m = static_cast<const DecoderMemoryImage*>(source);
    if (!m || !m->data) return s.Fail(kErrorOpening);
    if (m->size < kHeaderSize) return s.Fail(kErrorNotVell);
    image = static_cast<const uint8_t*>(m->data);
    source_size = m->size;
    std::memcpy(header_bytes, image, kHeaderSize);
  } else {
    ReadBuffer* r = &s.local_reader;
    bool ok;
    if (flags & OPEN_PRESET_READER) {
      if (!presets.reader) return s.Fail(kErrorNoReader);
      // The handle starts at -1 before the constructor fills the record.
      r->handle = -1;
      ok = presets.reader(r, source, flags) != 0;
      // All six operations are called later, so a table missing any of them is rejected.
      if (ok && !(r->read_header && r->read_frame && r->round_buffer_size && r->set_buffer && r->idle &&
                  r->close)) {
        // An incomplete operation table cannot be used.
        if (r->close) r->close(r);
        ok = false;
      }
    } else {
      ok = ReadBufferOpen(r, source, (flags & OPEN_FILE_HANDLE) != 0);
    }
    // Keeps the reader's own message when it set one; otherwise reports a generic open failure.
    if (!ok) return s.Fail(GetDecoderError()[0] ? nullptr : kErrorOpening);
    s.reader_built = true;
    // A source_size of 0 leaves the size unknown.
    if (r->source_size) source_size = r->source_size;
    if (r->read_header(r, -1, header_bytes, kHeaderSize) != kHeaderSize) return s.Fail(kErrorNotVell);
  }
  VellHeader hdr = ParseHeader(header_bytes);
  if (!IsVellSignature(hdr.signature)) return s.Fail(kErrorNotVell);
  if (hdr.frame_count == 0) return s.Fail(kErrorNoFrames);

  // ---- checks that keep the allocations bounded by the file ----
  if (hdr.rate_denominator == 0) return s.Fail(kErrorFrameRate);
  // Frames per second rounded to nearest: 30000/1001 gives 30. At least one frame.
  uint64_t window = (uint64_t(hdr.rate_numerator) + hdr.rate_denominator / 2) / hdr.rate_denominator;
  if (window == 0) window = 1;
  // The window sizes the statistics arrays, so its bound keeps those allocations small.
  if (window > kMaxWindowFrames) return s.Fail(kErrorFrameRate);
  if (hdr.width == 0 || hdr.height == 0 || hdr.width > kMaxPictureSide || hdr.height > kMaxPictureSide ||
      uint64_t(hdr.width) * hdr.height > kMaxPicturePixels)
    return s.Fail(kErrorPictureSize);
  // The first packet starts after the header, the track tables and index_capacity + 1 index
  // entries.
  uint64_t tables_end = FirstFrameOffset(hdr.track_count, hdr.index_capacity);
  // Index entries are 32-bit offsets, so the packets must start below 4 GB.
  if (tables_end > source_size || tables_end > 0xFFFFFFF0u) return s.Fail(kErrorTables);
  if (hdr.frame_count > hdr.index_capacity) return s.Fail(kErrorIndex);
  uint64_t data_end = uint64_t(hdr.body_size) + 8;  // the file size the header states
  if (data_end > source_size) return s.Fail(kErrorBodySize);
  // No packet can be larger than the file.
  if (hdr.largest_frame_size > data_end) return s.Fail(kErrorLargestFrame);

  // ---- geometry and effective flags ----
  PlaneGeometry geo = ComputeGeometry(hdr.width, hdr.height);
  // The decode flags come only from the file's version letter; any the caller passed are dropped.
  uint32_t eff = flags & ~(DECODE_OLD_BITSTREAM | DECODE_SWAP_CHROMA);
  if (hdr.video_flags & VIDEO_GRAYSCALE) eff |= OPEN_GRAYSCALE;
  if (!(hdr.video_flags & VIDEO_ALPHA)) eff &= ~OPEN_ALPHA;
  uint32_t caller_code = (flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT;
  uint32_t file_code = (hdr.video_flags & VIDEO_SCALE_CODE) >> VIDEO_SCALE_SHIFT;
  if (file_code == SCALE_FORCE_NONE) file_code = SCALE_NONE;  // not a file code
  eff &= ~OPEN_SCALE_CODE;
  uint32_t code = SCALE_NONE;
  // SCALE_FORCE_NONE from the caller turns scaling off. Caller code 0 defers to the file's code,
  // and any other caller code overrides it.
  if (caller_code != SCALE_FORCE_NONE) {
    code = caller_code ? caller_code : file_code;
    eff |= code << OPEN_SCALE_SHIFT;
  }
  uint32_t display_w = hdr.width, display_h = hdr.height;
  ApplyScaleCode(code, &display_w, &display_h);
  // Any letter other than 'i' selects the old bitstream; 'f' and 'g' also swap the chroma planes.
  char version = VersionLetter(hdr.signature);
  if (version != 'i') eff |= DECODE_OLD_BITSTREAM;
  if (version == 'f' || version == 'g') eff |= DECODE_SWAP_CHROMA;

  // ---- frame rate ----
  uint32_t rate_num = hdr.rate_numerator, rate_den = hdr.rate_denominator;
  if ((flags & OPEN_PRESET_RATE) && presets.rate_set) {
    rate_num = presets.rate_numerator;
    rate_den = presets.rate_denominator;
  }

  // ---- first block: the handle and its fixed buffers ----
  uint32_t window_frames = uint32_t(window);
  uint32_t map_count = geo.mb_cols * geo.mb_rows;
  // Without OPEN_PRESET_TRACKS, exactly one track is wanted, with id 0.
  uint32_t wanted = (flags & OPEN_PRESET_TRACKS) ? presets.track_count : 1;
  if (!(flags & OPEN_PRESET_TRACKS)) presets.tracks[0] = 0;
  // The tables stay in a memory image when they can be read there as 32-bit values.
  bool in_place = image && (reinterpret_cast<uintptr_t>(image) & 3) == 0;

  uint8_t* changed_map = nullptr;
  uint32_t* windows[WINDOW_COUNT] = {};
  SoundStream* track_states = nullptr;
  uint32_t* open_tracks = nullptr;
  uint8_t* bundles[BUNDLE_COUNT] = {};
  uint32_t* index = nullptr;
  uint32_t* track_arrays[3] = {};
  // Each ArenaAddT records a pointer and a size; ArenaAlloc then creates them together with the
  // handle as one block.
  ArenaAddT(&changed_map, map_count + 16);
  for (auto& w : windows) ArenaAddT(&w, window_frames * 4);
  // At least one stream state exists even when no tracks are wanted.
  ArenaAddT(&track_states, uint32_t(sizeof(SoundStream)) * (wanted ? wanted : 1));
  ArenaAddT(&open_tracks, 4 * wanted);
  for (int b = 0; b < BUNDLE_COUNT; ++b) ArenaAddT(&bundles[b], BundleBufferSize(b, geo.luma_pitch));
  if (!in_place) {
    // index_capacity + 1 entries, matching the on-disk index.
    ArenaAddT(&index, uint32_t(4 * (uint64_t(hdr.index_capacity) + 1)));
    for (auto& t : track_arrays) ArenaAddT(&t, 4 * hdr.track_count);
  }
  uint64_t first_total = ArenaPending() + uint64_t(RoundUp32(sizeof(DecoderHandle)));
  void* block = ArenaAlloc(sizeof(DecoderHandle));
  if (!block) return s.Fail(kErrorOutOfMemory);
  DecoderHandle* h = new (block) DecoderHandle{};
  // From here on Fail closes and frees through the handle's copy.
  h->reader = s.local_reader;  // the reader record moves into the handle
  s.h = h;
  h->total_memory = first_total;
  ReaderUseTaskLocks(&h->reader, &h->read_task);

  h->width = display_w;
  h->height = display_h;
  h->frame_count = hdr.frame_count;
  h->rate_numerator = rate_num;
  h->rate_denominator = rate_den;
  h->open_flags = eff;
  h->file_video_flags = hdr.video_flags;
  h->body_size = hdr.body_size;
  h->rect_count = -1;
  h->luma_pitch = geo.luma_pitch;
  h->luma_rows = geo.luma_rows;
  h->chroma_width = geo.chroma_width;
  h->chroma_height = geo.chroma_height;
  h->changed_map = changed_map;
  h->map_stride = geo.mb_cols;
  h->map_count = map_count;
  std::memset(changed_map, 0, map_count + 16);
  h->largest_frame_size = hdr.largest_frame_size;
  h->index_capacity = hdr.index_capacity;
  h->track_count = hdr.track_count;
  h->coded_width = hdr.width;
  h->coded_height = hdr.height;
  h->open_tracks = open_tracks;
  h->file_rate_numerator = hdr.rate_numerator;
  h->file_rate_denominator = hdr.rate_denominator;
  h->window_frames = window_frames;
  for (int i = 0; i < WINDOW_COUNT; ++i) {
    h->windows[i] = windows[i];
    std::memset(windows[i], 0, window_frames * 4);
  }
  h->track_states = track_states;
  // The cast to void* is needed because memset is given a class type.
  std::memset(static_cast<void*>(track_states), 0, sizeof(SoundStream) * (wanted ? wanted : 1));
  h->wanted_track_count = wanted;
  for (int b = 0; b < BUNDLE_COUNT; ++b) h->bundle_buffers[b] = bundles[b];

  // ---- track tables and frame index ----
  uint64_t index_bytes = 4 * (uint64_t(hdr.index_capacity) + 1);
  uint64_t track_bytes = 4ull * hdr.track_count;
  // The pointers point into the caller's image and are never copied; the 4-byte alignment test
  // above makes these reads valid.
  if (in_place) {
    h->track_max_decoded = reinterpret_cast<const uint32_t*>(image + TrackMaxDecodedOffset(hdr.track_count));
    h->track_format = reinterpret_cast<const uint32_t*>(image + TrackFormatOffset(hdr.track_count));
    h->track_id = reinterpret_cast<const uint32_t*>(image + TrackIdOffset(hdr.track_count));
    h->frame_index = reinterpret_cast<const uint32_t*>(image + FrameIndexOffset(hdr.track_count));
  } else {
    if (image) {
      for (int i = 0; i < 3; ++i)
        std::memcpy(track_arrays[i], image + kHeaderSize + i * track_bytes, track_bytes);
      std::memcpy(index, image + FrameIndexOffset(hdr.track_count), index_bytes);
    } else {
      ReadBuffer* r = &h->reader;
      // Reads follow file order: max decoded size, format, id, then the index.
      for (auto* t : track_arrays)
        if (!ReadTable(r, t, track_bytes)) return s.Fail(kErrorReading);
      if (!ReadTable(r, index, index_bytes)) return s.Fail(kErrorReading);
    }
    h->track_max_decoded = track_arrays[0];
    h->track_format = track_arrays[1];
    h->track_id = track_arrays[2];
    h->frame_index = index;
  }
  // CheckIndex reads the index, so it runs only after the index is loaded.
  if (const char* bad = CheckIndex(h, tables_end, data_end)) return s.Fail(bad);

  bool all_key;
  ScanIndex(h, &all_key);

  // ---- read buffer size and the preload decision ----
  bool streaming = !image;
  // By default the buffer holds the busiest window of about one second of packets.
  uint32_t buffer_request = h->peak_window_bytes;
  if ((flags & OPEN_PRESET_BUFFER) && presets.buffer_set) buffer_request = presets.buffer_size;
  uint32_t buffer_size = 0;
  if (streaming) {
    buffer_size = h->reader.round_buffer_size(&h->reader, buffer_request);
    // When the buffer would cover at least 90% of the body, the whole body is preloaded instead;
    // for a body of 1,000,000 bytes, a buffer of 900,000 or more qualifies.
    if (uint64_t(hdr.body_size) * 9 / 10 <= buffer_size) h->open_flags |= OPEN_PRELOAD;
    if (h->open_flags & OPEN_PRELOAD) streaming = false;
  }

  // ---- second block: plane sets, alpha planes and the packet buffer ----
  uint32_t plane_set_size = geo.luma_pitch * geo.luma_rows + 2 * geo.chroma_width * geo.chroma_height;
  uint32_t alpha_size = geo.luma_pitch * geo.luma_rows;
  bool alpha = (h->open_flags & OPEN_ALPHA) != 0;
  uint8_t* second_set = nullptr;
  uint8_t* alpha_planes[2] = {};
  uint8_t* frame_buffer = nullptr;
  // If every frame is a key frame, one plane set serves as both current and previous.
  if (!all_key) ArenaAddT(&second_set, plane_set_size);
  if (alpha) {
    ArenaAddT(&alpha_planes[0], alpha_size);
    if (!all_key) ArenaAddT(&alpha_planes[1], alpha_size);
  }
  // Only streaming needs a packet buffer; memory images and preloads point into their data.
  if (streaming) ArenaAddT(&frame_buffer, hdr.largest_frame_size);
  uint64_t second_total = ArenaPending() + uint64_t(RoundUp32(plane_set_size));
  s.plane_block = static_cast<uint8_t*>(ArenaAlloc(plane_set_size));
  if (!s.plane_block) return s.Fail(kErrorOutOfMemory);
  h->total_memory += second_total;
  h->plane_block = s.plane_block;
  h->yuv_planes[0] = s.plane_block;
  // yuv_planes[1] aliases yuv_planes[0] when all frames are keys, and the alpha planes do the
  // same.
  h->yuv_planes[1] = all_key ? s.plane_block : second_set;
  if (alpha) {
    h->alpha_planes[0] = alpha_planes[0];
    h->alpha_planes[1] = all_key ? alpha_planes[0] : alpha_planes[1];
  }
  // Start from blank pictures, so that a stream that begins with an inter frame decodes
  // the same way every time.
  for (uint8_t* set : {h->yuv_planes[0], h->yuv_planes[1]}) std::memset(set, 0, plane_set_size);
  for (uint8_t* a : {h->alpha_planes[0], h->alpha_planes[1]})
    if (a) std::memset(a, 0, alpha_size);
  h->frame_buffer = frame_buffer;

  // ---- the data: in memory, preloaded or streamed ----
  uint32_t first_offset = FrameOffset(h, 0);
  // The image belongs to the caller, and DecoderClose does not free it.
  if (image) {
    h->preload_data = image + first_offset;
  } else if (!streaming) {
    // The body runs from the first packet to the stated file end; an empty body still allocates 1
    // byte.
    uint64_t body = data_end - first_offset;
    s.preload = static_cast<uint8_t*>(kepmalloc(uint32_t(body ? body : 1)));
    if (!s.preload) return s.Fail(kErrorOutOfMemory);
    h->total_memory += body;
    ReadBuffer* r = &h->reader;
    r->set_buffer(r, nullptr, 0, data_end, 0);
    if (r->read_header(r, first_offset, s.preload, uint32_t(body)) != body) return s.Fail(kErrorReading);
    // The preload holds all the data, so the reader is closed now. Clearing reader_built stops
    // Fail from closing it again, and DecoderClose skips it because preload_data is set.
    r->close(r);
    s.reader_built = false;
    h->preload_data = s.preload;
  } else {
    uint32_t rate = (flags & OPEN_PRESET_SPEED) && presets.speed_set ? presets.read_speed : 0;
    s.ring = buffer_size ? static_cast<uint8_t*>(kepmalloc(buffer_size)) : nullptr;
    // Without a ring buffer, reading goes straight to the reader.
    if (!s.ring) buffer_size = 0;  // works unbuffered
    h->read_buffer = s.ring;
    h->read_buffer_size = buffer_size;
    h->total_memory += buffer_size;
    h->reader.set_buffer(&h->reader, s.ring, buffer_size, data_end, rate);
  }

  // ---- frame 1 ----
  uint64_t threshold = rate_num ? 2000ull * rate_den / rate_num : 2000;
  h->late_threshold = uint32_t(threshold > 0xFFFFFFFFu ? 0xFFFFFFFFu : threshold);
  // No frame is numbered 0xFFFFFFFF, so after LoadFrame(h, 1) previous_frame differs from every
  // real frame.
  AtomicSet(h->current_frame, 0xFFFFFFFFu);
  h->video_on = 1;
  LoadFrame(h, 1);
  h->open_ms = KEPTimerRead() - open_start;

  // ---- sound tracks and threads ----
  OpenSoundTracks(h, presets.tracks, wanted);
  // A background read task runs only for streaming with a ring, unless OPEN_NO_THREAD is set.
  if (streaming && h->read_buffer && !(flags & OPEN_NO_THREAD)) {
    if (ServiceRegister(SERVICE_READ, &h->read_task, ReadTaskPriority, ReadTaskWork, &h->reader))
      h->read_task_registered = 1;
  }
  // Fills the ring before returning by calling idle until it reports 0.
  if (streaming && !(flags & OPEN_NO_FILL)) {
    while (h->reader.idle(&h->reader) != 0) {
    }
  }
  // These buffers now belong to the handle.
  s.plane_block = nullptr;
  s.preload = nullptr;
  s.ring = nullptr;
  return h;
}

int LoadFrame(DecoderHandle* h, uint32_t n) {
  // n counts from 1, and n = 0 is treated as 1. With 10 frames, n = 11 returns 0 and changes
  // nothing.
  uint32_t k = n ? n - 1 : 0;
  if (k >= h->frame_count) return 0;
  ServiceSound(h);
  h->previous_frame = h->current_frame;
  // Going back to frame 1 turns playing sound off and on again and restarts the schedule.
  if (k == 0) {
    // Back at the start: sound restarts primed with silence, and the schedule starts over.
    if (h->sound_playing) {
      SetSoundOn(h, 0);
      SetSoundOn(h, 1);
    }
    h->schedule_start = 0;
    h->late_offset = 0;
  }
  uint32_t offset = FrameOffset(h, k);
  uint32_t size = FramePacketSize(h, k);
  if (h->preload_data) {
    // The offset is taken relative to the first packet, which preload_data points to: a packet
    // 5000 bytes after the first starts at preload_data + 5000.
    h->frame_data = h->preload_data + (offset - FrameOffset(h, 0));
    h->frame_size = size;
  } else {
    h->frame_data = h->frame_buffer;
    h->frame_size = 0;
    // After a read error no further reads are made, and the frame stays empty with size 0.
    if (!h->read_error) {
      ReadBuffer* r = &h->reader;
      uint32_t got = r->read_frame(r, k, offset, h->frame_buffer, size);
      h->frame_size = got;
      // A short read or the reader's own error flag sets read_error, which stays set; DecodeFrame
      // then returns 1.
      if (got < size || AtomicGet(r->read_error)) h->read_error = 1;
    }
  }
  ServiceSound(h);
  // Stored last, only once the packet is in place.
  AtomicSet(h->current_frame, k + 1);
  return 1;
}

void CloseTimers(DecoderHandle* h, bool blit_only) {
  uint32_t now = PlaybackNow();
  // A nonzero blit_start_time marks an open blit interval, and clearing it keeps that interval
  // from being counted twice.
  if (h->blit_start_time) {
    h->blit_ms += now - h->blit_start_time;
    h->blit_start_time = 0;
  }
  if (blit_only || !h->slow_start) return;
  uint32_t d = now - h->slow_start;
  h->slow_start = 0;
  // Keeps the two slowest frames: with 40 and 30 ms on record, a time of 35 replaces 30.
  if (d > h->slowest_ms) {
    h->second_slowest_ms = h->slowest_ms;
    h->second_slowest_frame = h->slowest_frame;
    h->slowest_ms = d;
    h->slowest_frame = h->current_frame;
  } else if (d > h->second_slowest_ms) {
    h->second_slowest_ms = d;
    h->second_slowest_frame = h->current_frame;
  }
}

void NextFrame(DecoderHandle* h) {
  CheckSoundResync(h);
  ServiceSound(h);
  AtomicSet(h->reader.copying, 1u);
  CloseTimers(h, true);
  // After the last frame, playback wraps to frame 1.
  LoadFrame(h, h->current_frame >= h->frame_count ? 1 : h->current_frame + 1);
  AtomicSet(h->reader.copying, 0u);
}

void DecoderClose(DecoderHandle* h) {
  if (!h) return;
  // Timers and sound are stopped, and both tasks are unregistered, before the buffers they use are
  // freed.
  CloseTimers(h, false);
  h->paused = 1;
  PauseSoundForClose(h);
  ServiceUnregister(h->read_task_registered ? &h->read_task : nullptr,
                    h->sound_task_registered ? &h->sound_task : nullptr);
  h->read_task_registered = h->sound_task_registered = 0;
  CloseSoundStreams(h);
  // A preloaded handle closed its reader at open. A memory image's data belongs to the caller and
  // is not freed here.
  if (!h->preload_data) {
    h->reader.close(&h->reader);
    kepfree(h->read_buffer);
  } else if (!(h->open_flags & OPEN_MEMORY)) {
    kepfree(const_cast<uint8_t*>(h->preload_data));
  }
  kepfree(h->plane_block);
  h->~DecoderHandle();
  // The handle is zeroed before its memory is freed.
  std::memset(static_cast<void*>(h), 0, sizeof *h);
  kepfree(h);
}

}  // namespace vell
