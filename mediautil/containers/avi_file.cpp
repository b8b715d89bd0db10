// AVI layer: opening and creating files, references, stream lookup and information.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mediautil/containers/avi_internal.h"
#include "mediautil/containers/pixels.h"

namespace vell {

namespace {

// Each thread keeps its own error text, so AVIGetError returns the last failure of the calling
// thread. vsnprintf cuts longer messages to 511 characters.
thread_local char g_error[512];

void FreeStream(AVISTREAM* s) {
  if (!s) return;
  kepfree(s->format);
  kepfree(s->palette_now);
  KepDelete(s);
}

// Frees the writer state first, then every stream record in the table, then closes the file
// handle. Failed opens call this on partly built records, where stream_count is still 0.
void FreeFile(AVIFILE* f) {
  AviWriterFree(f);
  for (uint32_t i = 0; i < f->stream_count; ++i) FreeStream(f->streams[i]);
  KEPFileClose(f->file);
  KepDelete(f);
}

// file_size is set before AviParse runs because AviReadAt checks every read against it. refs
// becomes 1 only on success; any failure frees the whole record.
AVIFILE* OpenForReading(const char* path) {
  AVIFILE* f = KepNew<AVIFILE>();
  if (!f) return AviFail("Out of memory."), nullptr;
  f->file = KEPFileOpen(1 << 16, path, KEPFILE_READ);
  if (!f->file) {
    AviFail("Error opening %s.", path);
    FreeFile(f);
    return nullptr;
  }
  f->file_size = KEPFileSize(f->file);
  if (!AviParse(f)) {
    FreeFile(f);
    return nullptr;
  }
  f->refs = 1;
  return f;
}

AVIFILE* Create(const char* path) {
  AVIFILE* f = KepNew<AVIFILE>();
  if (!f) return AviFail("Out of memory."), nullptr;
  f->writing = true;
  if (!AviWriterCreate(f, path)) {
    FreeFile(f);
    return nullptr;
  }
  f->refs = 1;
  return f;
}

}  // namespace

// Returns false so that callers can write "return AviFail(...), nullptr" or "..., 0" with the
// comma operator.
bool AviFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error, sizeof g_error, format, args);
  va_end(args);
  return false;
}

const char* AVIGetError() { return g_error; }

bool AviReadAt(AVIFILE* file, uint64_t offset, void* dst, uint32_t n) {
  // Tests offset first, so that file_size - offset cannot wrap. Example: with a size of 100,
  // offset 90 and n 20, 20 > 10 fails.
  if (offset > file->file_size || n > file->file_size - offset) return false;
  KEPFileSetPos(file->file, offset);
  return KEPFileGetNB(file->file, dst, n) == n;
}

AVIFILE* AVIFileOpen(const char* path, uint32_t mode) {
  KEPAVIInit();
  if (!path || !*path) return AviFail("No file name given."), nullptr;
  if (mode == AVI_OPEN_READ) return OpenForReading(path);
  if (mode == AVI_OPEN_CREATE) return Create(path);
  return AviFail("Unknown open mode %u.", mode), nullptr;
}

int32_t AVIFileInfo(AVIFILE* file, AVIFILEINFO* info) {
  if (!file || !info) return AviFail("No file."), 0;
  std::memset(info, 0, sizeof *info);
  info->max_bytes_per_sec = file->max_bytes_per_sec;
  info->flags = file->flags;
  info->streams = file->stream_count;
  info->suggested_buffer_size = file->suggested_buffer_size;
  info->width = file->width;
  info->height = file->height;
  // rate / scale gives frames per second. Example: 40000 microseconds per frame gives 1000000 /
  // 40000 = 25. A zero frame time gives a rate of 0.
  info->scale = file->usec_per_frame;
  info->rate = file->usec_per_frame ? 1000000 : 0;
  // Takes the larger of the dmlh total and the avih total as the length.
  info->length = file->odml_frames > file->total_frames ? file->odml_frames : file->total_frames;
  // More than one RIFF means OpenDML extension RIFFs follow the first.
  std::snprintf(info->file_type, sizeof info->file_type, "%s", file->riff_count > 1 ? "AVI (OpenDML)" : "AVI");
  return 1;
}

AviIndexKind AVIFileIndexKind(AVIFILE* file) { return file ? file->index_kind : AVI_INDEX_NONE; }

// number counts only among the streams whose type matches, and a type of 0 matches any stream.
// Example: for video, audio, audio, asking for audio number 1 gives the third stream. A hit adds
// one reference to the stream and one to the file.
AVISTREAM* AVIFileGetStream(AVIFILE* file, uint32_t type, int32_t number) {
  if (!file) return AviFail("No file."), nullptr;
  int32_t seen = 0;
  for (uint32_t i = 0; i < file->stream_count; ++i) {
    AVISTREAM* s = file->streams[i];
    if (type && s->info.type != type) continue;
    // The post-increment compares the count before this stream.
    if (seen++ != number) continue;
    ++s->refs;
    ++file->refs;
    return s;
  }
  char text[5];
  return AviFail("The file has no %s stream number %d.", type ? FourCCText(type, text) : "", number), nullptr;
}

AVISTREAM* AVIStreamOpenFromFile(const char* path, uint32_t type, int32_t number) {
  AVIFILE* file = AVIFileOpen(path, AVI_OPEN_READ);
  if (!file) return nullptr;
  AVISTREAM* s = AVIFileGetStream(file, type, number);
  // Drops the opening reference. When no stream matched, this frees the file. Otherwise the
  // stream's reference keeps the file open.
  AVIFileRelease(file);  // the stream keeps the file
  return s;
}

int32_t AVIStreamInfo(AVISTREAM* stream, AVISTREAMINFO* info) {
  if (!stream || !info) return AviFail("No stream."), 0;
  *info = stream->info;
  return 1;
}

int32_t AVIStreamStart(AVISTREAM* stream) { return stream ? int32_t(stream->info.start) : -1; }

int32_t AVIStreamLength(AVISTREAM* stream) { return stream ? int32_t(stream->info.length) : -1; }

bool AVIStreamIsExtensiblePcm(AVISTREAM* stream) { return stream && stream->extensible_pcm; }

int32_t AVIStreamReadFormat(AVISTREAM* stream, int32_t pos, void* format, int32_t* size) {
  if (!stream || !size) return AviFail("No stream."), 0;
  // A compressing stream reports the format of the stream it writes into.
  if (stream->kind == AVI_STREAM_COMPRESS) stream = stream->target;
  const uint32_t need = stream->format_size;
  // A null buffer only asks for the needed size.
  if (!format) {
    *size = int32_t(need);
    return 1;
  }
  if (*size < 0) return AviFail("Negative format size."), 0;
  // Copies no more than the caller's buffer holds and reports the bytes actually copied.
  const uint32_t n = uint32_t(*size) < need ? uint32_t(*size) : need;
  if (n) std::memcpy(format, stream->format, n);
  *size = int32_t(n);
  // A palette stream shows the palette in force at pos.
  BitmapHeader h;
  if (stream->kind == AVI_STREAM_READ && stream->info.type == kStreamVideo && !stream->palette_changes.empty() &&
      AviBitmapFormat(stream->format, stream->format_size, &h) && h.bit_count <= 8) {
    uint8_t palette[1024];
    uint32_t applied = 0;
    AviFormatPalette(stream, palette);
    // Rebuilds from the format's table with applied at 0 on every call. A pos before the start
    // leaves the format's own colours.
    const int64_t frame = int64_t(pos) - stream->info.start;
    if (frame >= 0 && !AviApplyPaletteChanges(stream, uint32_t(frame), palette, &applied)) return 0;
    // A colours_used of 0, or of 256 or more, means 256 entries. The table starts at header_size
    // and is cut to the copied bytes. Example: a 40-byte header with 16 colours fills bytes 40 to
    // 103.
    const uint32_t colors = h.colors_used && h.colors_used < 256 ? h.colors_used : 256;
    const uint32_t at = h.header_size;
    for (uint32_t i = 0; i < colors * 4; ++i)
      if (at + i < n) static_cast<uint8_t*>(format)[at + i] = palette[i];
  }
  return 1;
}

int32_t AVIStreamSetFormat(AVISTREAM* stream, int32_t pos, const void* format, int32_t size) {
  if (!stream || !format || size <= 0) return AviFail("No stream or format."), 0;
  if (stream->kind == AVI_STREAM_COMPRESS) return AviCompressFormat(stream, pos, format, size);
  if (stream->kind == AVI_STREAM_WRITE) return AviWriteFormat(stream, pos, format, size);
  return AviFail("The stream is not being written."), 0;
}

int32_t AVIStreamWrite(AVISTREAM* stream, int32_t start, int32_t samples, const void* buffer, int32_t size,
                       uint32_t flags, int32_t* samples_written, int32_t* bytes_written) {
  if (samples_written) *samples_written = 0;
  if (bytes_written) *bytes_written = 0;
  if (!stream) return AviFail("No stream."), 0;
  if (stream->kind == AVI_STREAM_COMPRESS)
    return AviCompressWrite(stream, start, samples, buffer, size, flags, samples_written, bytes_written);
  if (stream->kind == AVI_STREAM_WRITE)
    return AviWriteSamples(stream, start, samples, buffer, size, flags, samples_written, bytes_written);
  return AviFail("The stream is not being written."), 0;
}

// A compressing stream frees itself and releases its target at zero. Other streams stay in the
// file's table and drop only their file reference.
int32_t AVIStreamRelease(AVISTREAM* stream) {
  if (!stream || stream->refs <= 0) return 0;
  const int32_t left = --stream->refs;
  if (stream->kind == AVI_STREAM_COMPRESS) {
    if (!left) {
      AVISTREAM* target = stream->target;
      AviCompressorFree(stream->compressor);
      FreeStream(stream);
      AVIStreamRelease(target);
    }
    return left;
  }
  AVIFileRelease(stream->file);
  return left;
}

// The last release finishes a written file (indices, headers) and then frees it. It returns -1
// when finishing failed, 0 on success, and the count left otherwise.
int32_t AVIFileRelease(AVIFILE* file) {
  if (!file || file->refs <= 0) return 0;
  const int32_t left = --file->refs;
  if (left) return left;
  bool ok = true;
  if (file->writing) ok = AviWriterFinish(file);
  FreeFile(file);
  return ok ? 0 : -1;
}

}  // namespace vell

// call_once builds the pixel tables a single time, even when threads open files at once.
extern "C" void KEPAVIInit(void) {
  static std::once_flag once;
  std::call_once(once, [] { vell::PixelTablesInit(); });
}
