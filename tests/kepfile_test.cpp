#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kepfile.h"
#include "kepmem.h"
#include "tests/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Buffer sizes that exercise the unbuffered path, refills of a single byte, odd sizes
// that split words and the usual large buffer.
const int32_t kBufferSizes[] = {0, 1, 3, 16, 4096};

struct Closer {
  KEPFILE* f;
  ~Closer() { KEPFileClose(f); }
};

TEST(KEPFile, BitFieldsAndBytesShareOneStream) {
  vtest::TempDir dir;
  for (int32_t bs : kBufferSizes) {
    SCOPED_TRACE(bs);
    std::string path = dir.File("bits.bin");
    KEPFILE* f = KEPFileCreate(bs, path.c_str());
    ASSERT_NE(f, nullptr);
    KEPFilePutBits(f, 5, 3);
    KEPFilePutBits(f, 0, 5);
    KEPFilePut8(f, 0xFF);
    KEPFileClose(f);
    EXPECT_EQ(vtest::ReadFile(path), (Bytes{0x05, 0xFF}));

    f = KEPFileOpen(bs, path.c_str(), KEPFILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KEPFileGetBits(f, 3), 5u);
    EXPECT_EQ(KEPFileGetBits(f, 5), 0u);
    EXPECT_EQ(KEPFileGetBits(f, 8), 255u);
    EXPECT_TRUE(KEPFileAtEnd(f));
    KEPFileClose(f);
  }
}

TEST(KEPFile, PendingBitsArePaddedWithZerosAtClose) {
  vtest::TempDir dir;
  std::string path = dir.File("four.bin");
  KEPFILE* f = KEPFileCreate(64, path.c_str());
  ASSERT_NE(f, nullptr);
  KEPFilePutBits(f, 0xFF, 4);  // only the low four bits count
  EXPECT_EQ(KEPFileBitPos(f), 4);
  KEPFileClose(f);
  EXPECT_EQ(vtest::ReadFile(path), (Bytes{0x0F}));
}

TEST(KEPFile, BytesAndWordsShiftThroughTheBitState) {
  // One bit, then a byte, a 16-bit and a 32-bit word, then 7 bits: every whole value
  // straddles byte boundaries. Expected bytes worked out by hand, LSB first.
  vtest::TempDir dir;
  std::string path = dir.File("shift.bin");
  for (int32_t bs : kBufferSizes) {
    SCOPED_TRACE(bs);
    KEPFILE* f = KEPFileCreate(bs, path.c_str());
    ASSERT_NE(f, nullptr);
    KEPFilePutBits(f, 1, 1);
    KEPFilePut8(f, 0x81);
    KEPFilePut16(f, 0x8001);
    KEPFilePut32(f, 0x80000001);
    KEPFilePutBits(f, 0x7F, 7);
    KEPFileClose(f);
    // Each byte b goes out as carry | (b << 1) with carry = the previous byte's top bit:
    // 0x81 -> 0x03 (carry 1), 0x01 -> 0x03, 0x80 -> 0x00 (carry 1), 0x01 -> 0x03, 0x00,
    // 0x00, 0x80 -> 0x00 (carry 1), then 1 | 0x7F << 1 = 0xFF.
    EXPECT_EQ(vtest::ReadFile(path), (Bytes{0x03, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0xFF}));
    f = KEPFileOpen(bs, path.c_str(), KEPFILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KEPFileGetBits(f, 1), 1u);
    EXPECT_EQ(KEPFileGet8(f), 0x81u);
    EXPECT_EQ(KEPFileGet16(f), 0x8001u);
    EXPECT_EQ(KEPFileGet32(f), 0x80000001u);
    EXPECT_EQ(KEPFileGetBits(f, 7), 0x7Fu);
    KEPFileClose(f);
  }
}

TEST(KEPFile, GetBitsCountRules) {
  vtest::TempDir dir;
  std::string path = dir.File("a5.bin");
  vtest::WriteFile(path, {0xA5, 0x3C, 0x12, 0x34, 0x56, 0x78});
  KEPFILE* f = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(f, nullptr);
  Closer c{f};
  EXPECT_EQ(KEPFileGetBits(f, 0), 0u);  // consumes nothing
  EXPECT_EQ(KEPFileGetPos(f), 0u);
  EXPECT_EQ(KEPFileBitPos(f), 0);
  EXPECT_EQ(KEPFileGetBits(f, 33), 1u);  // 0xA5 bit 0
  EXPECT_EQ(KEPFileBitPos(f), 1);
  EXPECT_EQ(KEPFileGetBits(f, 33), 0u);  // bit 1
  EXPECT_EQ(KEPFileGetBits(f, 6), 0x29u);  // 0xA5 >> 2
  EXPECT_EQ(KEPFileBitPos(f), 0);
  EXPECT_EQ(KEPFileGetPos(f), 1u);
  EXPECT_EQ(KEPFileGetBits(f, 4), 0xCu);
  EXPECT_EQ(KEPFileGetPos(f), 1u);  // the byte holding the next bit
  // 32 bits from bit 4 of 0x3C: nibble 3, then 0x12 0x34 0x56, then nibble 8.
  EXPECT_EQ(KEPFileGetBits(f, 32), 0x85634123u);
  EXPECT_EQ(KEPFileGetBits(f, 4), 0x7u);
  EXPECT_TRUE(KEPFileAtEnd(f));
}

TEST(KEPFile, BitsPastTheEndReadAsZeroAndReachTheEnd) {
  vtest::TempDir dir;
  std::string path = dir.File("one.bin");
  vtest::WriteFile(path, {0xFF});
  for (int32_t bs : kBufferSizes) {
    KEPFILE* f = KEPFileOpen(bs, path.c_str(), KEPFILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KEPFileGetBits(f, 5), 0x1Fu);
    EXPECT_EQ(KEPFileGetBits(f, 5), 0x07u);  // three ones, then nothing
    // A reader looping until the end must get there.
    int calls = 0;
    while (!KEPFileAtEnd(f) && calls < 10) {
      KEPFileGetBits(f, 3);
      ++calls;
    }
    EXPECT_TRUE(KEPFileAtEnd(f));
    EXPECT_EQ(KEPFileGetBits(f, 12), 0u);
    EXPECT_EQ(KEPFileGet32(f), 0u);
    KEPFileClose(f);
  }
}

TEST(KEPFile, SizeKeepsTheFurthestPositionReached) {
  vtest::TempDir dir;
  std::string path = dir.File("size.bin");
  for (bool measure_first : {false, true}) {
    SCOPED_TRACE(measure_first);
    KEPFILE* f = KEPFileCreate(4096, path.c_str());
    ASSERT_NE(f, nullptr);
    if (measure_first) {
      EXPECT_EQ(KEPFileSize(f), 0u);
    }
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(KEPFilePut(f, data, 10), 10u);
    EXPECT_EQ(KEPFileSetPos(f, 3), 10u);
    EXPECT_EQ(KEPFileSize(f), 10u);
    KEPFilePut8(f, 0xEE);
    EXPECT_EQ(KEPFileSize(f), 10u);
    // Past the end: the gap reads as zeros once something is written there.
    KEPFileSetPos(f, 20);
    KEPFilePut8(f, 0x77);
    KEPFileSetPos(f, 0);
    EXPECT_EQ(KEPFileSize(f), 21u);
    EXPECT_FALSE(KEPFileAtEnd(f));
    KEPFileClose(f);
    Bytes want = {1, 2, 3, 0xEE, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
    EXPECT_EQ(vtest::ReadFile(path), want);
  }
}

TEST(KEPFile, PaddedBitsCountInTheSizeAfterMovingBack) {
  // The size is measured (0), two bytes and three bits are written, and the stream moves
  // back: the padded byte 2 is part of the file, so aligning from position 1 to 4 must
  // extend after it rather than write zeros over it.
  vtest::TempDir dir;
  std::string path = dir.File("pad.bin");
  KEPFILE* f = KEPFileCreate(4096, path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KEPFileSize(f), 0u);
  KEPFilePut8(f, 0xA0);
  KEPFilePut8(f, 0xA1);
  KEPFilePutBits(f, 5, 3);
  EXPECT_EQ(KEPFileSetPos(f, 1), 2u);
  EXPECT_EQ(KEPFileSize(f), 3u);
  KEPFileAlign(f, 4);
  EXPECT_EQ(KEPFileGetPos(f), 4u);
  KEPFileClose(f);
  EXPECT_EQ(vtest::ReadFile(path), (Bytes{0xA0, 0xA1, 0x05, 0x00}));
}

TEST(KEPFile, ReadingToTheEndAfterAMovePastItReachesAtEnd) {
  // Moving past the end and back raises the size to the furthest position; reading then
  // meets the real end of the file, and a loop on KEPFileAtEnd must still finish.
  vtest::TempDir dir;
  std::string path = dir.File("past.txt");
  vtest::WriteFile(path, {'a', '\n', 'b', '\n'});
  for (int32_t bs : kBufferSizes) {
    KEPFILE* f = KEPFileOpen(bs, path.c_str(), KEPFILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KEPFileSize(f), 4u);
    KEPFileSetPos(f, 100);
    KEPFileSetPos(f, 0);
    EXPECT_EQ(KEPFileSize(f), 100u);
    std::vector<std::string> lines;
    char line[16];
    while (!KEPFileAtEnd(f) && lines.size() < 50) lines.push_back(KEPFileGetLine(f, line, 16));
    // An unbuffered stream learns of the end only when a read comes back empty, which
    // costs one more (empty) line than a buffer whose fill came back short.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 3u) << bs;
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b");
    if (lines.size() == 3) {
      EXPECT_EQ(lines[2], "");
    }
    EXPECT_EQ(KEPFileSize(f), 4u);
    KEPFileClose(f);
  }
}

TEST(KEPFile, AlignMovesForwardAndExtendsWithZeros) {
  vtest::TempDir dir;
  std::string path = dir.File("align.bin");
  // Position 5 of a 6-byte file being written, alignment 4: two zero bytes after the end.
  KEPFILE* f = KEPFileCreate(4096, path.c_str());
  ASSERT_NE(f, nullptr);
  uint8_t six[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  KEPFilePut(f, six, 6);
  KEPFileSetPos(f, 5);
  KEPFileAlign(f, 4);
  EXPECT_EQ(KEPFileGetPos(f), 8u);
  EXPECT_EQ(KEPFileSize(f), 8u);
  KEPFileClose(f);
  EXPECT_EQ(vtest::ReadFile(path), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0, 0}));

  // Inside the file the stream only moves; pending bits are padded first.
  vtest::WriteFile(path, Bytes(20, 0x55));
  f = KEPFileOpen(16, path.c_str(), KEPFILE_READWRITE);
  ASSERT_NE(f, nullptr);
  KEPFileSetPos(f, 4);
  KEPFilePutBits(f, 1, 3);
  KEPFileAlign(f, 8);
  EXPECT_EQ(KEPFileGetPos(f), 8u);
  KEPFileAlign(f, 8);  // already aligned
  EXPECT_EQ(KEPFileGetPos(f), 8u);
  KEPFileAlign(f, 0);
  EXPECT_EQ(KEPFileGetPos(f), 8u);
  EXPECT_EQ(KEPFileSize(f), 20u);
  KEPFileClose(f);
  Bytes want(20, 0x55);
  want[4] = 0x01;
  EXPECT_EQ(vtest::ReadFile(path), want);
}

TEST(KEPFile, GetLineCases) {
  struct Case {
    const char* content;
    uint32_t size;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ab\r\n", 256, {"ab"}},
      {"0123456789\n", 5, {"0123", "4567", "89"}},
      {"one\ntwo\n\nlast", 256, {"one", "two", "", "last"}},
      {"x\r\r\n\ny", 256, {"x", "", "y"}},
      {"", 256, {}},
  };
  vtest::TempDir dir;
  std::string path = dir.File("lines.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    vtest::WriteFile(path, Bytes(c.content, c.content + std::strlen(c.content)));
    for (int32_t bs : kBufferSizes) {
      KEPFILE* f = KEPFileOpen(bs, path.c_str(), KEPFILE_READ);
      ASSERT_NE(f, nullptr);
      std::vector<std::string> got;
      char line[256];
      while (!KEPFileAtEnd(f) && got.size() < 10) {
        EXPECT_EQ(KEPFileGetLine(f, line, c.size), line);
        got.push_back(line);
      }
      EXPECT_EQ(got, c.lines);
      KEPFileClose(f);
    }
  }
  // A size of 1 gives an empty string and consumes nothing.
  vtest::WriteFile(path, {'a', '\n'});
  KEPFILE* f = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(f, nullptr);
  char one[1] = {'z'};
  KEPFileGetLine(f, one, 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(KEPFileGetPos(f), 0u);
  KEPFileClose(f);
}

TEST(KEPFile, SetPosToTheCurrentPositionDoesNothing) {
  vtest::TempDir dir;
  std::string path = dir.File("same.bin");
  KEPFILE* f = KEPFileCreate(4096, path.c_str());
  ASSERT_NE(f, nullptr);
  KEPFilePut(f, "abc", 3);
  KEPFilePutBits(f, 1, 2);
  EXPECT_EQ(KEPFileSetPos(f, 3), 3u);
  EXPECT_EQ(KEPFileBitPos(f), 2);                   // pending bits kept
  EXPECT_TRUE(vtest::ReadFile(path).empty());       // nothing written out
  EXPECT_EQ(KEPFileSetPos(f, 0), 3u);               // a real move flushes
  EXPECT_EQ(vtest::ReadFile(path), (Bytes{'a', 'b', 'c', 0x01}));
  KEPFileClose(f);

  f = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(f, nullptr);
  KEPFileGetBits(f, 3);
  EXPECT_EQ(KEPFileSetPos(f, 0), 0u);
  EXPECT_EQ(KEPFileBitPos(f), 3);  // the read bit state is kept too
  KEPFileClose(f);
}

TEST(KEPFile, MovesInsideTheLastFillAreServedFromTheBuffer) {
  vtest::TempDir dir;
  std::string path = dir.File("fill.bin");
  Bytes content(100);
  for (int i = 0; i < 100; ++i) content[i] = uint8_t(i);
  vtest::WriteFile(path, content);
  KEPFILE* f = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(f, nullptr);
  Closer c{f};
  EXPECT_EQ(KEPFileIsInBuffer(f, 0), 0);  // nothing read yet
  EXPECT_EQ(KEPFileGet32(f), 0x03020100u);
  EXPECT_EQ(KEPFileIsInBuffer(f, 0), 1);
  EXPECT_EQ(KEPFileIsInBuffer(f, 15), 1);
  EXPECT_EQ(KEPFileIsInBuffer(f, 16), 0);
  // Change the file behind the stream's back: a buffered move must not re-read it.
  vtest::WriteFile(path, Bytes(100, 0xEE));
  EXPECT_EQ(KEPFileSetPos(f, 10), 4u);
  EXPECT_EQ(KEPFileGet8(f), 10u);
  EXPECT_EQ(KEPFileSetPos(f, 1), 11u);
  EXPECT_EQ(KEPFileGet8(f), 1u);
  // A move outside the fill reads the file again.
  KEPFileSetPos(f, 50);
  EXPECT_EQ(KEPFileGet8(f), 0xEEu);
}

TEST(KEPFile, ReadAfterWriteSeesTheNewData) {
  vtest::TempDir dir;
  std::string path = dir.File("rw.bin");
  for (int32_t bs : kBufferSizes) {
    SCOPED_TRACE(bs);
    vtest::WriteFile(path, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    KEPFILE* f = KEPFileOpen(bs, path.c_str(), KEPFILE_READWRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KEPFileGet8(f), uint32_t('a'));
    KEPFilePut8(f, 'X');  // overwrites 'b'
    EXPECT_EQ(KEPFileGet8(f), uint32_t('c'));
    KEPFileSetPos(f, 0);
    EXPECT_EQ(KEPFileGet32(f), uint32_t('a' | 'X' << 8 | 'c' << 16 | 'd' << 24));
    KEPFilePut16(f, 0x5A59);  // "YZ" over "ef"
    KEPFileSetPos(f, 4);
    EXPECT_EQ(KEPFileGet16(f), 0x5A59u);
    EXPECT_EQ(KEPFileGetPos(f), 6u);
    KEPFileClose(f);
    EXPECT_EQ(vtest::ReadFile(path), (Bytes{'a', 'X', 'c', 'd', 'Y', 'Z', 'g', 'h'}));
  }
}

TEST(KEPFile, LargeTransfersBypassTheBuffer) {
  vtest::TempDir dir;
  std::string path = dir.File("big.bin");
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  KEPFILE* f = KEPFileCreate(64, path.c_str());
  ASSERT_NE(f, nullptr);
  KEPFilePut(f, data.data(), 10);             // into the buffer
  KEPFilePut(f, data.data() + 10, 5000);      // flushes, then straight to the file
  KEPFilePut(f, data.data() + 5010, 4990);
  EXPECT_EQ(KEPFileGetPos(f), 10000u);
  KEPFileClose(f);
  EXPECT_EQ(vtest::ReadFile(path), data);
  f = KEPFileOpen(64, path.c_str(), KEPFILE_READ);
  ASSERT_NE(f, nullptr);
  Bytes back(10001);
  EXPECT_EQ(KEPFileGetNB(f, back.data(), 7), 7u);
  EXPECT_EQ(KEPFileGetNB(f, back.data() + 7, 9000), 9000u);
  EXPECT_EQ(KEPFileGetNB(f, back.data() + 9007, 994), 993u);  // short count at the end
  back.resize(10000);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(KEPFileAtEnd(f));
  KEPFileClose(f);
}

int g_refused_size = 0;
void* RefuseBuffer(uint32_t size) {
  if (int(size) == g_refused_size + 64) return reinterpret_cast<void*>(~uintptr_t(0));
  return std::malloc(size);
}
void FreeRaw(void* raw) { std::free(raw); }

TEST(KEPFile, FailedBufferAllocationLeavesAWorkingUnbufferedStream) {
  vtest::TempDir dir;
  std::string path = dir.File("nobuf.bin");
  g_refused_size = 5000;
  KEPSetMemory(RefuseBuffer, FreeRaw);
  KEPFILE* f = KEPFileCreate(-5000, path.c_str());  // magnitude is used
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->buffer_size, 5000u);
  KEPFilePutBits(f, 3, 2);
  KEPFilePut32(f, 0xDEADBEEF);
  EXPECT_EQ(f->buffer, nullptr);
  EXPECT_EQ(f->buffer_size, 0u);
  KEPFileSetPos(f, 0);
  EXPECT_EQ(KEPFileGetBits(f, 2), 3u);
  EXPECT_EQ(KEPFileGet32(f), 0xDEADBEEFu);
  KEPFileClose(f);
  KEPSetMemory(nullptr, nullptr);
  EXPECT_EQ(vtest::ReadFile(path).size(), 5u);
}

TEST(KEPFile, UnbufferedBitWritesAfterOpenAreNotLost) {
  // A stream opened for reading that is then written bit by bit must write its pending
  // bits at close, buffered or not.
  vtest::TempDir dir;
  std::string path = dir.File("ub.bin");
  for (int32_t bs : {0, 16}) {
    vtest::WriteFile(path, {0x00, 0x00});
    KEPFILE* f = KEPFileOpen(bs, path.c_str(), KEPFILE_READWRITE);
    ASSERT_NE(f, nullptr);
    KEPFilePutBits(f, 0x1FF, 9);
    KEPFileClose(f);
    EXPECT_EQ(vtest::ReadFile(path), (Bytes{0xFF, 0x01})) << bs;
  }
}

TEST(KEPFile, CreateExcludesOthersCreateWithReadLetsReadersIn) {
  vtest::TempDir dir;
  std::string path = dir.File("shared.bin");
  KEPFILE* w = KEPFileCreate(16, path.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(KEPFileOpen(16, path.c_str(), KEPFILE_READ), nullptr);
  EXPECT_EQ(KEPFileCreate(16, path.c_str()), nullptr);
  EXPECT_EQ(KEPFileCreateWithRead(16, path.c_str()), nullptr);
  KEPFilePut(w, "data", 4);
  KEPFileClose(w);
  EXPECT_EQ(vtest::ReadFile(path).size(), 4u);  // the refused creates truncated nothing

  w = KEPFileCreateWithRead(16, path.c_str());
  ASSERT_NE(w, nullptr);
  KEPFilePut(w, "live", 4);
  KEPFileFlush(w, 1);
  KEPFILE* r = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(KEPFileGet32(r), uint32_t('l' | 'i' << 8 | 'v' << 16 | 'e' << 24));
  EXPECT_EQ(KEPFileCreate(16, path.c_str()), nullptr);
  KEPFileClose(r);
  KEPFileClose(w);
  r = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  EXPECT_NE(r, nullptr);
  KEPFileClose(r);
}

TEST(KEPFile, OnlyOneWriterAtATimeAndNoTruncationUnderAReader) {
  vtest::TempDir dir;
  std::string path = dir.File("one_writer.bin");
  // A second writer of a file that is being written with read sharing would truncate or
  // overwrite it: refused, whichever way it asks for write access.
  KEPFILE* w = KEPFileCreateWithRead(16, path.c_str());
  ASSERT_NE(w, nullptr);
  KEPFilePut(w, "keep", 4);
  KEPFileFlush(w, 0);
  EXPECT_EQ(KEPFileCreateWithRead(16, path.c_str()), nullptr);
  EXPECT_EQ(KEPFileOpen(16, path.c_str(), KEPFILE_READWRITE), nullptr);
  KEPFILE* r = KEPFileOpen(16, path.c_str(), KEPFILE_READ);  // readers still get in
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(KEPFileGet32(r), uint32_t('k' | 'e' << 8 | 'e' << 16 | 'p' << 24));
  KEPFileClose(w);
  EXPECT_EQ(vtest::ReadFile(path).size(), 4u);

  // The reader opened first shares the file for reading only: no create truncates it
  // under the reader, and no other stream writes to it meanwhile.
  EXPECT_EQ(KEPFileCreateWithRead(16, path.c_str()), nullptr);
  EXPECT_EQ(KEPFileCreate(16, path.c_str()), nullptr);
  EXPECT_EQ(KEPFileOpen(16, path.c_str(), KEPFILE_READWRITE), nullptr);
  EXPECT_EQ(vtest::ReadFile(path).size(), 4u);
  KEPFILE* r2 = KEPFileOpen(16, path.c_str(), KEPFILE_READ);  // a second reader is fine
  EXPECT_NE(r2, nullptr);
  KEPFileClose(r2);
  KEPFileClose(r);

  // Once every stream is closed the file can be written again.
  KEPFILE* rw = KEPFileOpen(16, path.c_str(), KEPFILE_READWRITE);
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(KEPFileOpen(16, path.c_str(), KEPFILE_READWRITE), nullptr);
  KEPFileClose(rw);
  w = KEPFileCreateWithRead(16, path.c_str());
  EXPECT_NE(w, nullptr);
  KEPFileClose(w);
  EXPECT_TRUE(vtest::ReadFile(path).empty());
}

TEST(KEPFile, OpenRefusesBadArguments) {
  vtest::TempDir dir;
  std::string path = dir.File("x.bin");
  vtest::WriteFile(path, {1});
  EXPECT_EQ(KEPFileOpen(16, path.c_str(), 249), nullptr);
  EXPECT_EQ(KEPFileOpen(16, path.c_str(), 252), nullptr);
  EXPECT_EQ(KEPFileOpen(16, nullptr, KEPFILE_READ), nullptr);
  EXPECT_EQ(KEPFileOpen(16, dir.File("missing").c_str(), KEPFILE_READ), nullptr);
  EXPECT_EQ(KEPFileOpen(16, dir.path().c_str(), KEPFILE_READ), nullptr);  // a directory
  EXPECT_EQ(KEPFileCreate(16, nullptr), nullptr);
  EXPECT_EQ(KEPFileCreate(16, dir.File("no/such/dir").c_str()), nullptr);
  std::string long_name = dir.path() + "/" + std::string(255 - dir.path().size(), 'n');
  ASSERT_EQ(long_name.size(), 256u);
  EXPECT_EQ(KEPFileCreate(16, long_name.c_str()), nullptr);
  long_name.pop_back();
  KEPFILE* f = KEPFileCreate(16, long_name.c_str());
  ASSERT_NE(f, nullptr);
  char name[KEPFILE_NAME_SIZE];
  EXPECT_EQ(KEPFileGetName(f, name), f->name);
  EXPECT_EQ(std::string(name), long_name);
  EXPECT_EQ(std::string(KEPFileGetName(f, nullptr)), long_name);
  KEPFileClose(f);
}

TEST(KEPFile, NullOrClosedStreamDoesNothing) {
  KEPFILE closed;
  std::memset(&closed, 0, sizeof closed);
  closed.handle = KEPFILE_INVALID_HANDLE;
  for (KEPFILE* f : {static_cast<KEPFILE*>(nullptr), &closed}) {
    uint8_t b[4] = {};
    EXPECT_EQ(KEPFileGet8(f), 0u);
    EXPECT_EQ(KEPFileGetBits(f, 8), 0u);
    EXPECT_EQ(KEPFileGetNB(f, b, 4), 0u);
    EXPECT_EQ(KEPFilePut(f, b, 4), 0u);
    EXPECT_EQ(KEPFilePut32(f, 7), 0u);
    EXPECT_EQ(KEPFileSize(f), 0u);
    EXPECT_EQ(KEPFileGetPos(f), 0u);
    EXPECT_EQ(KEPFileSetPos(f, 5), 0u);
    EXPECT_TRUE(KEPFileAtEnd(f));
    EXPECT_EQ(KEPFileGetName(f, nullptr), nullptr);
    char line[4] = "abc";
    EXPECT_EQ(KEPFileGetLine(f, line, 4), nullptr);
    EXPECT_EQ(line[0], 0);
    EXPECT_EQ(KEPFileGetTime(f), 0u);
    KEPFilePutBits(f, 1, 1);
    KEPFileAlign(f, 4);
    KEPFileFlush(f, 1);
    KEPFileClose(f);
  }
}

TEST(KEPFile, WritingAReadOnlyStreamRecordsAWriteError) {
  vtest::TempDir dir;
  std::string path = dir.File("ro.bin");
  vtest::WriteFile(path, {1, 2, 3});
  KEPFILE* f = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->write_error, 0);
  KEPFilePut8(f, 9);
  KEPFileFlush(f, 0);
  EXPECT_EQ(f->write_error, 1);
  KEPFileClose(f);
  EXPECT_EQ(vtest::ReadFile(path), (Bytes{1, 2, 3}));
}

TEST(KEPFile, FileTimesInHundredNanosecondsSince1601) {
  vtest::TempDir dir;
  std::string path = dir.File("time.bin");
  vtest::WriteFile(path, {1});
  // The Unix epoch is 11644473600 s after 1601: 116444736000000000 units, whose upper
  // 32 bits are 27111902.
  struct timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), epoch, 0), 0);
  KEPFILE* f = KEPFileCreateWithRead(16, (path + "2").c_str());
  ASSERT_NE(f, nullptr);
  KEPFILE* g = KEPFileOpen(16, path.c_str(), KEPFILE_READ);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(KEPFileGetTime(g), 27111902u);
  KEPFileClose(g);

  // SetTime writes out pending data first (else a later write would move the time again).
  KEPFilePut8(f, 0x42);
  KEPFileSetTime(f, 30000000u);
  EXPECT_EQ(KEPFileGetTime(f), 30000000u);
  KEPFileClose(f);
  struct stat st;
  ASSERT_EQ(stat((path + "2").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  // (30000000 << 32) units - 116444736000000000 = 12404282880000000 units after 1970.
  EXPECT_EQ(int64_t(st.st_mtim.tv_sec), 1240428288);
  EXPECT_EQ(int64_t(st.st_mtim.tv_sec), int64_t(st.st_atim.tv_sec));
}

TEST(KEPFile, FileTimesFromTheTopHalfOfTheRangeStayInTheFuture) {
  // Values from 0x80000000 on lie tens of thousands of years ahead. The file system may
  // clamp them to its own limit, but they must never come out before the value of today.
  vtest::TempDir dir;
  std::string path = dir.File("future.bin");
  KEPFILE* f = KEPFileCreate(16, path.c_str());
  ASSERT_NE(f, nullptr);
  uint32_t now = KEPFileGetTime(f);
  EXPECT_GT(now, 27111902u);  // after 1970
  for (uint32_t value : {0x80000000u, 0xFFFFFFFFu}) {
    KEPFileSetTime(f, value);
    uint32_t back = KEPFileGetTime(f);
    EXPECT_GE(back, now) << std::hex << value;
    EXPECT_LE(back, value) << std::hex << value;
  }
  KEPFileClose(f);
}

TEST(KEPFile, EraseAndRenameResultCodes) {
  vtest::TempDir dir;
  std::string a = dir.File("a"), b = dir.File("b"), c = dir.File("c");
  vtest::WriteFile(a, {1});
  vtest::WriteFile(b, {2});
  EXPECT_EQ(KEPFileRename(b.c_str(), a.c_str()), 2);  // never replaces
  EXPECT_EQ(vtest::ReadFile(b), (Bytes{2}));
  EXPECT_EQ(KEPFileRename(c.c_str(), a.c_str()), 0);
  EXPECT_EQ(vtest::ReadFile(c), (Bytes{1}));
  EXPECT_EQ(KEPFileRename(c.c_str(), a.c_str()), 1);  // a is gone
  EXPECT_EQ(KEPFileRename(dir.File("none/x").c_str(), c.c_str()), 2);
  EXPECT_EQ(KEPFileErase(c.c_str()), 0);
  EXPECT_EQ(KEPFileErase(c.c_str()), 1);
  EXPECT_EQ(KEPFileErase(dir.path().c_str()), 2);
  EXPECT_EQ(KEPFileErase(nullptr), 2);
}

TEST(KEPFile, KepFileSizeMeasuresByName) {
  vtest::TempDir dir;
  std::string path = dir.File("s.bin");
  vtest::WriteFile(path, Bytes(1234, 7));
  EXPECT_EQ(kepfilesize(path.c_str()), 1234u);
  EXPECT_EQ(kepfilesize(dir.File("missing").c_str()), 0u);
}

// ---- randomised comparison against a bit-string model ----

// The model: the file as bytes, a cursor (byte, bit) and the direction. Writes start a
// byte at bit 0 by clearing it (the stream pads a partial byte with zeros); a change of
// direction or a move continues at bit 0 of the cursor's byte.
struct Model {
  Bytes bytes;
  uint64_t pos = 0;
  int bit = 0;
  bool writing = false;

  void Direction(bool w) {
    if (w != writing) bit = 0;
    writing = w;
  }
  void PutBit(uint32_t b) {
    if (bit == 0) {
      if (bytes.size() <= pos) bytes.resize(pos + 1, 0);
      bytes[pos] = 0;
    }
    bytes[pos] |= uint8_t((b & 1) << bit);
    if (++bit == 8) bit = 0, ++pos;
  }
  uint32_t GetBit() {
    uint32_t b = (bytes[pos] >> bit) & 1;
    if (++bit == 8) bit = 0, ++pos;
    return b;
  }
  void Put(uint32_t v, int n) {
    Direction(true);
    for (int i = 0; i < n; ++i) PutBit(v >> i);
  }
  uint64_t BitsLeft() const { return bytes.size() * 8 - (pos * 8 + bit); }
  uint32_t Get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= GetBit() << i;
    return v;
  }
  void ByteAlign() {
    if (bit) bit = 0, ++pos;
  }
};

void RunRandomSession(uint32_t seed, int32_t bs, bool start_with_create) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << " buffer " << bs
                                  << (start_with_create ? " create" : " open"));
  vtest::TempDir dir;
  std::string path = dir.File("rand.bin");
  std::mt19937 rng(seed);
  auto rnd = [&](uint32_t n) { return uint32_t(rng() % n); };
  Model m;
  KEPFILE* f;
  if (start_with_create) {
    f = KEPFileCreate(bs, path.c_str());
    m.writing = true;
  } else {
    Bytes init(rnd(200));
    for (auto& b : init) b = uint8_t(rng());
    vtest::WriteFile(path, init);
    m.bytes = init;
    f = KEPFileOpen(bs, path.c_str(), KEPFILE_READWRITE);
  }
  ASSERT_NE(f, nullptr);
  for (int step = 0; step < 600; ++step) {
    uint32_t op = rnd(15);
    std::string what;
    switch (op) {
      case 0: {
        uint32_t n = rnd(34), v = rng();
        int bits = n == 0 ? 0 : int(((n - 1) & 31) + 1);
        KEPFilePutBits(f, v, n);
        if (bits) m.Put(v, bits);
        what = "PutBits " + std::to_string(n);
        break;
      }
      case 1: {
        uint32_t v = rng();
        KEPFilePut8(f, v), m.Put(v, 8), what = "Put8";
        break;
      }
      case 2: {
        uint32_t v = rng();
        KEPFilePut16(f, v), m.Put(v, 16), what = "Put16";
        break;
      }
      case 3: {
        uint32_t v = rng();
        KEPFilePut32(f, v), m.Put(v, 32), what = "Put32";
        break;
      }
      case 4:
      case 5: {
        Bytes data(rnd(40));
        for (auto& b : data) b = uint8_t(rng());
        data.reserve(data.size() + 1);  // a real pointer even for no bytes
        bool raw = op == 5;
        // Byte-level writes ignore pending write bits; keep them to aligned positions.
        if (raw && m.writing && m.bit) break;
        EXPECT_EQ(raw ? KEPFilePutNB(f, data.data(), uint32_t(data.size()))
                      : KEPFilePut(f, data.data(), uint32_t(data.size())),
                  data.size());
        m.Direction(true);
        for (uint8_t b : data) m.Put(b, 8), m.Direction(true);
        what = raw ? "PutNB" : "Put";
        break;
      }
      case 6: {
        uint64_t target = rnd(uint32_t(m.bytes.size()) + 1);
        uint64_t before = m.pos;
        EXPECT_EQ(KEPFileSetPos(f, target), before);
        if (target != m.pos) m.pos = target, m.bit = 0;
        what = "SetPos " + std::to_string(target);
        break;
      }
      case 7:
        KEPFileByteAlign(f), m.ByteAlign(), what = "ByteAlign";
        break;
      case 8: {
        static const uint32_t aligns[] = {0, 1, 2, 3, 4, 8, 16};
        uint32_t a = aligns[rnd(7)];
        KEPFileAlign(f, a);
        m.ByteAlign();
        if (a > 1 && m.pos % a) {
          uint64_t target = m.pos + a - m.pos % a;
          if (target > m.bytes.size()) {
            m.Direction(true);
            m.pos = m.bytes.size();
            while (m.pos < target) m.Put(0, 8);
          }
          m.pos = target;
        }
        what = "Align " + std::to_string(a);
        break;
      }
      case 9: {
        uint32_t n = rnd(34);
        int bits = n == 0 ? 0 : int(((n - 1) & 31) + 1);
        Model probe = m;
        if (bits) probe.Direction(false);
        if (probe.BitsLeft() < uint64_t(bits)) break;
        m = probe;
        EXPECT_EQ(KEPFileGetBits(f, n), m.Get(bits));
        what = "GetBits " + std::to_string(n);
        break;
      }
      case 10:
      case 11:
      case 12: {
        int bytes = op == 10 ? 1 : op == 11 ? 2 : 4;
        Model probe = m;
        probe.Direction(false);
        if (probe.BitsLeft() < uint64_t(bytes) * 8) break;
        m = probe;
        uint32_t got = op == 10 ? KEPFileGet8(f) : op == 11 ? KEPFileGet16(f) : KEPFileGet32(f);
        EXPECT_EQ(got, m.Get(bytes * 8));
        what = "Get" + std::to_string(bytes * 8);
        break;
      }
      case 13:
      case 14: {
        bool raw = op == 14;
        uint32_t n = rnd(40);
        Model probe = m;
        probe.Direction(false);
        if (raw && probe.bit) break;  // raw reads ignore a partly read byte
        if (probe.BitsLeft() < uint64_t(n) * 8) break;
        m = probe;
        Bytes got(n + 1, 0xCC);
        EXPECT_EQ(raw ? KEPFileGetNB(f, got.data(), n) : KEPFileGet(f, got.data(), n), n);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(got[i], m.Get(8)) << i;
        EXPECT_EQ(got[n], 0xCC);
        what = raw ? "GetNB" : "Get";
        break;
      }
    }
    ASSERT_EQ(KEPFileGetPos(f), m.pos) << "after step " << step << " " << what;
    if (!(m.writing && m.bit)) {
      ASSERT_EQ(KEPFileSize(f), m.bytes.size()) << "after step " << step << " " << what;
      ASSERT_EQ(bool(KEPFileAtEnd(f)), m.pos >= m.bytes.size()) << "after step " << step;
    }
  }
  EXPECT_EQ(f->write_error, 0);
  KEPFileClose(f);
  EXPECT_EQ(vtest::ReadFile(path), m.bytes);
}

TEST(KEPFile, RandomMixedAccessMatchesABitStringModel) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (int32_t bs : {0, 1, 2, 7, 16, 64, 4096}) {
      RunRandomSession(seed * 7919 + uint32_t(bs), bs, seed % 2 == 0);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
