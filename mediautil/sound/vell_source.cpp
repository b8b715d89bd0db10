// Vell movies as sound sources, read through the decoder handle's direct track audio: each
// chunk is one frame's decoded sound of the chosen file track. A movie appended to a
// program is read the same way from the program file.
#include <fcntl.h>
#include <unistd.h>

#include "decoder/handle.h"
#include "decoder/track_audio.h"
#include "mediautil/movies/program_movie.h"
#include "mediautil/sound/sfile_reader.h"

namespace vell {
namespace {

constexpr uint32_t kOpenFlags = OPEN_NO_THREAD | OPEN_PRESET_TRACKS;

void MovieClose(SFileReader* r) {
  CloseTrackAudio(r->track);
  r->track = nullptr;
  DecoderClose(r->movie);
  r->movie = nullptr;
  if (r->program_fd >= 0) close(r->program_fd);
  r->program_fd = -1;
}

// Takes over an open handle: the track's format, the chunk size and the length of the sound
// (the movie's duration at the track's byte rate, a multiple of 4 bytes).
SourceTry UseMovie(SFileReader* r, const SoundRequest& req, DecoderHandle* h) {
  r->movie = h;
  r->track_index = req.track;
  r->track = OpenTrackAudio(h, req.track);
  if (!r->track || r->track->buffer_size == 0) {
    SoundMessage(r, "No sound found in the Vell file.", 2);
    MovieClose(r);
    return SOURCE_FAILED;
  }
  SetSourceFormat(r, r->track->sample_rate, r->track->bits, r->track->channels);
  r->chunk_size = r->track->buffer_size;
  r->pub.kind = SFILE_KIND_VELL;
  r->pub.type_name[0] = 0;
  r->pub.frame_rate_num = h->file_rate_numerator;
  r->pub.frame_rate_den = h->file_rate_denominator;
  if (r->pub.frame_rate_num == 0 || r->pub.frame_rate_den == 0) {
    r->pub.frame_rate_num = kSoundOnlyFrameRate;
    r->pub.frame_rate_den = 1;
  }
  // Byte rate x frames x frame duration, from the exact rate fraction (an integer frame time
  // would lose up to a frame's sound per few thousand frames at rates such as 30000/1001).
  const unsigned __int128 bytes = (unsigned __int128)(uint64_t(r->pub.source_rate) * r->pub.source_sample_bytes) *
                                  h->frame_count * r->pub.frame_rate_den / r->pub.frame_rate_num;
  r->pub.total_bytes = uint64_t(bytes) & ~uint64_t(3);
  r->movie_frame = 1;
  return SOURCE_OPENED;
}

SourceTry TryVell(SFileReader* r, const SoundRequest& req, const char* name) {
  PresetTracks(0, nullptr);
  DecoderHandle* h = DecoderOpenFile(name, kOpenFlags);
  if (!h) return SOURCE_NOT_MINE;
  return UseMovie(r, req, h);
}

SourceTry TryProgram(SFileReader* r, const SoundRequest& req, const char* name) {
  uint64_t offset;
  if (!FindProgramMovie(name, &offset)) return SOURCE_NOT_MINE;
  r->program_fd = open(name, O_RDONLY | O_CLOEXEC);
  if (r->program_fd < 0 || lseek(r->program_fd, off_t(offset), SEEK_SET) != off_t(offset)) {
    MovieClose(r);
    return SOURCE_NOT_MINE;
  }
  PresetTracks(0, nullptr);
  DecoderHandle* h = DecoderOpenFd(r->program_fd, kOpenFlags | OPEN_NO_FILL);
  if (!h) {
    MovieClose(r);
    return SOURCE_NOT_MINE;
  }
  return UseMovie(r, req, h);
}

// The sound of the next frame that has any.
uint32_t MovieFill(SFileReader* r, uint8_t* dst, uint32_t) {
  DecoderHandle* h = r->movie;
  if (!r->track) return 0;
  while (r->movie_frame <= h->frame_count) {
    if (!LoadFrame(h, r->movie_frame++) || h->read_error) return 0;
    const uint32_t n = DecodeTrackAudio(r->track, dst);
    if (n) return n;
  }
  return 0;
}

// Back to frame 1 with a fresh track decoder (its blending state starts over).
bool MovieRewind(SFileReader* r) {
  CloseTrackAudio(r->track);
  r->track = OpenTrackAudio(r->movie, r->track_index);
  r->movie_frame = 1;
  return r->track != nullptr;
}

}  // namespace

const SoundSourceKind kVellSource = {".vel", TryVell, MovieFill, MovieRewind, MovieClose, nullptr};
const SoundSourceKind kProgramSource = {nullptr, TryProgram, MovieFill, MovieRewind, MovieClose, nullptr};

}  // namespace vell
