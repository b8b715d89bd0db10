// List files and numbered names: the entries a list reader walks.
//
// A list file holds one entry per line: a file name and optional switches S (first frame),
// E (last frame) and L (repeat the entry L times), written /S10 or -S10 after the name.
// Lines are trimmed; empty lines and lines starting with '#' are skipped. A name holding
// a run of '?' is a numbered sequence: each run is replaced by a counter, zero-padded to the
// run's length; an optional "*n" after the name starts the counter at n (default 1) and an
// optional "-m" after that stops it after m; without "-m" the sequence ends at the first
// number whose file does not exist (or that no longer fits the runs). Relative names are
// looked up beside the list file first, then as given.
//
// At the end of the list the cursor rewinds and reports the end of one pass.
#pragma once

#include <cstdint>

#include "kepfile.h"

namespace vell {

struct ListEntry {
  char name[KEPFILE_NAME_SIZE];
  int32_t first, last;      // S and E when given, else 0
  bool has_first, has_last;
  uint32_t line;            // serial number of the line in this pass over the list (from 1)
  uint32_t pass;            // repetition of the line (L) this entry belongs to, from 0
};

struct ListCursor {
  KEPFILE* file;                        // the list file; null for a single numbered name
  char line[KEPFILE_NAME_SIZE];         // a single numbered name given directly
  char directory[KEPFILE_NAME_SIZE];    // of the list file, with a trailing '/', or empty
  bool line_used;                       // the single line was taken in this pass

  // The line being delivered.
  bool active;
  ListEntry pattern;                    // name (with '?' runs) and switches
  uint32_t repeats_left;                // passes of the line still to deliver after this one
  bool numbered;
  uint32_t first_number, number, last_number;  // last_number: 0 = until a file is missing
  bool capped;
  bool delivered_in_pass;               // the current pass of a numbered line found a file
  uint32_t line_serial;                 // lines read in this pass over the list
  uint32_t pass;                        // repetition of the current line, from 0
};

// Opens a list file (read with a 4096-byte buffer); false when it cannot be opened.
bool ListCursorOpen(ListCursor* c, const char* path);
// A cursor over one line given directly (a numbered name such as "take??.wav*3-9").
void ListCursorOpenLine(ListCursor* c, const char* line);
// The next entry; false at the end of a pass, after which the cursor starts over.
bool ListCursorNext(ListCursor* c, ListEntry* entry);
void ListCursorRewind(ListCursor* c);
// Ends the current line early and returns how many repetitions it still had after the one
// being delivered (a reader that knows what one repetition holds need not walk the rest).
uint32_t ListCursorDropLine(ListCursor* c);
// How many repetitions the current line still has after the one being delivered.
uint32_t ListCursorRepeatsLeft(const ListCursor* c);
// Passes over `count` whole repetitions of the current line, the one being delivered first
// (1 <= count <= ListCursorRepeatsLeft): the next entry starts the repetition after them.
void ListCursorSkipRepeats(ListCursor* c, uint32_t count);
void ListCursorClose(ListCursor* c);

// True for names that open as lists: a '?' in the name or the extension ".lst" (any case).
bool IsListName(const char* name);

}  // namespace vell
