// Lists of sounds: a list file or a numbered name. Every entry is opened once at open to
// fix the delivered format (the request, or the first entry's where the request leaves it
// open) and to sum the entries' delivered bytes; reading then opens the entries one after
// another in that format and passes their PCM on. The list's own start and end trim the
// concatenation; S and E of a line are frame numbers of that entry.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kepmem.h"
#include "mediautil/lists/list_cursor.h"
#include "mediautil/sound/sfile_reader.h"

namespace vell {

struct SoundList {
  ListCursor cursor;
  SFILE* entry;         // the entry being read, or null
  char identity[PATH_MAX];  // the list file's resolved path (its name for a numbered name)
  uint32_t track;
  // While reading: the line and repetition being read, and what one repetition of the line
  // delivers (summed over its first).
  uint32_t line, pass;
  uint64_t line_bytes;
};

namespace {

// Lists whose entries are being opened on this thread, innermost last: a list that appears
// here again names itself (directly or through other lists).
constexpr int kMaxNesting = 16;
thread_local const char* g_open_lists[kMaxNesting];
thread_local int g_open_count = 0;

SFileReader* Reader(SFILE* s) { return reinterpret_cast<SFileReader*>(s); }

// Opens one entry in the list's format (or, for the first entry at open, in the request's).
SFILE* OpenEntry(SFileReader* r, const ListEntry& e, uint32_t rate, uint32_t bits, uint32_t channels) {
  if (g_open_count >= kMaxNesting) {
    SoundMessage(r, "Lists are nested too deeply.", 2);
    return nullptr;
  }
  char text[KEPFILE_NAME_SIZE + 16];
  std::snprintf(text, sizeof text, "Opening %s...", e.name);
  SoundMessage(r, text, 0);
  g_open_lists[g_open_count++] = r->list->identity;
  const int32_t start = e.has_first ? -std::abs(e.first) : 0;
  const int32_t end = e.has_last ? -std::abs(e.last) : 0;
  SFILE* s = SFileOpen(e.name, rate, bits, channels, start, end, r->list->track, 0, 0, 0, r->callback);
  --g_open_count;
  if (s) Reader(s)->callback = nullptr;  // the list reports progress for all its entries
  return s;
}

// Bytes an open entry delivers: its source frames converted to the delivered rate.
uint64_t EntryBytes(const SFILE* s) {
  if (s->source_sample_bytes == 0) return 0;
  return ConvertedFrames(s->total_bytes / s->source_sample_bytes, s->source_rate, s->rate) * s->sample_bytes;
}

// total + bytes x times, held at 2^62 (far beyond any real sound) instead of wrapping.
uint64_t SaturatingAdd(uint64_t total, uint64_t bytes, uint64_t times) {
  constexpr uint64_t kLimit = uint64_t(1) << 62;
  const unsigned __int128 sum = (unsigned __int128)bytes * times + total;
  return sum > kLimit ? kLimit : uint64_t(sum);
}

void ListClose(SFileReader* r) {
  if (!r->list) return;
  SFileClose(r->list->entry);
  ListCursorClose(&r->list->cursor);
  kepfree(r->list);
  r->list = nullptr;
}

SourceTry Fail(SFileReader* r, const char* message) {
  if (message) SoundMessage(r, message, 2);
  ListClose(r);
  return SOURCE_FAILED;
}

SourceTry TryList(SFileReader* r, const SoundRequest& req, const char* name) {
  if (!IsListName(name)) return SOURCE_NOT_MINE;
  r->list = static_cast<SoundList*>(kepmalloc(sizeof(SoundList)));
  if (!r->list) return SOURCE_FAILED;
  std::memset(r->list, 0, sizeof(SoundList));
  SoundList* l = r->list;
  l->track = req.track;
  const bool numbered_name = std::strchr(name, '?') != nullptr;
  if (numbered_name) {
    ListCursorOpenLine(&l->cursor, name);
    std::snprintf(l->identity, sizeof l->identity, "%s", name);
  } else {
    if (!ListCursorOpen(&l->cursor, name)) return Fail(r, "Error opening the audio input file.");
    if (!realpath(name, l->identity)) std::snprintf(l->identity, sizeof l->identity, "%s", name);
  }
  for (int i = 0; i < g_open_count; ++i)
    if (!std::strcmp(g_open_lists[i], l->identity)) return Fail(r, "The list names itself.");

  uint32_t rate = req.rate, bits = req.bits, channels = req.channels;
  uint64_t total = 0;
  uint32_t entries = 0;
  uint32_t line = 0;
  uint64_t line_bytes = 0;  // one repetition of the current line
  ListEntry e;
  while (ListCursorNext(&l->cursor, &e)) {
    if (e.pass > 0) {
      // The line's later repetitions hold what its first did: counted without opening them.
      const uint64_t rest = 1 + uint64_t(ListCursorDropLine(&l->cursor));
      total = SaturatingAdd(total, line_bytes, rest);
      continue;
    }
    if (e.line != line) {
      line = e.line;
      line_bytes = 0;
    }
    SFILE* s = OpenEntry(r, e, rate, bits, channels);
    if (!s) return Fail(r, nullptr);
    if (entries++ == 0) {
      rate = s->rate;
      bits = s->bits;
      channels = s->channels;
      r->pub.frame_rate_num = s->frame_rate_num;
      r->pub.frame_rate_den = s->frame_rate_den;
    }
    line_bytes += EntryBytes(s);
    total = SaturatingAdd(total, EntryBytes(s), 1);
    SFileClose(s);
  }
  if (entries == 0) return Fail(r, "No files in the list file.");

  std::snprintf(r->pub.type_name, sizeof r->pub.type_name, "List");
  r->pub.kind = SFILE_KIND_LIST;
  r->pub.rate = rate;
  r->pub.bits = bits;
  r->pub.channels = channels;
  r->pub.sample_bytes = bits / 8 * channels;
  SetSourceFormat(r, rate, bits, channels);
  r->pub.total_bytes = total;
  ApplyTimeRange(r, req.start, req.end);
  return SOURCE_OPENED;
}

// Opens the next entry that has bytes left after the start skip; false at the end. A line's
// later repetitions are passed over without opening them when they deliver nothing or lie
// wholly inside the start skip (a large L would otherwise open every one).
bool NextEntry(SFileReader* r) {
  SoundList* l = r->list;
  ListEntry e;
  while (ListCursorNext(&l->cursor, &e)) {
    if (e.line != l->line) {
      l->line = e.line;
      l->pass = 0;
      l->line_bytes = 0;
    }
    if (e.pass != l->pass) {
      l->pass = e.pass;
      const uint64_t rest = SaturatingAdd(0, l->line_bytes, 1 + uint64_t(ListCursorRepeatsLeft(&l->cursor)));
      if (l->line_bytes == 0 || r->skip_left >= rest) {
        r->skip_left -= rest < r->skip_left ? rest : r->skip_left;
        ListCursorDropLine(&l->cursor);
        continue;
      }
      // Fewer than all: the whole repetitions the trim covers (fewer than the line has left).
      const uint64_t whole = r->skip_left / l->line_bytes;
      if (whole) {
        r->skip_left -= whole * l->line_bytes;
        ListCursorSkipRepeats(&l->cursor, uint32_t(whole));
        continue;
      }
    }
    SFILE* s = OpenEntry(r, e, r->pub.rate, r->pub.bits, r->pub.channels);
    if (!s) return false;
    const uint64_t bytes = EntryBytes(s);
    if (e.pass == 0) l->line_bytes += bytes;
    if (r->skip_left >= bytes && bytes) {
      r->skip_left -= bytes;
      SFileClose(s);
      continue;
    }
    l->entry = s;
    return true;
  }
  return false;
}

}  // namespace

uint32_t ListGet(SFileReader* r, uint8_t* dst, uint32_t bytes) {
  SoundList* l = r->list;
  uint32_t delivered = 0;
  while (delivered < bytes && r->pub.remaining_bytes && !r->pub.done) {
    if (!l->entry && !NextEntry(r)) {
      r->pub.done = 1;
      break;
    }
    if (r->skip_left) {
      uint8_t scratch[4096];
      const uint32_t want = uint32_t(r->skip_left < sizeof scratch ? r->skip_left : sizeof scratch);
      const uint32_t got = SFileGet(l->entry, scratch, want);
      if (got == 0) {
        SFileClose(l->entry);
        l->entry = nullptr;
      }
      r->skip_left -= got < r->skip_left ? got : r->skip_left;
      continue;
    }
    uint64_t want = bytes - delivered;
    if (want > r->pub.remaining_bytes) want = r->pub.remaining_bytes;
    const uint32_t got = SFileGet(l->entry, dst + delivered, uint32_t(want));
    if (got == 0) {
      SFileClose(l->entry);
      l->entry = nullptr;
      continue;
    }
    delivered += got;
    r->pub.remaining_bytes -= got;
  }
  if (r->pub.remaining_bytes == 0) r->pub.done = 1;
  return delivered;
}

void ListReset(SFileReader* r) {
  SFileClose(r->list->entry);
  r->list->entry = nullptr;
  r->list->line = r->list->pass = 0;
  r->list->line_bytes = 0;
  ListCursorRewind(&r->list->cursor);
}

const SoundSourceKind kListSource = {nullptr, TryList, nullptr, nullptr, ListClose, nullptr};

}  // namespace vell
