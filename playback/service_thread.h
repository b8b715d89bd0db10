// Periodic service threads that run prioritised tasks: the decoder's background reading
// (5 ticks per second) and its sound refill (20 ticks per second) each run on one
// process-wide thread, shared by every open decoder handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vell {

struct ServiceTask;
struct ServiceThread;

// Priority of a task in this tick; 0 means it has nothing to do. Higher runs first.
using TaskPriorityFn = uint32_t (*)(ServiceTask* task, uint32_t tick);
// The task's work; runs on the service thread with the task's lock held.
using TaskWorkFn = void (*)(uint32_t tick, ServiceTask* task);

// A task, embedded in its owner's record. Its lock is re-entrant: the service thread
// holds it while the work runs, and the work may take it again.
struct ServiceTask {
  ServiceTask* next = nullptr;      // next task of the thread's list
  std::recursive_mutex mutex;       // the task lock
  ServiceTask* run_next = nullptr;  // next task in the current run order
  uint32_t last_priority = 0;
  TaskPriorityFn priority = nullptr;
  TaskWorkFn work = nullptr;
  void* owner = nullptr;            // the record the task works for
  uint32_t last_tick = 0;           // tick of the task's last run (kept by the work)
  ServiceThread* thread = nullptr;  // the thread the task is registered with, or null
};

enum ServiceState : uint32_t {
  SERVICE_CREATED = 0,   // created, not started
  SERVICE_RUNNING = 1,
  SERVICE_HELD = 2,      // a caller holds the thread mutex; no task runs
  SERVICE_STOPPING = 3,
  SERVICE_HOLD_WAIT = 4  // a caller waits to hold it
};

struct ServiceThread {
  std::atomic<uint32_t> state{SERVICE_CREATED};  // ServiceState
  ServiceTask* tasks = nullptr;
  uint32_t period_ms = 0;            // 1000 / ticks per second
  // Wake event (auto-reset; signalled only to stop) and the start gate.
  std::mutex event_mutex;
  std::condition_variable event_cv;
  bool event_set = false;
  bool started = false;
  std::thread thread;
  std::thread::id thread_id;
  std::recursive_mutex mutex;        // serialises task runs against hold and release
  uint32_t hold_count = 0;           // holds taken by ServiceThreadHold, not yet released
  uint32_t tick = 0;
  uint32_t task_count = 0;
};

// Creates a suspended thread ticking `ticks_per_second` times a second; null on failure.
// The first ServiceThreadRelease starts it.
ServiceThread* ServiceThreadCreate(uint32_t ticks_per_second);
// Puts `task` at the head of the thread's list. Call between hold and release (or before
// the first release).
void ServiceThreadAddTask(ServiceThread* thread, ServiceTask* task, TaskPriorityFn priority,
                          TaskWorkFn work, void* owner);
// Holds one or two threads (b may be null): no task runs until the release.
void ServiceThreadHold(ServiceThread* a, ServiceThread* b = nullptr);
// Ends a hold, or starts a thread that was never started.
void ServiceThreadRelease(ServiceThread* a, ServiceThread* b = nullptr);
// Unlinks up to two tasks from the threads they are registered with (either may be null
// or unregistered). The threads are held while their lists change. A thread whose last
// task left is stopped, joined and freed (and, if it was one of the process-wide threads,
// forgotten, so that the next registration creates a new one).
void ServiceThreadRemoveTasks(ServiceTask* a, ServiceTask* b = nullptr);

// Task locks. TaskTryLock returns true when taken or when `task` is null.
bool TaskTryLock(ServiceTask* task);
void TaskLock(ServiceTask* task);
void TaskLock2(ServiceTask* a, ServiceTask* b);  // waits until both are taken
void TaskUnlock(ServiceTask* task);
void TaskYield();

// The two process-wide threads.
enum ServiceKind { SERVICE_READ = 0, SERVICE_SOUND = 1 };
constexpr uint32_t kReadTicksPerSecond = 5;
constexpr uint32_t kSoundTicksPerSecond = 20;

// Registers `task` with the process-wide thread of `kind`, creating (and starting) the
// thread on first need. Returns false when the thread cannot be created.
bool ServiceRegister(ServiceKind kind, ServiceTask* task, TaskPriorityFn priority, TaskWorkFn work,
                     void* owner);
// Unregisters the tasks (either may be null); a thread left without tasks is stopped
// and freed, and the next registration creates a new one.
void ServiceUnregister(ServiceTask* read_task, ServiceTask* sound_task);
// The current process-wide thread of `kind`, or null (for tests and statistics).
ServiceThread* ServiceThreadGet(ServiceKind kind);

}  // namespace vell
