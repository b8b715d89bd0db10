// Playback speed: each Vell file of the clip folder played as fast as possible through the
// headless play loop (pacing, DecodeFrame with its sound, CopyFrame into a 32-bit memory
// buffer, changed rectangles, NextFrame; sound through the ring driver on SDL's disk audio
// driver, written to /dev/null), beside the plain video decode of the same file. The gap
// between the two frame rates is the playback overhead; the play run also reports how its
// time split into video, audio, blit and read from the playback summary.
//
// Clips: bash scripts/playback_clips.sh makes them (from ../shared/clips/make_clips.py,
// encoded by vellconv with a tone track) into build-bench/clips; VELL_PLAYBACK_CLIPS names
// another folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/video_handle.h"
#include "playback/sound_device_sdl.h"
#include "tools/common/play_loop.h"

namespace {

using namespace vell;

// The plain video decode: every frame's video, nothing else.
void Decode(benchmark::State& state, const std::string& path) {
  double frames = 0, seconds = 0;
  for (auto _ : state) {
    PresetTracks(0, nullptr);  // no sound
    DecoderHandle* h = DecoderOpenFile(path.c_str(), OPEN_NO_THREAD | OPEN_PRELOAD | OPEN_PRESET_TRACKS);
    if (!h) {
      state.SkipWithError(GetDecoderError());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 1; n <= h->frame_count; ++n) {
      DecodeHandleVideo(h);
      if (n < h->frame_count) NextFrame(h);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += h->frame_count;
    DecoderClose(h);
  }
  state.counters["fps"] = frames / seconds;
}

void Play(benchmark::State& state, const std::string& path) {
  vtools::PlayOptions o;
  o.path = path;
  o.preset_rate = true;  // as fast as possible
  o.rate_numerator = 0;
  o.drain_limit_ms = 0;  // the sound does not have to play out
  PlaybackSummary total{};
  double frames = 0, ms = 0;
  for (auto _ : state) {
    vtools::PlayResult r;
    if (!vtools::PlayFile(o, &r)) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    const PlaybackSummary& s = r.summary;
    frames += s.frames_played;
    ms += s.playback_ms;
    total.video_ms += s.video_ms;
    total.audio_ms += s.audio_ms;
    total.blit_ms += s.blit_ms;
    total.read_ms += s.read_ms + s.idle_read_ms;
    total.sound_skips += s.sound_skips;
    state.counters["tracks"] = r.tracks_playing;
  }
  const double all = ms > 0 ? ms : 1;
  state.counters["fps"] = frames * 1000 / all;
  state.counters["video%"] = 100.0 * total.video_ms / all;
  state.counters["audio%"] = 100.0 * total.audio_ms / all;
  state.counters["blit%"] = 100.0 * total.blit_ms / all;
  state.counters["read%"] = 100.0 * total.read_ms / all;
  state.counters["sound_skips"] = total.sound_skips;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SDL_AUDIODRIVER", "disk", 0);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
  const char* env = std::getenv("VELL_PLAYBACK_CLIPS");
  const std::filesystem::path folder = env ? env : "build-bench/clips";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".vel") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "playback_bench: no .vel files in %s (bash scripts/playback_clips.sh makes them)\n",
                 folder.c_str());
    return 0;
  }
  if (!SelectSdlSoundDriver(false)) std::fprintf(stderr, "playback_bench: no sound (%s)\n", SdlAudioBackend());
  for (const auto& f : files) {
    const std::string path = f.string(), name = f.stem().string();
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), Decode, path)->Unit(benchmark::kMillisecond)->Iterations(10);
    benchmark::RegisterBenchmark(("play/" + name).c_str(), Play, path)->Unit(benchmark::kMillisecond)->Iterations(10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
