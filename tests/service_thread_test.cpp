// Service threads: priority order, busy task locks, re-entrant task locks, and the
// process-wide threads coming and going with their tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "playback/service_thread.h"

namespace {

using namespace vell;

// Shared log of task runs. Tasks have a fixed priority and run once, after `go`.
struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> runs;
  bool go = false;
  bool reentrant_ok = false;
};
Log* g_log = nullptr;

struct TestTask {
  ServiceTask task;
  std::string name;
  uint32_t priority = 0;
  bool done = false;
};

uint32_t OncePriority(ServiceTask* t, uint32_t) {
  TestTask* tt = static_cast<TestTask*>(t->owner);
  std::lock_guard<std::mutex> g(g_log->m);
  return g_log->go && !tt->done ? tt->priority : 0;
}

void OnceWork(uint32_t, ServiceTask* t) {
  TestTask* tt = static_cast<TestTask*>(t->owner);
  // The thread holds the task lock while the work runs; taking it again must succeed.
  bool again = TaskTryLock(t);
  if (again) TaskUnlock(t);
  std::lock_guard<std::mutex> g(g_log->m);
  g_log->reentrant_ok = again;
  tt->done = true;
  g_log->runs.push_back(tt->name);
  g_log->cv.notify_all();
}

// Waits (without a time limit that matters for the result) until `n` runs were logged.
bool WaitForRuns(size_t n) {
  std::unique_lock<std::mutex> l(g_log->m);
  return g_log->cv.wait_for(l, std::chrono::seconds(20), [n] { return g_log->runs.size() >= n; });
}

class ServiceThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }
  // Starts a thread with the tasks (added in the order given) and lets them run.
  ServiceThread* Run(std::vector<TestTask*> tasks) {
    ServiceThread* t = ServiceThreadCreate(50);
    EXPECT_NE(t, nullptr);
    for (TestTask* tt : tasks) ServiceThreadAddTask(t, &tt->task, OncePriority, OnceWork, tt);
    {
      std::lock_guard<std::mutex> g(log_.m);
      log_.go = true;
    }
    ServiceThreadRelease(t);  // the thread starts with every task ready
    return t;
  }
  Log log_;
};

TEST_F(ServiceThreadTest, HighestPriorityRunsFirst) {
  TestTask a, b, c;
  a.name = "a", a.priority = 10;
  b.name = "b", b.priority = 0xF0000000u;  // unsigned order
  c.name = "c", c.priority = 20;
  ServiceThread* t = Run({&a, &b, &c});
  ASSERT_TRUE(WaitForRuns(3));
  EXPECT_EQ(log_.runs, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(log_.reentrant_ok);
  ServiceThreadRemoveTasks(&a.task, &b.task);
  ServiceThreadRemoveTasks(&c.task);  // the last task: the thread stops and is freed
  (void)t;
}

TEST_F(ServiceThreadTest, EqualPrioritiesRunInTheOrderTheyWereAdded) {
  // Tasks are listed newest first; each goes before equal ones already in the run order,
  // so the first added runs first.
  TestTask a, b, c;
  a.name = "a", b.name = "b", c.name = "c";
  a.priority = b.priority = c.priority = 5;
  Run({&a, &b, &c});
  ASSERT_TRUE(WaitForRuns(3));
  EXPECT_EQ(log_.runs, (std::vector<std::string>{"a", "b", "c"}));
  ServiceThreadRemoveTasks(&a.task, &b.task);
  ServiceThreadRemoveTasks(&c.task);
}

TEST_F(ServiceThreadTest, ABusyTaskIsPassedOver) {
  TestTask busy, other;
  busy.name = "busy", busy.priority = 100;
  other.name = "other", other.priority = 1;
  TaskLock(&busy.task);  // this thread holds the task's lock
  Run({&busy, &other});
  ASSERT_TRUE(WaitForRuns(1));
  {
    std::lock_guard<std::mutex> g(log_.m);
    EXPECT_EQ(log_.runs, (std::vector<std::string>{"other"}));
  }
  TaskUnlock(&busy.task);
  ASSERT_TRUE(WaitForRuns(2));
  EXPECT_EQ(log_.runs.back(), "busy");
  ServiceThreadRemoveTasks(&busy.task, &other.task);
}

TEST(ServiceTaskLocks, TryLockAndBothLocks) {
  ServiceTask a, b;
  EXPECT_TRUE(TaskTryLock(nullptr));  // no task: nothing to wait for
  TaskLock2(&a, &b);
  EXPECT_TRUE(TaskTryLock(&a));  // re-entrant for the holder
  TaskUnlock(&a);
  bool other_thread_got_it = true;
  std::thread([&] { other_thread_got_it = TaskTryLock(&b); }).join();
  EXPECT_FALSE(other_thread_got_it);
  TaskUnlock(&a);
  TaskUnlock(&b);
  std::thread([&] {
    other_thread_got_it = TaskTryLock(&b);
    if (other_thread_got_it) TaskUnlock(&b);
  }).join();
  EXPECT_TRUE(other_thread_got_it);
}

uint32_t NeverPriority(ServiceTask*, uint32_t) { return 0; }
void NoWork(uint32_t, ServiceTask*) {}

TEST(ServiceRegistry, ThreadsLiveWhileTheyHaveTasks) {
  ASSERT_EQ(ServiceThreadGet(SERVICE_READ), nullptr);
  ServiceTask one, two, sound;
  ASSERT_TRUE(ServiceRegister(SERVICE_READ, &one, NeverPriority, NoWork, nullptr));
  ServiceThread* reading = ServiceThreadGet(SERVICE_READ);
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(reading->period_ms, 200u);
  ASSERT_TRUE(ServiceRegister(SERVICE_READ, &two, NeverPriority, NoWork, nullptr));
  EXPECT_EQ(ServiceThreadGet(SERVICE_READ), reading);
  EXPECT_EQ(reading->task_count, 2u);
  ASSERT_TRUE(ServiceRegister(SERVICE_SOUND, &sound, NeverPriority, NoWork, nullptr));
  EXPECT_EQ(ServiceThreadGet(SERVICE_SOUND)->period_ms, 50u);
  ServiceUnregister(&one, nullptr);
  EXPECT_EQ(ServiceThreadGet(SERVICE_READ), reading);
  EXPECT_EQ(reading->task_count, 1u);
  ServiceUnregister(&two, &sound);  // both threads lose their last task
  EXPECT_EQ(ServiceThreadGet(SERVICE_READ), nullptr);
  EXPECT_EQ(ServiceThreadGet(SERVICE_SOUND), nullptr);
  EXPECT_EQ(two.thread, nullptr);
  // A new registration makes a new thread.
  ASSERT_TRUE(ServiceRegister(SERVICE_READ, &one, NeverPriority, NoWork, nullptr));
  EXPECT_NE(ServiceThreadGet(SERVICE_READ), nullptr);
  ServiceUnregister(&one, nullptr);
  EXPECT_EQ(ServiceThreadGet(SERVICE_READ), nullptr);
  ServiceUnregister(&one, nullptr);  // not registered: nothing happens
}

TEST(ServiceRegistry, ANeverStartedThreadCanBeRemoved) {
  ServiceThread* t = ServiceThreadCreate(5);
  ASSERT_NE(t, nullptr);
  ServiceTask task;
  ServiceThreadAddTask(t, &task, NeverPriority, NoWork, nullptr);
  ServiceThreadRemoveTasks(&task);  // stops and frees the suspended thread
  EXPECT_EQ(task.thread, nullptr);
}

}  // namespace
