// Service threads: a periodic loop that runs registered tasks in priority order.
#include "playback/service_thread.h"

#include <chrono>
#include <system_error>
#include <vector>

namespace vell {
namespace {

// Tasks examined per pass when looking for one whose lock is free.
constexpr int kTasksPerPass = 16;

// One tick: ask every task for its priority, run the most urgent one whose lock is free,
// and start over until no task has anything to do. Runs with the thread mutex held.
void RunTick(ServiceThread* t) {
  // The tick number advances once per call, not per pass, so every work run in this call gets the
  // same value.
  uint32_t tick = ++t->tick;
  for (;;) {
    ServiceTask* order = nullptr;
    // The run order is rebuilt on each pass, so a task whose work dropped its priority to 0 leaves
    // the order, and the loop ends once every task reports 0.
    for (ServiceTask* k = t->tasks; k; k = k->next) {
      // Checked between tasks so that a caller in ServiceThreadHold, which sets SERVICE_HOLD_WAIT
      // before locking, gets the thread mutex as soon as ThreadMain's guard is released.
      if (t->state.load() != SERVICE_RUNNING) return;  // a caller wants the thread
      // A task without a priority function counts as idle and is never linked into the order.
      uint32_t p = k->priority ? k->priority(k, tick) : 0;
      k->last_priority = p;
      if (!p) continue;
      // Highest first; a task goes before those already in the order with equal priority.
      ServiceTask** link = &order;
      while (*link && (*link)->last_priority > p) link = &(*link)->run_next;
      k->run_next = *link;
      *link = k;
    }
    if (!order) return;
    ServiceTask* chosen = nullptr;
    int examined = 0;
    // Only the first kTasksPerPass entries are tried, so with 20 urgent tasks the last 4 wait for
    // a later pass.
    for (ServiceTask* k = order; k && examined < kTasksPerPass; k = k->run_next, ++examined) {
      // try_lock keeps a caller that holds a task lock through TaskLock from stalling the thread;
      // the next task in the order is tried instead.
      if (k->mutex.try_lock()) {
        chosen = k;
        break;
      }
    }
    if (!chosen) return;  // every urgent task is busy elsewhere; try again next tick
    // The work runs with both the thread mutex and the task lock held; afterwards the priorities
    // are asked again.
    chosen->work(tick, chosen);
    chosen->mutex.unlock();
  }
}

// A stop event that arrives before Start ends the thread at the gate without running any task.
void ThreadMain(ServiceThread* t) {
  {
    std::unique_lock<std::mutex> l(t->event_mutex);
    t->event_cv.wait(l, [t] { return t->started || t->event_set; });
    if (t->event_set) {
      // Clearing the flag makes the event auto-reset.
      t->event_set = false;
      return;
    }
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> l(t->event_mutex);
      // The wait is also the tick timer: it times out after period_ms (200 ms at 5 ticks a second)
      // and is true only when the stop event was set.
      if (t->event_cv.wait_for(l, std::chrono::milliseconds(t->period_ms), [t] { return t->event_set; })) {
        t->event_set = false;
        return;
      }
    }
    // A holder owns this recursive mutex, so the loop blocks here until ServiceThreadRelease.
    std::lock_guard<std::recursive_mutex> g(t->mutex);
    uint32_t state = t->state.load();
    if (state == SERVICE_STOPPING) return;
    // A held or waiting state skips this tick and goes back to waiting.
    if (state != SERVICE_RUNNING || !t->tasks) continue;
    RunTick(t);
  }
}

void SignalEvent(ServiceThread* t) {
  std::lock_guard<std::mutex> l(t->event_mutex);
  t->event_set = true;
  t->event_cv.notify_all();
}

void Start(ServiceThread* t) {
  std::lock_guard<std::mutex> l(t->event_mutex);
  t->started = true;
  t->event_cv.notify_all();
}

// Returns false only for a null or unregistered task; a registered task missing from the list
// still has its links cleared.
bool Unlink(ServiceTask* task) {
  ServiceThread* t = task ? task->thread : nullptr;
  if (!t) return false;
  for (ServiceTask** link = &t->tasks; *link; link = &(*link)->next) {
    if (*link == task) {
      *link = task->next;
      t->task_count--;
      break;
    }
  }
  task->next = nullptr;
  task->run_next = nullptr;
  task->thread = nullptr;
  return true;
}

// Removes the tasks and returns the threads that were left without tasks (stopped and
// freed here).
std::vector<ServiceThread*> RemoveTasks(ServiceTask* a, ServiceTask* b) {
  ServiceThread* ta = a ? a->thread : nullptr;
  ServiceThread* tb = b ? b->thread : nullptr;
  // Two tasks on the same thread count as one thread, so it is held, stopped and freed once.
  if (tb == ta) tb = nullptr;
  if (!ta && tb) std::swap(ta, tb);
  std::vector<ServiceThread*> freed;
  if (!ta) return freed;
  ServiceThreadHold(ta, tb);
  Unlink(a);
  Unlink(b);
  std::vector<ServiceThread*> stopping;
  for (ServiceThread* t : {ta, tb}) {
    if (t && !t->tasks) {
      // The state is stored before the event is signalled, so ThreadMain returns whether it next
      // wakes from the wait or checks the state.
      t->state.store(SERVICE_STOPPING);
      SignalEvent(t);
      stopping.push_back(t);
    }
  }
  // Release the holds without starting a thread that was never started: the event ends it.
  for (ServiceThread* t : {ta, tb}) {
    if (!t) continue;
    bool stop = !t->tasks;
    if (t->hold_count) {
      t->hold_count--;
      if (!stop) t->state.store(SERVICE_RUNNING);
      t->mutex.unlock();
    }
    // A never-started thread that still has tasks is started; one left without tasks is not, since
    // its event ends it at the gate.
    if (!stop && !t->started) Start(t);
  }
  for (ServiceThread* t : stopping) {
    // Joining before delete ensures ThreadMain has returned and no longer reads the record.
    if (t->thread.joinable()) t->thread.join();
    // The returned pointers are already freed; ServiceUnregister only compares them against its
    // slots.
    freed.push_back(t);
    delete t;
  }
  return freed;
}

std::mutex g_registry_mutex;
ServiceThread* g_threads[2] = {nullptr, nullptr};

}  // namespace

ServiceThread* ServiceThreadCreate(uint32_t ticks_per_second) {
  ServiceThread* t = new ServiceThread;
  // 5 ticks a second give 200 ms and 20 give 50 ms; 0 is treated as 1, giving 1000 ms.
  t->period_ms = 1000 / (ticks_per_second ? ticks_per_second : 1);
  try {
    // The thread blocks at the start gate until Start; if creation throws, the record is freed and
    // null returned.
    t->thread = std::thread(ThreadMain, t);
  } catch (const std::system_error&) {
    delete t;
    return nullptr;
  }
  t->thread_id = t->thread.get_id();
  return t;
}

void ServiceThreadAddTask(ServiceThread* thread, ServiceTask* task, TaskPriorityFn priority,
                          TaskWorkFn work, void* owner) {
  task->priority = priority;
  task->work = work;
  task->owner = owner;
  task->last_priority = 0;
  task->run_next = nullptr;
  task->thread = thread;
  // The list is changed without locking, so callers hold the thread or have not yet released it.
  task->next = thread->tasks;
  thread->tasks = task;
  thread->task_count++;
}

void ServiceThreadHold(ServiceThread* a, ServiceThread* b) {
  if (!a) std::swap(a, b);
  if (!a) return;
  if (b == a) b = nullptr;
  // HOLD_WAIT is stored before locking so that RunTick returns between tasks and ThreadMain lets
  // go of the mutex.
  a->state.store(SERVICE_HOLD_WAIT);
  if (b) b->state.store(SERVICE_HOLD_WAIT);
  // std::lock takes both mutexes without deadlock, even when another caller holds the pair in the
  // other order.
  if (b)
    std::lock(a->mutex, b->mutex);
  else
    a->mutex.lock();
  a->state.store(SERVICE_HELD);
  a->hold_count++;
  if (b) {
    b->state.store(SERVICE_HELD);
    b->hold_count++;
  }
}

void ServiceThreadRelease(ServiceThread* a, ServiceThread* b) {
  for (ServiceThread* t : {a, b == a ? nullptr : b}) {
    if (!t) continue;
    // A new thread is never held, so its first release sets RUNNING here and enables its ticks.
    t->state.store(SERVICE_RUNNING);
    if (t->hold_count) {
      t->hold_count--;
      t->mutex.unlock();
    }
    if (!t->started) Start(t);
  }
}

void ServiceThreadRemoveTasks(ServiceTask* a, ServiceTask* b) { RemoveTasks(a, b); }

// A null task counts as taken, so callers need no special case for an absent task.
bool TaskTryLock(ServiceTask* task) { return !task || task->mutex.try_lock(); }
void TaskLock(ServiceTask* task) {
  if (task) task->mutex.lock();
}
void TaskLock2(ServiceTask* a, ServiceTask* b) {
  // The same task twice, or a null task, falls back to a single lock.
  if (a && b && a != b)
    std::lock(a->mutex, b->mutex);
  else
    TaskLock(a ? a : b);
}
void TaskUnlock(ServiceTask* task) {
  if (task) task->mutex.unlock();
}
void TaskYield() { std::this_thread::yield(); }

bool ServiceRegister(ServiceKind kind, ServiceTask* task, TaskPriorityFn priority, TaskWorkFn work,
                     void* owner) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  // kind indexes the two-slot array directly.
  ServiceThread*& slot = g_threads[kind];
  if (!slot) {
    // A new thread needs no hold because it has not started; the release below starts it.
    ServiceThread* t = ServiceThreadCreate(kind == SERVICE_READ ? kReadTicksPerSecond : kSoundTicksPerSecond);
    if (!t) return false;
    slot = t;
    ServiceThreadAddTask(t, task, priority, work, owner);
    ServiceThreadRelease(t);
    return true;
  }
  ServiceThreadHold(slot);
  ServiceThreadAddTask(slot, task, priority, work, owner);
  ServiceThreadRelease(slot);
  return true;
}

void ServiceUnregister(ServiceTask* read_task, ServiceTask* sound_task) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  // The freed threads are cleared under the registry mutex, so the next ServiceRegister creates a
  // new thread.
  for (ServiceThread* t : RemoveTasks(read_task, sound_task)) {
    for (ServiceThread*& slot : g_threads)
      if (slot == t) slot = nullptr;
  }
}

ServiceThread* ServiceThreadGet(ServiceKind kind) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  return g_threads[kind];
}

}  // namespace vell
