// The encoder's output stream: a buffered, seekable file that other processes may read
// while it is written. The operations are the ones the file writer needs; they are kept in
// this small layer so the writer does not care how the stream is buffered.
#pragma once

#include <cstdint>

namespace vell {

struct OutFile;

// Creates (or truncates) path for writing with a buffer of buffer_size bytes; null on failure.
OutFile* OutCreate(const char* path, uint32_t buffer_size);
// Writes out pending data and closes; null is ignored.
void OutClose(OutFile* f);
uint64_t OutGetPos(OutFile* f);
// Moves the logical position (writing out the buffer first).
void OutSetPos(OutFile* f, uint64_t pos);
// Size: the furthest position written.
uint64_t OutSize(OutFile* f);
void OutPut(OutFile* f, const void* data, uint32_t bytes);
void OutPut32(OutFile* f, uint32_t value);
// Writes out the buffer; commit non-zero also asks the system to put the data on disk.
void OutFlush(OutFile* f, int commit);
// 1 once the system accepted fewer bytes than it was given; never cleared.
int OutWriteError(OutFile* f);

// 0 deleted, 1 not found, 2 other failure.
int OutErase(const char* path);
// 0 moved, 1 existing file not found, 2 other failure.
int OutRename(const char* new_path, const char* existing_path);

}  // namespace vell
