// The encoder's public entry points and the output file writer: frames in, look-ahead
// buffer, frame packets with their audio, the header and index kept current, and the
// temporary file that takes the destination's name at the end.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "encoder/encoder_dsp.h"
#include "encoder/plane_encoder.h"
#include "encoder/ratecontrol.h"
#include "encoder/track_writer.h"
#include "encoder/vellmake_record.h"
#include "encoder/workers.h"
#include "foundation/container.h"
#include "foundation/memory.h"
#include "foundation/numeric.h"
#include "kepfile.h"
#include "vellmake.h"

namespace vell {

namespace {

// Buffer size handed to KEPFileCreateWithRead for the output stream (0x20000 = 131072 bytes).
constexpr uint32_t kOutBufferSize = 0x20000;
// Sent both when the destination path is too long for its ".tmp" name and when the temporary file
// cannot be created.
constexpr char kTempFileMessage[] =
    "Couldn't create temporary file.\n\nSome possible reasons for this error include:\n"
    "  1) compressing to a read-only drive (like a CD-ROM),\n"
    "  2) compressing to a drive that is full (out of disk space), or\n"
    "  3) compressing multiple files to the same Vell output filename.";

// Errors go to the callback with code 2 (progress uses code 1), and its return value is ignored;
// with no callback the error is silent.
void SendError(VellMakeCallback cb, VELLMAKE* h, const char* text) {
  if (cb) cb(2, h, text);
}

// Only the sign of d matters: the counter moves by exactly one. The value after the step is
// returned, which UpdateHeader compares with 1 to learn whether it is the only updater.
uint8_t AtomicAdd(uint8_t* p, int d) {
  return d > 0 ? __atomic_add_fetch(p, uint8_t(1), __ATOMIC_SEQ_CST)
               : __atomic_sub_fetch(p, uint8_t(1), __ATOMIC_SEQ_CST);
}
// Sequentially consistent load to pair with the sequentially consistent adds, so the writer and
// updater each see the other's counter in the handshake.
uint8_t AtomicGet(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

void Sleep1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The writer announces itself and waits for any header update in progress; it always wins.
void WriterEnter(VellMakeRecord* e) {
  AtomicAdd(&e->writer_busy, 1);
  while (AtomicGet(&e->updater_busy) != 0) Sleep1ms();
}
void WriterLeave(VellMakeRecord* e) { AtomicAdd(&e->writer_busy, -1); }

// Three arrays of track_count 32-bit words, in this order. They are written right after the header
// both at creation and by UpdateHeader, so both writers must keep the same order.
void PutTrackTables(VellMakeRecord* e) {
  for (uint32_t t = 0; t < e->track_count; ++t) KEPFilePut32(e->out, e->tracks[t].largest_packet);
  for (uint32_t t = 0; t < e->track_count; ++t) KEPFilePut32(e->out, e->tracks[t].track_word);
  for (uint32_t t = 0; t < e->track_count; ++t) KEPFilePut32(e->out, e->tracks[t].id);
}

// Declared ahead because UpdateHeader commits before Commit's definition.
void Commit(VellMakeRecord* e);

// Rewrites body size, frame count, largest frame, the track arrays and the frame index.
// Fails (changing nothing) when the writer does not let the updater in within 250 ms. The
// updater holds its counter only while it is alone with a quiet writer, so a waiting
// updater never holds up the compressing thread. With commit set the stream is also
// committed to disk before the counter is released: a flush from another thread must not
// touch the stream while the compressing thread writes, and only the updater's section
// keeps the writer out (two writers do not exclude each other).
bool UpdateHeader(VellMakeRecord* e, bool commit = false) {
  // Timed with the steady clock, so changes to the wall clock cannot stretch or cut the 250 ms
  // wait.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Two updaters arriving together raise the counter to 1 and 2; only the one that saw 1 (and no
    // writer) goes on, and the other undoes its step and retries.
    if (AtomicAdd(&e->updater_busy, 1) == 1 && AtomicGet(&e->writer_busy) == 0) break;
    AtomicAdd(&e->updater_busy, -1);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250)) return false;
    Sleep1ms();
  }
  // The write position is saved and restored at the end, so the next packet is appended exactly
  // where it would have been.
  uint64_t pos = KEPFileGetPos(e->out);
  uint64_t size = KEPFileSize(e->out);
  KEPFileSetPos(e->out, 4);
  // The field at offset 4 holds the file size less 8; frames_done and largest_frame follow it.
  KEPFilePut32(e->out, uint32_t(size - 8));
  KEPFilePut32(e->out, e->pub.frames_done);
  KEPFilePut32(e->out, e->largest_frame);
  KEPFileSetPos(e->out, kHeaderSize);
  PutTrackTables(e);
  // frames + 1 entries: entry i is the start offset of frame i with the key flag in bit 0, and
  // entry frames_done holds the end of the last written packet. Entries not yet reached keep their
  // zeros.
  for (uint32_t i = 0; i <= e->pub.frames; ++i) KEPFilePut32(e->out, e->frame_index[i]);
  KEPFileSetPos(e->out, pos);
  if (commit) Commit(e);
  AtomicAdd(&e->updater_busy, -1);
  return true;
}

// Set through SetCommitObserver; when present it is called with the record before every flush of
// the stream.
CommitObserver g_commit_observer = nullptr;
void* g_commit_ctx = nullptr;

void Commit(VellMakeRecord* e) {
  if (g_commit_observer) g_commit_observer(g_commit_ctx, e);
  KEPFileFlush(e->out, 1);
}

// Flushing as a writer keeps the flush from overlapping an updater's rewrite of the header and
// index.
void CommitStream(VellMakeRecord* e) {
  WriterEnter(e);
  Commit(e);
  WriterLeave(e);
}

// The plane is padded with zeros to a multiple of 4. With with_size the size field counts the
// padding and its own 4 bytes: size 10 gives padded 12, field 16 and 2 zero bytes.
void WritePlane(VellMakeRecord* e, int plane, uint32_t size, bool with_size) {
  uint32_t padded = (size + 3) & ~3u;
  if (with_size) KEPFilePut32(e->out, padded + 4);
  KEPFilePutNB(e->out, e->plane_out[plane], size);
  static const uint8_t zeros[4] = {};
  if (padded > size) KEPFilePutNB(e->out, zeros, padded - size);
}

// Used to exchange plane pointers, so buffers change slots without copying pixels and no buffer is
// lost or held twice.
template <typename T>
void Swap(T& a, T& b) {
  T t = a;
  a = b;
  b = t;
}

// Codes the n oldest buffered frames and writes their packets.
void CompressBatch(VellMakeRecord* e, uint32_t n) {
  // window_targets sums the targets of every buffered frame, not only the n coded here; it bounds
  // the carry after the batch.
  MeasureWindow(e);
  int64_t window_targets = 0;
  for (uint32_t i = 0; i < e->buffered; ++i) window_targets += e->slot_target[i];
  uint32_t done = 0;
  for (uint32_t b = 0; b < n; ++b) {
    // The index entry is set with the writer busy too: a flush on another thread reads the
    // index only while no writer is inside.
    WriterEnter(e);
    // Start of the whole packet (audio parts first), stored in the index with bit 0 set for key
    // frames.
    uint64_t start = KEPFileGetPos(e->out);
    e->frame_index[e->pub.frames_done] = uint32_t(start) | (e->slot_key[b] ? 1u : 0u);
    WriterLeave(e);

    // Progress frames count from 1. A non-zero callback return only sets cancel, which is checked
    // after this frame's packet is complete.
    e->pub.progress_frame = int32_t(e->pub.frames_done + 1);
    if (e->callback && e->callback(1, &e->pub, "Compressing")) e->cancel = 1;

    uint32_t target = FrameTarget(e, b);
    uint32_t sizes[4] = {};
    // On a coding failure nothing of the packet is written and frames_done stays put, so the frame
    // is not counted.
    if (!CodeFrame(e, b, target, sizes)) {
      e->pub.error = 1;
      break;
    }

    WriterEnter(e);
    // Audio parts and all planes go out inside one writer section, so an updater never rewrites
    // the header in the middle of a packet.
    AudioPartTarget audio{e->out, &e->pub, e->fps_num, e->fps_den, e->pub.frames};
    for (uint32_t t = 0; t < e->track_count; ++t) WriteAudioPart(audio, e->tracks[t], e->pub.frames_done);
    // Packet order: alpha (if any) and Y, each with a size field, then Cr and Cb without one;
    // grayscale streams have no chroma.
    if (e->video_flags & VIDEO_ALPHA) WritePlane(e, PLANE_A, sizes[PLANE_A], true);
    WritePlane(e, PLANE_Y, sizes[PLANE_Y], true);
    if (!(e->video_flags & VIDEO_GRAYSCALE)) {
      WritePlane(e, PLANE_CR, sizes[PLANE_CR], false);
      WritePlane(e, PLANE_CB, sizes[PLANE_CB], false);
    }
    uint64_t end = KEPFileGetPos(e->out);
    // The packet size includes audio, size fields and padding; the largest one goes into the
    // header.
    uint64_t frame_size = end - start;
    if (frame_size > e->largest_frame) e->largest_frame = uint32_t(frame_size);
    FrameWritten(e, b, uint32_t(frame_size));
    uint64_t file_size = KEPFileSize(e->out);
    e->pub.file_size = uint32_t(file_size);
    // Index entries are 32-bit offsets: a file that outgrows them cannot be finished.
    bool failed = (e->out)->write_error || end > 0xFFFFFFFCull;
    // Only a packet that was written without error and ends within 32 bits advances frames_done
    // and sets the next index entry.
    if (!failed) {
      e->frame_index[e->pub.frames_done + 1] = uint32_t(end);
      e->pub.frames_done += 1;
    }
    WriterLeave(e);
    if (failed) {
      e->pub.error = 1;
      break;
    }
    ++done;
    // Cancel is seen only between frames, so the last written frame is always complete.
    if (e->cancel) break;
  }

  // The compressed frames leave the buffer; the last one's planes become the reference of
  // the change measure.
  if (done > 0) {
    // The last written frame's planes become the reference, and the old reference buffers move
    // into its slot. The following swaps shift the unwritten frames down by done; with 5 buffered
    // and done 2, slots 2 to 4 move to 0 to 2, and slots 3 and 4 then hold free buffers.
    uint32_t last = done - 1;
    Swap(e->prev_y, e->slot_y[last]);
    Swap(e->prev_cr, e->slot_cr[last]);
    Swap(e->prev_cb, e->slot_cb[last]);
    Swap(e->prev_a, e->slot_a[last]);
    e->have_prev = 1;
    for (uint32_t i = done; i < e->buffered; ++i) {
      uint32_t j = i - done;
      Swap(e->slot_y[j], e->slot_y[i]);
      Swap(e->slot_cr[j], e->slot_cr[i]);
      Swap(e->slot_cb[j], e->slot_cb[i]);
      Swap(e->slot_a[j], e->slot_a[i]);
      e->slot_target[j] = e->slot_target[i];
      e->slot_max[j] = e->slot_max[i];
      e->slot_key[j] = e->slot_key[i];
      e->complexity[j] = e->complexity[i];
      e->slot_measured[j] = e->slot_measured[i];
    }
    e->buffered -= done;
  }
  // The carry is clamped to plus or minus the window's total target: a window total of 30000 and a
  // carry of 45000 leave 30000.
  if (e->carry > window_targets) e->carry = window_targets;
  if (e->carry < -window_targets) e->carry = -window_targets;

  // After an error the header is not refreshed; VellMakeClose then discards the file.
  if (e->pub.error) return;
  uint32_t now = KEPTimerRead();
  uint64_t size = e->pub.file_size;
  // The header is refreshed on the first batch, after 200000 more bytes, or once 60000 timer ticks
  // have passed. The signed difference keeps the time test right across a wrap of the timer.
  if (size > e->next_update_size || !e->update_started || int32_t(now - e->next_update_time) >= 0) {
    e->next_update_size = size + 200000;
    e->next_update_time = now + 60000;
    e->update_started = 1;
    // The thresholds have already moved, so when the updater times out this refresh is skipped
    // until the next one is due.
    if (UpdateHeader(e)) CommitStream(e);
  }
}

// RGB of one frame into the free slot's padded planes.
void ConvertFrame(VellMakeRecord* e, const uint8_t* pixels, uint32_t slot) {
  // Pixels are 4 bytes each with alpha in byte 3. Rows are addressed through a 64-bit product, so
  // a negative pitch walks the image upwards.
  uint32_t w = e->width, h = e->height;
  uint8_t* Y = e->slot_y[slot];
  uint8_t* A = e->slot_a[slot];
  bool gray = e->video_flags & VIDEO_GRAYSCALE;
  bool alpha = e->video_flags & VIDEO_ALPHA;
  const EncoderDsp& dsp = Dsp();
  auto row = [&](uint32_t y) { return pixels + int64_t(y) * e->pitch; };
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = row(y);
    uint8_t* yr = Y + size_t(y) * e->pad_w;
    dsp.rgb_luma(src, w, yr);
    // VellMake rejects a zero width or height, so the sample w - 1 always exists and the padding
    // repeats it.
    std::memset(yr + w, yr[w - 1], e->pad_w - w);
    if (alpha) {
      uint8_t* ar = A + size_t(y) * e->pad_w;
      for (uint32_t x = 0; x < w; ++x) ar[x] = src[4 * x + 3];
      std::memset(ar + w, ar[w - 1], e->pad_w - w);
    }
  }
  for (uint32_t y = h; y < e->pad_h; ++y) {
    std::memcpy(Y + size_t(y) * e->pad_w, Y + size_t(h - 1) * e->pad_w, e->pad_w);
    if (alpha) std::memcpy(A + size_t(y) * e->pad_w, A + size_t(h - 1) * e->pad_w, e->pad_w);
  }
  if (gray) return;
  uint8_t* Cr = e->slot_cr[slot];
  uint8_t* Cb = e->slot_cb[slot];
  uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Chroma is half size in both directions, rounded up. When the height is odd, the last chroma
  // row gets its single source row twice.
  for (uint32_t j = 0; j < ch; ++j) {
    const uint8_t* r0 = row(2 * j);
    const uint8_t* r1 = 2 * j + 1 < h ? row(2 * j + 1) : r0;
    uint8_t* crr = Cr + size_t(j) * e->chroma_w;
    uint8_t* cbr = Cb + size_t(j) * e->chroma_w;
    dsp.rgb_chroma(r0, r1, w, crr, cbr);
    std::memset(crr + cw, crr[cw - 1], e->chroma_w - cw);
    std::memset(cbr + cw, cbr[cw - 1], e->chroma_w - cw);
  }
  for (uint32_t j = ch; j < e->chroma_h; ++j) {
    std::memcpy(Cr + size_t(j) * e->chroma_w, Cr + size_t(ch - 1) * e->chroma_w, e->chroma_w);
    std::memcpy(Cb + size_t(j) * e->chroma_w, Cb + size_t(ch - 1) * e->chroma_w, e->chroma_w);
  }
}

// Copies a w x h plane (rows pitch bytes apart) into a padded plane of pw x ph: every row
// extended by its last sample, the rows below the picture copies of its last row.
void CopyPlane(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst, uint32_t pw, uint32_t ph) {
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = dst + size_t(y) * pw;
    std::memcpy(row, src + size_t(y) * pitch, w);
    std::memset(row + w, row[w - 1], pw - w);
  }
  for (uint32_t y = h; y < ph; ++y) std::memcpy(dst + size_t(y) * pw, dst + size_t(h - 1) * pw, pw);
}

// frames_done + buffered counts every frame taken so far, so frames past the announced count are
// refused, as are frames after a cancel or an error.
bool Accepting(const VellMakeRecord* e) {
  return e->pub.frames_done + e->buffered < e->pub.frames && !e->cancel && !e->pub.error;
}

// The frame just placed in the free slot joins the look-ahead buffer; a full buffer (or
// the last announced frame) starts compressing.
void TakeFrame(VellMakeRecord* e, uint32_t target_bytes, uint32_t max_bytes, int32_t key) {
  // The free slot is e->buffered; the caller must fill its planes before calling here.
  uint32_t slot = e->buffered;
  e->slot_target[slot] = target_bytes;
  e->slot_max[slot] = max_bytes;
  bool is_key = key != 0;
  // Only a user key or an expired countdown resets the count. With an interval of 3, the first
  // frame (forced) and frames 2, 5 and 8 are keys, because the forced first key leaves the
  // countdown running.
  if (e->key_interval) {
    if (--e->key_countdown <= 0) is_key = true;
  }
  if (is_key) e->key_countdown = int32_t(e->key_interval);
  // The very first frame has no reference to predict from: it is always coded as a key
  // frame (without disturbing the key-frame countdown).
  if (e->pub.frames_done + e->buffered == 0) is_key = true;
  e->slot_key[slot] = is_key;
  e->slot_measured[slot] = 0;
  e->buffered++;
  // The last announced frame flushes the whole buffer. Otherwise a full buffer codes only its
  // oldest frame, keeping lookahead - 1 frames ahead for the measures.
  if (e->pub.frames_done + e->buffered == e->pub.frames)
    CompressBatch(e, e->buffered);
  else if (e->buffered >= e->lookahead)
    CompressBatch(e, 1);
}

// True when the planes can be taken; otherwise false with the message for the callback.
bool CheckPlanes(const VellMakeRecord* e, const VellMakePlanes* p, char* text, size_t size) {
  // The comma operator writes the message, then yields false.
  if (!p) return std::snprintf(text, size, "VellMakePutPlanes: no planes were given."), false;
  if (p->width != e->width || p->height != e->height)
    return std::snprintf(text, size, "VellMakePutPlanes: the planes are %ux%u but the encoder's frames are %ux%u.",
                         p->width, p->height, e->width, e->height),
           false;
  struct Need {
    const char* name;
    const uint8_t* data;
    uint32_t pitch, width;
    bool used;
  };
  // Only presence and pitch are checked; the plane heights are taken to be the encoder's.
  const uint32_t cw = (e->width + 1) / 2;
  const Need needs[4] = {{"Y", p->y, p->y_pitch, e->width, true},
                         {"Cb", p->cb, p->cb_pitch, cw, !(e->video_flags & VIDEO_GRAYSCALE)},
                         {"Cr", p->cr, p->cr_pitch, cw, !(e->video_flags & VIDEO_GRAYSCALE)},
                         {"alpha", p->alpha, p->alpha_pitch, e->width, (e->video_flags & VIDEO_ALPHA) != 0}};
  for (const Need& n : needs) {
    if (!n.used) continue;
    if (!n.data) return std::snprintf(text, size, "VellMakePutPlanes: the %s plane is missing.", n.name), false;
    if (n.pitch < n.width)
      return std::snprintf(text, size, "VellMakePutPlanes: the %s plane's pitch (%u) is smaller than its width (%u).",
                           n.name, n.pitch, n.width),
             false;
  }
  return true;
}

}  // namespace

void SetCommitObserver(CommitObserver fn, void* ctx) {
  g_commit_observer = fn;
  g_commit_ctx = ctx;
}

// A progress frame of -1 marks a message that belongs to no frame.
void ReportProgress(VellMakeRecord* e, const char* text) {
  e->pub.progress_frame = -1;
  if (e->callback && e->callback(1, &e->pub, text)) e->cancel = 1;
}

}  // namespace vell

using namespace vell;

extern "C" {

VELLMAKE* VellMake(const char* path, int32_t pitch, uint32_t width, uint32_t height, uint32_t frames,
                   uint32_t key_interval, uint32_t flags, uint32_t fps_num, uint32_t fps_den,
                   uint32_t track_count, const VellMakeTrack* tracks, uint32_t lookahead,
                   VellMakeCallback callback) {
  InitWorkerCount();
  // A local record for the failure messages (its handle is not a usable encoder).
  static thread_local VELLMAKE scratch;
  std::memset(&scratch, 0, sizeof(scratch));

  // Four characters are kept free for ".tmp", so a path of up to 251 characters fits the 256-byte
  // name buffers.
  if (!path || std::strlen(path) + 4 > 255) {
    SendError(callback, &scratch, kTempFileMessage);
    return nullptr;
  }
  const char* bad = nullptr;
  // Each pixel takes 4 bytes, so the pitch's magnitude must cover 4 * width; its sign is free.
  if (width == 0 || height == 0 || width > 0x8000 || height > 0x8000 ||
      uint64_t(pitch < 0 ? -int64_t(pitch) : pitch) < uint64_t(width) * 4)
    bad = "Invalid frame size.";
  else if (frames >= 0x3FFFFFF0u)
    bad = "Too many frames.";
  else if ((fps_num == 0 && fps_den == 0) || (fps_num == 0 && track_count > 0))
    bad = "Invalid frame rate.";
  else if (track_count > 0 && !tracks)
    bad = "Invalid audio track.";
  for (uint32_t t = 0; !bad && t < track_count; ++t) {
    if (!TrackDescriptorValid(tracks[t])) bad = "Invalid audio track.";
  }
  if (bad) {
    SendError(callback, &scratch, bad);
    return nullptr;
  }

  char tmp_name[256];
  std::snprintf(tmp_name, sizeof(tmp_name), "%s.tmp", path);
  KEPFILE* out = KEPFileCreateWithRead(int32_t(kOutBufferSize), tmp_name);
  if (!out) {
    SendError(callback, &scratch, kTempFileMessage);
    return nullptr;
  }

  // Reduce the frame rate.
  if (uint32_t g = Gcd(fps_num, fps_den); g > 1) {
    fps_num /= g;
    fps_den /= g;
  }

  // The record is built in a heap copy while the arena sizes are added. It is then copied into the
  // block ArenaAlloc returns, and the buffer pointers are only written through after that
  // succeeds.
  VellMakeRecord* local = new (std::nothrow) VellMakeRecord;
  if (!local) {
    KEPFileClose(out);
    KEPFileErase(tmp_name);
    SendError(callback, &scratch, "Out of memory!");
    return nullptr;
  }
  VellMakeRecord& r = *local;
  std::memset(&r, 0, sizeof(r));
  r.pub.frames = frames;
  r.pub.progress_frame = 0;
  std::snprintf(r.out_name, sizeof(r.out_name), "%s", path);
  std::snprintf(r.tmp_name, sizeof(r.tmp_name), "%s", tmp_name);
  r.width = width, r.height = height;
  r.fps_num = fps_num, r.fps_den = fps_den;
  // The decimal digits of flags are read separately. Flags 1105 give alpha (thousands), grayscale
  // (hundreds digit 1) and scale code 5; a last two digits above 6 give scale 0.
  r.video_flags = ((flags / 100) % 10 ? VIDEO_GRAYSCALE : 0) | (flags / 1000 ? VIDEO_ALPHA : 0);
  r.pitch = pitch;
  // The look-ahead is clamped to 2 up to kMaxLookahead slots.
  r.lookahead = lookahead < 2 ? 2 : lookahead > kMaxLookahead ? kMaxLookahead : lookahead;
  // Planes are padded to multiples of 8. Width 100 gives pad_w 104 and chroma_w 56.
  r.pad_w = (width + 7) & ~7u, r.pad_h = (height + 7) & ~7u;
  r.chroma_w = ((width + 1) / 2 + 7) & ~7u, r.chroma_h = ((height + 1) / 2 + 7) & ~7u;
  r.track_count = track_count;
  r.key_interval = key_interval;
  r.key_countdown = int32_t(key_interval);
  r.scale_code = (flags % 100) > 6 ? 0 : flags % 100;
  r.callback = callback;
  r.out = out;

  bool gray = r.video_flags & VIDEO_GRAYSCALE, alpha = r.video_flags & VIDEO_ALPHA;
  uint32_t ny = r.pad_w * r.pad_h, nc = r.chroma_w * r.chroma_h;
  ArenaAddT(&r.frame_index, 4 * (frames + 1));
  for (uint32_t s = 0; s < r.lookahead; ++s) {
    ArenaAddT(&r.slot_y[s], ny);
    if (!gray) ArenaAddT(&r.slot_cr[s], nc), ArenaAddT(&r.slot_cb[s], nc);
    if (alpha) ArenaAddT(&r.slot_a[s], ny);
  }
  ArenaAddT(&r.prev_y, ny);
  if (!gray) ArenaAddT(&r.prev_cr, nc), ArenaAddT(&r.prev_cb, nc);
  if (alpha) ArenaAddT(&r.prev_a, ny);
  for (int k = 0; k < 2; ++k) {
    ArenaAddT(&r.recon_y[k], ny);
    if (!gray) ArenaAddT(&r.recon_cr[k], nc), ArenaAddT(&r.recon_cb[k], nc);
    if (alpha) ArenaAddT(&r.recon_a[k], ny);
  }
  // Two motion-prior entries for each 8x8 block (64 samples) of a padded plane.
  const uint32_t luma_vectors = 2 * (ny / 64), chroma_vectors = 2 * (nc / 64);
  ArenaAddT(&r.motion_prior[PLANE_Y], luma_vectors);
  if (!gray) ArenaAddT(&r.motion_prior[PLANE_CR], chroma_vectors), ArenaAddT(&r.motion_prior[PLANE_CB], chroma_vectors);
  if (alpha) ArenaAddT(&r.motion_prior[PLANE_A], luma_vectors);
  // Coded planes: 11/10 of the samples, plus room for the trees and count fields that a
  // very small plane cannot amortise.
  uint32_t caps[4] = {ny + ny / 10 + 1024, nc + nc / 10 + 1024, nc + nc / 10 + 1024, ny + ny / 10 + 1024};
  for (int k = 0; k < 4; ++k) {
    bool used = k == PLANE_Y || (k == PLANE_A ? alpha : !gray);
    if (used) ArenaAddT(&r.plane_out[k], caps[k]), r.plane_cap[k] = caps[k];
  }
  if (track_count) ArenaAddT(&r.tracks, uint32_t(sizeof(AudioTrack)) * track_count);
  VellMakeRecord* e = static_cast<VellMakeRecord*>(ArenaAlloc(sizeof(VellMakeRecord)));
  if (!e) {
    delete local;
    KEPFileClose(out);
    KEPFileErase(tmp_name);
    SendError(callback, &scratch, "Out of memory!");
    return nullptr;
  }
  std::memcpy(e, local, sizeof(VellMakeRecord));
  delete local;
  // The index, the motion priors and both reconstruction buffers start at zero.
  std::memset(e->frame_index, 0, 4ull * (frames + 1));
  for (int k = 0; k < 4; ++k)
    if (e->motion_prior[k]) std::memset(e->motion_prior[k], 0, k == PLANE_Y || k == PLANE_A ? luma_vectors : chroma_vectors);
  for (int k = 0; k < 2; ++k) {
    std::memset(e->recon_y[k], 0, ny);
    if (!gray) std::memset(e->recon_cr[k], 0, nc), std::memset(e->recon_cb[k], 0, nc);
    if (alpha) std::memset(e->recon_a[k], 0, ny);
  }

  bool audio_ok = true;
  for (uint32_t t = 0; t < track_count; ++t)
    if (!SetUpTrack(e->tracks[t], tracks[t], frames, fps_num, fps_den)) audio_ok = false;
  // If any track fails, every track's encoder is freed, the temporary file is erased and the arena
  // block is released.
  if (!audio_ok) {
    for (uint32_t t = 0; t < track_count; ++t) AudioEncoderFree(e->tracks[t].encoder);
    KEPFileClose(out);
    KEPFileErase(e->tmp_name);
    kepfree(e);
    SendError(callback, &scratch, "Out of memory!");
    return nullptr;
  }

  // The header, the track tables and a zero index of frames + 1 entries are written under the
  // writer section; file_size then equals their length.
  WriterEnter(e);
  VellHeader hdr{};
  hdr.signature = kSignatureI;
  hdr.index_capacity = frames;
  hdr.width = width, hdr.height = height;
  hdr.rate_numerator = e->fps_num, hdr.rate_denominator = e->fps_den;
  hdr.video_flags = (e->scale_code << VIDEO_SCALE_SHIFT) | e->video_flags;
  hdr.track_count = track_count;
  uint8_t bytes[kHeaderSize];
  SerializeHeader(hdr, bytes);
  KEPFilePutNB(out, bytes, kHeaderSize);
  PutTrackTables(e);
  for (uint32_t i = 0; i <= frames; ++i) KEPFilePut32(out, 0);
  e->pub.file_size = uint32_t(KEPFileSize(out));
  WriterLeave(e);

  for (int p = 0; p < 4; ++p) RateModelInit(&e->rate_model[p], p);
  e->key_countdown = int32_t(key_interval);
  return &e->pub;
}

void VellMakePutVideo(VELLMAKE* handle, uint32_t target_bytes, uint32_t max_bytes, int32_t key,
                      const void* pixels) {
  if (!handle || !pixels) return;
  VellMakeRecord* e = Rec(handle);
  if (!Accepting(e)) return;
  // The pixels go into the free slot, then TakeFrame takes it.
  ConvertFrame(e, static_cast<const uint8_t*>(pixels), e->buffered);
  TakeFrame(e, target_bytes, max_bytes, key);
}

int32_t VellMakePutPlanes(VELLMAKE* handle, uint32_t target_bytes, uint32_t max_bytes, int32_t key,
                          const VellMakePlanes* planes) {
  if (!handle) return 0;
  VellMakeRecord* e = Rec(handle);
  if (!Accepting(e)) return 0;
  char text[200];
  // Plane errors are reported with the real handle, and the frame is not taken.
  if (!CheckPlanes(e, planes, text, sizeof(text))) {
    SendError(e->callback, handle, text);
    return 0;
  }
  const uint32_t slot = e->buffered, cw = (e->width + 1) / 2, ch = (e->height + 1) / 2;
  CopyPlane(planes->y, planes->y_pitch, e->width, e->height, e->slot_y[slot], e->pad_w, e->pad_h);
  if (!(e->video_flags & VIDEO_GRAYSCALE)) {
    CopyPlane(planes->cb, planes->cb_pitch, cw, ch, e->slot_cb[slot], e->chroma_w, e->chroma_h);
    CopyPlane(planes->cr, planes->cr_pitch, cw, ch, e->slot_cr[slot], e->chroma_w, e->chroma_h);
  }
  if (e->video_flags & VIDEO_ALPHA)
    CopyPlane(planes->alpha, planes->alpha_pitch, e->width, e->height, e->slot_a[slot], e->pad_w, e->pad_h);
  TakeFrame(e, target_bytes, max_bytes, key);
  return 1;
}

int32_t VellMakeSetSpeed(VELLMAKE* handle, uint32_t level) {
  if (!handle) return 0;
  VellMakeRecord* e = Rec(handle);
  if (level > VELLMAKE_MAX_SPEED) {
    char text[100];
    std::snprintf(text, sizeof(text), "Speed level %u is out of range (0 to %u).", level, VELLMAKE_MAX_SPEED);
    SendError(e->callback, handle, text);
    return 0;
  }
  e->speed = level;
  return 1;
}

int32_t VellMakeSetTune(VELLMAKE* handle, uint32_t tune) {
  if (!handle) return 0;
  VellMakeRecord* e = Rec(handle);
  if (tune != VELLMAKE_TUNE_SAD && tune != VELLMAKE_TUNE_PSNR) {
    char text[100];
    std::snprintf(text, sizeof(text), "Distortion measure %u is unknown (0 absolute, 1 squared differences).", tune);
    SendError(e->callback, handle, text);
    return 0;
  }
  e->tune = tune;
  return 1;
}

// May run on another thread. It returns 0 when the writer keeps the updater out for 250 ms, and
// the header and stream are then left as they were.
int32_t VellMakeFlush(VELLMAKE* handle) {
  if (!handle) return 0;
  VellMakeRecord* e = Rec(handle);
  return UpdateHeader(e, true) ? 1 : 0;
}

uint64_t VellMakeClose(VELLMAKE* handle, int32_t discard) {
  if (!handle) return 0;
  VellMakeRecord* e = Rec(handle);
  // Pending frames are coded unless the file is being discarded, failed or was cancelled.
  if (!discard && !e->pub.error && !e->cancel && e->buffered > 0) CompressBatch(e, e->buffered);
  if (e->pub.error) discard = 1;
  if (!discard) {
    // A write error found after the final refresh turns the close into a discard.
    if (UpdateHeader(e)) CommitStream(e);
    if ((e->out)->write_error) discard = 1;
  }
  for (uint32_t t = 0; t < e->track_count; ++t) AudioEncoderFree(e->tracks[t].encoder);
  // The stream is closed inside a writer section, so a concurrent flush cannot reach it
  // half-closed.
  WriterEnter(e);
  uint64_t size = KEPFileSize(e->out);
  KEPFileClose(e->out);
  e->out = nullptr;
  WriterLeave(e);
  VellMakeCallback cb = e->callback;
  // A discarded file is erased and the call returns 0; otherwise the returned size is the file's
  // length before closing.
  if (discard) {
    KEPFileErase(e->tmp_name);
    size = 0;
  } else {
    ReplaceDestination(e->out_name, e->tmp_name, cb, handle);
  }
  kepfree(e->block_recs);
  // The record is zeroed before it is freed.
  std::memset(e, 0, sizeof(VellMakeRecord));
  kepfree(e);
  return size;
}

uint32_t VellMakeSetMaxCPUs(uint32_t count) { return SetWorkerCount(count); }

}  // extern "C"
