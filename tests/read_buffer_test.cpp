// The built-in reader: buffered reads without the lock, seeks that keep or empty the ring,
// wrap-around, the simulated read rate, the end of the file, borrowed descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "playback/read_buffer.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + (i >> 9)) & 0xFF);
  return v;
}

// Lock callbacks that count; the lock itself is not needed on one thread.
struct Counts {
  int lock = 0, try_lock = 0, unlock = 0, yield = 0;
  bool refuse_try = false;
};
Counts g_counts;
void CountLock(ReadBuffer*) { ++g_counts.lock; }
int CountTryLock(ReadBuffer*) {
  ++g_counts.try_lock;
  return g_counts.refuse_try ? 0 : 1;
}
void CountUnlock(ReadBuffer*) { ++g_counts.unlock; }
void CountYield(ReadBuffer*) { ++g_counts.yield; }

// A deterministic clock for the read-rate simulation: time moves only when the reader
// sleeps, by a fixed step.
uint32_t g_clock = 0;
uint32_t g_clock_step = 0;
uint32_t FakeNow(ReadBuffer*) { return g_clock; }
void FakeSleep(ReadBuffer*) { g_clock += g_clock_step; }

class ReaderTest : public ::testing::Test {
 protected:
  void Open(size_t file_bytes, uint32_t ring_bytes, uint32_t rate = 0) {
    data_ = Pattern(file_bytes);
    vtest::WriteFile(dir_.File("r.bin"), data_);
    ASSERT_TRUE(ReadBufferOpen(&r_, dir_.File("r.bin").c_str(), false));
    r_.lock = CountLock;
    r_.try_lock = CountTryLock;
    r_.unlock = CountUnlock;
    r_.yield = CountYield;
    r_.now_ms = FakeNow;
    r_.sleep0 = FakeSleep;
    ring_.assign(ring_bytes, 0);
    r_.set_buffer(&r_, ring_bytes ? ring_.data() : nullptr, ring_bytes, file_bytes, rate);
    g_counts = Counts{};
  }
  void TearDown() override {
    if (r_.close) r_.close(&r_);
  }
  void FillAll() {
    while (r_.idle(&r_) > 0) {
    }
  }
  std::vector<uint8_t> Read(int64_t offset, uint32_t size, uint32_t* delivered = nullptr) {
    std::vector<uint8_t> out(size);
    uint32_t n = r_.read_frame(&r_, 0, offset, out.data(), size);
    if (delivered) *delivered = n;
    out.resize(n);
    return out;
  }
  std::vector<uint8_t> Expected(uint64_t offset, uint32_t size) {
    return std::vector<uint8_t>(data_.begin() + offset, data_.begin() + offset + size);
  }

  vtest::TempDir dir_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> ring_;
  ReadBuffer r_{};
};

TEST_F(ReaderTest, BufferedReadsTakeNoLock) {
  Open(100000, 4 * kReadBlock);
  FillAll();
  EXPECT_EQ(r_.filled, 4 * kReadBlock);
  EXPECT_EQ(r_.free, 0u);
  EXPECT_EQ(r_.max_fill, 4 * kReadBlock);
  g_counts = Counts{};
  EXPECT_EQ(Read(0, 1000), Expected(0, 1000));
  EXPECT_EQ(Read(-1, 3000), Expected(1000, 3000));  // -1: the current position
  EXPECT_EQ(Read(4000, 500), Expected(4000, 500));  // equal to stream_pos: no seek
  EXPECT_EQ(g_counts.lock, 0);
  EXPECT_EQ(g_counts.unlock, 0);
  EXPECT_EQ(r_.filled, 4 * kReadBlock - 4500);
  EXPECT_EQ(r_.free, 4500u);
  EXPECT_EQ(r_.total_bytes, 4u * kReadBlock);
}

TEST_F(ReaderTest, ForwardSeekInsideTheRingKeepsIt) {
  Open(100000, 4 * kReadBlock);
  FillAll();
  EXPECT_EQ(Read(0, 100), Expected(0, 100));
  g_counts = Counts{};
  EXPECT_EQ(Read(20000, 4000), Expected(20000, 4000));
  EXPECT_EQ(g_counts.lock, 1);
  EXPECT_EQ(g_counts.unlock, 1);
  EXPECT_EQ(r_.total_bytes, 4u * kReadBlock);  // nothing read from the file again
  EXPECT_EQ(r_.filled, 4 * kReadBlock - 24000);
  EXPECT_EQ(r_.stream_pos, 24000u);
  // Up to file_pos itself is still inside.
  EXPECT_EQ(Read(4 * kReadBlock, 0).size(), 0u);
  EXPECT_EQ(r_.filled, 0u);
  EXPECT_EQ(r_.total_bytes, 4u * kReadBlock);
}

TEST_F(ReaderTest, BackwardOrFarSeeksEmptyTheRing) {
  Open(100000, 4 * kReadBlock);
  FillAll();
  EXPECT_EQ(Read(10000, 100), Expected(10000, 100));
  // Backwards: the ring is emptied and the bytes come from the file.
  EXPECT_EQ(Read(5000, 300), Expected(5000, 300));
  EXPECT_EQ(r_.filled, 0u);
  EXPECT_EQ(r_.free, 4 * kReadBlock);
  EXPECT_EQ(r_.total_bytes, 4u * kReadBlock + 300);
  EXPECT_EQ(r_.file_pos, 5300u);
  // Beyond file_pos after a refill: emptied as well.
  FillAll();
  EXPECT_EQ(r_.file_pos, 5300u + 4 * kReadBlock);
  EXPECT_EQ(Read(80000, 200), Expected(80000, 200));
  EXPECT_EQ(r_.filled, 0u);
  EXPECT_EQ(r_.stream_pos, 80200u);
  // And the reader carries on from there.
  FillAll();
  EXPECT_EQ(Read(-1, 10000), Expected(80200, 10000));
}

// An unbuffered read elsewhere moves the stream: what the ring held before must not be
// delivered as if it followed the new position.
TEST_F(ReaderTest, HeaderReadRepositionsTheStream) {
  Open(100000, 4 * kReadBlock);
  FillAll();
  EXPECT_EQ(Read(0, 100), Expected(0, 100));
  std::vector<uint8_t> head(1000);
  EXPECT_EQ(r_.read_header(&r_, 50000, head.data(), 1000), 1000u);
  EXPECT_EQ(head, Expected(50000, 1000));
  EXPECT_EQ(r_.stream_pos, 51000u);
  EXPECT_EQ(r_.fill_target, 4 * kReadBlock);
  EXPECT_EQ(Read(-1, 2000), Expected(51000, 2000));
  // Read-ahead carries on from there, and earlier bytes come back from the file.
  FillAll();
  EXPECT_EQ(Read(-1, 3 * kReadBlock), Expected(53000, 3 * kReadBlock));
  EXPECT_EQ(Read(100, 500), Expected(100, 500));
}

TEST_F(ReaderTest, ReadsWrapAroundTheRingEnd) {
  Open(100000, 2 * kReadBlock);
  FillAll();
  EXPECT_EQ(Read(0, 12000), Expected(0, 12000));
  EXPECT_EQ(r_.idle(&r_), int32_t(kReadBlock));  // the third block goes to the ring start
  EXPECT_EQ(r_.write_ptr, ring_.data() + kReadBlock);
  g_counts = Counts{};
  // 12000..20000 lies across the ring end (16384).
  EXPECT_EQ(Read(-1, 8000), Expected(12000, 8000));
  EXPECT_EQ(g_counts.lock, 0);
  EXPECT_EQ(r_.read_ptr, ring_.data() + (20000 - 2 * kReadBlock));
  // A read larger than what is buffered takes the rest from the file under the lock.
  EXPECT_EQ(Read(-1, 9000), Expected(20000, 9000));
  EXPECT_EQ(g_counts.lock, 1);
  EXPECT_EQ(r_.filled, 0u);
}

TEST_F(ReaderTest, EndOfFileStopsReadAheadAndDropsTheTarget) {
  Open(3 * kReadBlock + 100, 8 * kReadBlock);
  EXPECT_EQ(r_.fill_target, 3 * kReadBlock + 100);
  FillAll();
  // The last partial block is never read ahead.
  EXPECT_EQ(r_.filled, 3 * kReadBlock);
  EXPECT_EQ(r_.idle(&r_), 0);
  EXPECT_EQ(r_.fill_target, 3 * kReadBlock);
  EXPECT_EQ(ReaderFillPercent(&r_), 100u);
  // The read task stops asking once it ran in the tick.
  ServiceTask task;
  task.owner = &r_;
  task.last_tick = 7;
  EXPECT_EQ(ReadTaskPriority(&task, 7), 0u);
  EXPECT_EQ(ReadTaskPriority(&task, 8), 0x80000000u - 7);
  // read_frame delivers the tail from the file.
  uint32_t n;
  EXPECT_EQ(Read(0, 3 * kReadBlock + 100, &n), data_);
  EXPECT_EQ(n, 3 * kReadBlock + 100);
  EXPECT_EQ(r_.read_error, 0u);
  // Past the end: a short read, which is final.
  EXPECT_EQ(Read(-1, 10, &n).size(), 0u);
  EXPECT_EQ(r_.read_error, 1u);
  EXPECT_EQ(Read(0, 10, &n).size(), 0u);
  EXPECT_EQ(r_.idle(&r_), 0);
  EXPECT_EQ(ReadTaskPriority(&task, 9), 0u);
}

TEST_F(ReaderTest, FillTargetFollowsTheStream) {
  Open(100000, 4 * kReadBlock);
  FillAll();
  // Ring full: less than a block of room below the target, so the target is the fill.
  Read(0, 100);
  EXPECT_EQ(r_.fill_target, r_.filled);
  // Two blocks consumed: the target is the capacity again.
  Read(-1, 2 * kReadBlock);
  EXPECT_EQ(r_.fill_target, 4 * kReadBlock);
  EXPECT_LT(ReaderFillPercent(&r_), 50u);
  ServiceTask task;
  task.owner = &r_;
  uint32_t fill = ReaderFillPercent(&r_);
  EXPECT_EQ(ReadTaskPriority(&task, 1), 0xFFFFFFFFu - fill);
  ReadTaskWork(1, &task);
  EXPECT_EQ(task.last_tick, 1u);
  EXPECT_EQ(r_.filled, 3 * kReadBlock - 100);
}

TEST_F(ReaderTest, IdleIsBusyWhenTheLockIsTaken) {
  Open(100000, 4 * kReadBlock);
  g_counts.refuse_try = true;
  EXPECT_EQ(r_.idle(&r_), -1);
  EXPECT_EQ(g_counts.yield, 1);
  EXPECT_EQ(r_.filled, 0u);
  r_.try_lock = nullptr;
  EXPECT_EQ(r_.idle(&r_), -1);
}

TEST_F(ReaderTest, ReadRateIsSimulatedWithCredit) {
  // 8192 bytes per second: every block owes 1000 ms. The clock moves 300 ms per sleep,
  // so each wait overshoots and the overshoot is credited to the next block.
  Open(10 * kReadBlock, 8 * kReadBlock, 8192);
  g_clock = 5000;
  g_clock_step = 300;
  const uint32_t start = g_clock;
  const int64_t expected_debt[] = {-200, -100, 0, -200, -100, 0};
  for (int b = 1; b <= 6; ++b) {
    ASSERT_EQ(r_.idle(&r_), int32_t(kReadBlock));
    uint32_t elapsed = g_clock - start;
    EXPECT_GE(elapsed, uint32_t(b) * 1000) << b;
    EXPECT_LT(elapsed, uint32_t(b) * 1000 + 300) << b;
    EXPECT_EQ(r_.rate_debt, expected_debt[b - 1]) << b;
  }
  // Reads inside the ring are free; reads from the file pay too (4000 bytes: 488 ms).
  uint32_t before = g_clock;
  Read(0, 1000);
  EXPECT_EQ(g_clock, before);
  Read(6 * kReadBlock + 10, 4000);
  EXPECT_GE(g_clock - before, 488u);
  EXPECT_EQ(r_.read_ms, g_clock - start);
}

TEST_F(ReaderTest, IdleTimeIsCountedApartDuringAConversion) {
  Open(10 * kReadBlock, 8 * kReadBlock, 8192);
  g_clock = 0;
  g_clock_step = 250;
  r_.idle(&r_);
  EXPECT_EQ(r_.idle_ms_foreground, 1000u);
  EXPECT_EQ(r_.idle_ms_background, 0u);
  r_.copying = 1;
  r_.idle(&r_);
  EXPECT_EQ(r_.idle_ms_background, 1000u);
  EXPECT_EQ(r_.idle_ms_foreground, 1000u);
}

TEST_F(ReaderTest, NoRingMeansUnbufferedReads) {
  Open(50000, 0);
  EXPECT_EQ(r_.capacity, 0u);
  EXPECT_EQ(r_.idle(&r_), 0);
  EXPECT_EQ(Read(100, 20000), Expected(100, 20000));
  EXPECT_EQ(Read(0, 50000), data_);
}

TEST(ReadBufferOpen, BorrowedDescriptorStartsAtItsPositionAndStaysOpen) {
  vtest::TempDir dir;
  std::vector<uint8_t> data = Pattern(30000);
  vtest::WriteFile(dir.File("b.bin"), data);
  int fd = open(dir.File("b.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);
  ReadBuffer r;
  ASSERT_TRUE(ReadBufferOpen(&r, &fd, true));
  EXPECT_EQ(r.base_offset, 1234u);
  EXPECT_EQ(r.borrowed_handle, 1u);
  EXPECT_EQ(r.source_size, 30000u - 1234);
  std::vector<uint8_t> head(16);
  EXPECT_EQ(r.read_header(&r, -1, head.data(), 16), 16u);
  EXPECT_EQ(head, std::vector<uint8_t>(data.begin() + 1234, data.begin() + 1250));
  std::vector<uint8_t> ring(2 * kReadBlock);
  r.set_buffer(&r, ring.data(), uint32_t(ring.size()), r.source_size, 0);
  r.try_lock = [](ReadBuffer*) { return 1; };
  EXPECT_EQ(r.idle(&r), int32_t(kReadBlock));
  std::vector<uint8_t> got(5000);
  EXPECT_EQ(r.read_frame(&r, 0, 100, got.data(), 5000), 5000u);
  EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + 1334, data.begin() + 6334));
  r.close(&r);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);

  // A name: opened, and closed by close.
  ASSERT_TRUE(ReadBufferOpen(&r, dir.File("b.bin").c_str(), false));
  EXPECT_EQ(r.borrowed_handle, 0u);
  EXPECT_EQ(r.base_offset, 0u);
  int own = r.handle;
  r.close(&r);
  EXPECT_EQ(fcntl(own, F_GETFD), -1);
}

TEST(ReadBufferOpen, RoundsBufferSizesToBlocks) {
  ReadBuffer r;
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("x"), {1, 2, 3});
  ASSERT_TRUE(ReadBufferOpen(&r, dir.File("x").c_str(), false));
  EXPECT_EQ(r.round_buffer_size(&r, 0), 0u);
  EXPECT_EQ(r.round_buffer_size(&r, 1), 8192u);
  EXPECT_EQ(r.round_buffer_size(&r, 8192), 8192u);
  EXPECT_EQ(r.round_buffer_size(&r, 8193), 16384u);
  EXPECT_EQ(r.round_buffer_size(&r, 0xFFFFFFFFu) % 8192, 0u);
  r.close(&r);
  EXPECT_FALSE(ReadBufferOpen(&r, dir.File("missing").c_str(), false));
  EXPECT_FALSE(ReadBufferOpen(&r, dir.path().c_str(), false));
}

}  // namespace
