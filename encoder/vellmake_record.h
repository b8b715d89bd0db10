// The encoder record and its parts, shared by the encoder's stages.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/audio_encoder.h"
#include "kepfile.h"
#include "vellmake.h"

namespace vell {

constexpr uint32_t kMaxLookahead = 64;

// Four-frame history of one symbol cost: bits spent and symbols coded, newest first.
struct RateHistory {
  int32_t minimum;
  int32_t maximum;
  int32_t bits[4];
  int32_t counts[4];
};

// Adaptive per-plane rate model: predicted costs k0..k7 in 1/256 bit per symbol.
//   k0 block type, k1 type inside a scaled block, k2 colour value, k3 pattern,
//   k4 motion vector, k5 intra DC, k6 inter DC, k7 run length.
struct RateModel {
  int32_t k[8];
  RateHistory hist[8];  // hist[2] holds the colour limits only (minimum, maximum)
  int32_t bias;
  int32_t excess;
  int32_t colour_count;
};

enum PlaneIndex { PLANE_Y = 0, PLANE_CR = 1, PLANE_CB = 2, PLANE_A = 3 };

struct AudioTrack {
  uint32_t id;
  uint32_t rate;
  uint32_t bits;
  uint32_t channels;
  uint64_t pcm_seen;
  uint64_t coded_seen;
  uint32_t track_word;
  uint32_t largest_packet;
  uint32_t lead_bytes;
  uint32_t bytes_per_sec;
  uint64_t bytes_left;
  uint64_t bytes_done;
  uint32_t quality;
  AudioEncoder* encoder;
  uint64_t silence_bytes;  // VellMix only: zero bytes still to deliver before the caller's PCM
  void* user_data;
  void* inner_user_data;   // VellMix only: the caller's user data while user_data is the record
  VellMakeAudioCallback audio_cb;
  VellMakeAudioCallback inner_cb;  // VellMix only: the caller's callback behind the silence
};

// The encoder record: the public prefix of vellmake.h first, then the private state.
// The record and every buffer it points to are one arena block.
struct VellMakeRecord {
  VELLMAKE pub;  // error, frames, frames_done, file_size, progress_frame
  char out_name[256];
  char tmp_name[256];
  uint32_t width, height;
  uint32_t fps_num, fps_den;
  uint32_t video_flags;
  uint32_t* frame_index;  // frames + 1 entries
  int32_t pitch;
  uint32_t lookahead;
  uint32_t pad_w, pad_h;
  uint32_t chroma_w, chroma_h;
  AudioTrack* tracks;
  uint32_t track_count;
  uint32_t key_interval;
  int32_t key_countdown;
  uint32_t scale_code;
  KEPFILE* out;
  uint32_t slot_target[kMaxLookahead], slot_max[kMaxLookahead];
  uint8_t slot_key[kMaxLookahead];
  int64_t carry;
  uint32_t buffered;
  uint8_t* slot_y[kMaxLookahead];
  uint8_t* slot_cr[kMaxLookahead];
  uint8_t* slot_cb[kMaxLookahead];
  uint8_t* slot_a[kMaxLookahead];
  uint8_t *prev_y, *prev_cr, *prev_cb, *prev_a;
  uint32_t have_prev;  // 1 once a frame was compressed (the previous planes are valid)
  uint32_t recon_sel;
  uint8_t* recon_y[2];
  uint8_t* recon_cr[2];
  uint8_t* recon_cb[2];
  uint8_t* recon_a[2];
  uint8_t* plane_out[4];
  uint32_t plane_cap[4];
  uint32_t largest_frame;
  uint32_t cancel;
  RateModel rate_model[4];
  VellMakeCallback callback;
  uint64_t next_update_size;
  uint32_t next_update_time;
  uint32_t update_started;  // next_update_time holds a real deadline
  uint8_t writer_busy;   // changed only with atomic increments and decrements
  uint8_t updater_busy;
  uint32_t scaled_areas;  // areas of the last coded frame that became scaled blocks
  uint32_t speed;         // 0 (every choice) to VELLMAKE_MAX_SPEED
  uint32_t tune;          // VELLMAKE_TUNE_SAD or VELLMAKE_TUNE_PSNR
  int8_t* motion_prior[4];  // per plane: the last delta frame's vectors (x, y a block)
  // The block records of a frame's analysis (kepmalloc, kept from frame to frame so that
  // every frame does not map and fault in fresh pages; freed at the close).
  void* block_recs;
  uint32_t block_recs_bytes;
  // Per-batch frame budget state.
  int64_t pool;
  int64_t complexity_sum;
  // Complexity of each buffered frame (against the frame before it), measured once when the
  // frame first enters a batch's window and moved along with its slot.
  int64_t complexity[kMaxLookahead];
  uint8_t slot_measured[kMaxLookahead];
};

inline VellMakeRecord* Rec(VELLMAKE* h) { return reinterpret_cast<VellMakeRecord*>(h); }

// Sends a progress message; a non-zero answer sets cancel.
void ReportProgress(VellMakeRecord* e, const char* text);

// Test hook: called just before the output stream is committed to disk.
using CommitObserver = void (*)(void* ctx, VellMakeRecord* e);
void SetCommitObserver(CommitObserver fn, void* ctx);

}  // namespace vell
