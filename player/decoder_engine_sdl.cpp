// The real playback engine behind the player's table of operations.
#include "decoder/playback.h"
#include "playback/sound_device_sdl.h"
#include "player/decoder_engine.h"
#include "player/settings.h"

namespace vell {

// Each operation is a captureless lambda, which converts to the table's plain function pointer,
// forwards to the playback call and ignores the context; e{} leaves the context null.
PlayerEngine DecoderEngine() {
  PlayerEngine e{};
  // Only settings whose switch was given set a preset, so the others keep whatever presets are in
  // place; the single track id is passed as a one-element list.
  e.presets = [](void*, const PlayerSettings& st) {
    if (st.rate_given) PresetFrameRate(st.rate_numerator, st.rate_denominator);
    if (st.track_given) {
      uint32_t id = st.track;
      PresetTracks(1, &id);
    }
    if (st.speed_given) PresetReadSpeed(st.read_speed);
    if (st.buffer_given) PresetReadBufferSize(st.buffer_size);
  };
  e.open = [](void*, const void* source, uint32_t flags) { return DecoderOpen(source, flags); };
  e.close = [](void*, DecoderHandle* h) { DecoderClose(h); };
  e.should_wait = [](void*, DecoderHandle* h) { return ShouldWait(h); };
  e.decode_frame = [](void*, DecoderHandle* h) { return DecodeFrame(h); };
  e.copy_frame = [](void*, DecoderHandle* h, void* destination, int32_t pitch, int32_t height, int32_t x, int32_t y,
                    uint32_t flags) { return CopyFrame(h, destination, pitch, height, x, y, flags); };
  e.changed_rects = [](void*, DecoderHandle* h, uint32_t flags) { return GetChangedRects(h, flags); };
  e.next_frame = [](void*, DecoderHandle* h) { NextFrame(h); };
  e.set_paused = [](void*, DecoderHandle* h, int paused) { return SetPaused(h, paused); };
  e.summary = [](void*, DecoderHandle* h, const char* style, uint32_t width, uint32_t height, uint32_t bits,
                 uint32_t* frames_played) {
    PlaybackSummary s{};
    // One summary fetch yields both the frames played and the text built from it.
    GetPlaybackSummary(h, &s);
    *frames_played = s.frames_played;
    return PlaybackSummaryText(s, style, width, height, bits);
  };
  e.stats = [](void*, DecoderHandle* h, PlayerStats* out) {
    RealtimeStats r{};
    GetRealtimeStats(h, &r, 0);
    *out = PlayerStats{r.frame,    r.frames,        r.elapsed_ms,   r.video_ms,           r.audio_ms,
                       r.blit_ms,  r.frame_read_ms, r.idle_read_ms, r.background_read_ms, r.fill_target,
                       r.filled,   r.data_rate};
  };
  return e;
}

// The /Z choice passes straight through; the result tells whether videos can play sound.
int SelectPlayerSoundDriver(bool wave_out) { return SelectSdlSoundDriver(wave_out); }

}  // namespace vell
