#include "common/parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zirm {

size_t worker_count() {
  // Asked once: the C library reads the count from a file on every call, a few microseconds that
  // every batch would otherwise pay, while the pool it sizes is made only once anyway.
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return count;
}

namespace {

std::atomic<pid_t> g_process{0};

void note_process() { g_process.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_process() {
  // Without the fork handler (a process out of memory) every call asks the kernel.
  static const bool tracked = [] {
    note_process();
    return ::pthread_atfork(nullptr, nullptr, note_process) == 0;
  }();
  return tracked ? g_process.load(std::memory_order_relaxed) : ::getpid();
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// How long a helper keeps looking for work after its last part before it sleeps. Waking a
// sleeping thread can take a millisecond on a busy or virtualized machine, longer than many
// batches; the batches of one call usually follow each other closely. A helper that was woken
// soon after it went to sleep is serving calls that follow each other closely too, and looks
// longer from then on, until a sleep of its lasts long again.
constexpr int64_t kLingerNs = 300'000;
constexpr int64_t kLingerCloseNs = 3'000'000;
constexpr int64_t kCloseSleepNs = 10'000'000;
// How long a thread waiting for a batch's last parts spins before it sleeps.
constexpr int64_t kFinishSpinNs = 200'000;
constexpr int kLockSpins = 256;

// One batch of parts, kept by the thread that runs it (or waits for it) until every part is done.
struct Job {
  FunctionRef<void(size_t part)> step;
  size_t parts;
  size_t next = 1;  // the next part to hand out; part 0 is the caller's
  std::atomic<size_t> done{0};  // counted under the lock; read without it by a waiter spinning
  bool out_of_memory = false;   // set before the part that saw it is counted
  // A job nobody waits for: release(owner) is called, outside the lock, once its last part is
  // done, to free it.
  void (*release)(void* owner) = nullptr;
  void* owner = nullptr;
};

// Helper threads kept for the life of the process, so that a batch costs no thread starts. The
// thread that runs a batch takes part in it and hands out parts to whoever asks, itself included,
// so a batch finishes even when every helper is busy with another one (or none could be started).
// Jobs are only touched under the mutex, and a job leaves the queue once its last part is handed
// out; the caller returns only once all its parts are done, after which no helper refers to it.
class Pool {
 public:
  Pool() : owner_(this_process()) {}

  // Once, before the first batch.
  void start(size_t helpers) {
    for (size_t i = 0; i < helpers; ++i) {
      try {
        std::thread(&Pool::serve, this).detach();
      } catch (const std::system_error&) {
        break;  // a process at its thread limit: the batches run on fewer threads
      }
    }
  }

  pid_t owner() const { return owner_; }

  // Queues a job whose parts from job.next on helpers may take.
  void submit(Job& job) {
    {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      acquire(lock);
      jobs_.push_back(&job);
      queued_.store(jobs_.size(), std::memory_order_relaxed);
    }
    work_.notify_all();
  }

  // Keeps the helpers awake and looking for work until `until_ns`.
  void wake(int64_t until_ns) {
    {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      acquire(lock);
      if (until_ns <= awake_until_.load(std::memory_order_relaxed)) return;
      awake_until_.store(until_ns, std::memory_order_relaxed);
    }
    work_.notify_all();
  }

  // Takes the parts of a submitted job no helper has taken yet, then waits for the rest.
  void finish(Job& job) {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    acquire(lock);
    for (size_t part; claim(job, &part);) {
      lock.unlock();
      run_part(job, part);
      acquire(lock);
    }
    if (job.done.load(std::memory_order_acquire) == job.parts) return;
    // The parts still running are usually done within moments: they are waited for on the
    // processor first, so that neither side has to go through the kernel to hand over.
    lock.unlock();
    const int64_t until = now_ns() + kFinishSpinNs;
    while (job.done.load(std::memory_order_acquire) != job.parts && now_ns() < until) spin_pause();
    acquire(lock);
    done_.wait(lock, [&] { return job.done.load(std::memory_order_acquire) == job.parts; });
  }

  // A batch whose part 0 is the caller's.
  void run(Job& job) {
    submit(job);
    run_part(job, 0);
    finish(job);
  }

 private:
  // Hands out the job's next part, if any; the job leaves the queue with its last one.
  bool claim(Job& job, size_t* part) {
    if (job.next >= job.parts) return false;
    *part = job.next++;
    if (job.next == job.parts) {
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
      queued_.store(jobs_.size(), std::memory_order_relaxed);
    }
    return true;
  }

  void run_part(Job& job, size_t part) {
    bool out_of_memory = false;
    try {
      job.step(part);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    // The job is not touched once its part is counted: a job someone waits for may then be gone.
    void (*const release)(void*) = job.release;
    void* const owner = job.owner;
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      acquire(lock);
      if (out_of_memory) job.out_of_memory = true;
      last = job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.parts;
      if (last && release == nullptr) done_.notify_all();
    }
    if (last && release != nullptr) release(owner);
  }

  // The lock is held for a few instructions at a time, by up to eight threads that often want it
  // at the same moment: a thread tries for it a while before it sleeps, so that a brief hold
  // costs neither it nor the holder a trip through the kernel.
  static void acquire(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kLockSpins; ++i) {
      if (lock.try_lock()) return;
      spin_pause();
    }
    lock.lock();
  }

  void serve() {
    int64_t linger_until = 0;
    int64_t linger = kLingerNs;
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    acquire(lock);
    while (true) {
      if (jobs_.empty()) {
        // Awake on request, or for a moment after a part: look for work without the lock.
        const int64_t until = std::max(linger_until, awake_until_.load(std::memory_order_relaxed));
        if (now_ns() < until) {
          lock.unlock();
          while (queued_.load(std::memory_order_relaxed) == 0 && now_ns() < until) spin_pause();
          acquire(lock);
          linger_until = 0;
          continue;
        }
        const int64_t asleep = now_ns();
        work_.wait(lock, [&] { return !jobs_.empty() || now_ns() < awake_until_.load(std::memory_order_relaxed); });
        const int64_t woken = now_ns();
        linger = woken - asleep < kCloseSleepNs ? kLingerCloseNs : kLingerNs;
        // Woken is busy too, even when another helper took the work: more is likely to follow.
        linger_until = woken + linger;
        continue;
      }
      Job& job = *jobs_.front();
      size_t part;
      claim(job, &part);  // a queued job always has a part left
      lock.unlock();
      run_part(job, part);
      linger_until = now_ns() + linger;
      acquire(lock);
    }
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  std::atomic<size_t> queued_{0};         // jobs_.size(), for looking without the lock
  std::atomic<int64_t> awake_until_{0};  // steady clock, in nanoseconds
};

// The process's pool. A forked child has none of its parent's threads, so it makes a pool of its
// own (the parent's is left untouched: its mutex may have been held by a thread that is gone).
Pool& pool() {
  static std::atomic<Pool*> current{nullptr};
  Pool* p = current.load(std::memory_order_acquire);
  if (p != nullptr && p->owner() == this_process()) return *p;
  Pool* fresh = new Pool();
  if (!current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread made one first
    return *p;
  }
  fresh->start(worker_count() - 1);
  return *fresh;
}

}  // namespace

void run_parts(size_t parts, FunctionRef<void(size_t part)> step) {
  if (parts == 0) return;
  if (parts == 1) {
    step(0);
    return;
  }
  Job job{step, parts};
  pool().run(job);
  if (job.out_of_memory) throw std::bad_alloc();
}

namespace {

// A job of `copies` parts that helpers may take, each doing the same work.
struct CopiesJob {
  explicit CopiesJob(std::function<void()> w, size_t copies = 1) : work(std::move(w)), job{call, copies} {
    job.next = 0;
  }
  struct Call {
    CopiesJob* self;
    void operator()(size_t) const { self->work(); }
  };
  std::function<void()> work;
  Call call{this};
  Job job;
};

}  // namespace

void run_detached(std::function<void()> work) {
  if (worker_count() < 2) {
    work();
    return;
  }
  // Nobody waits for it: it frees itself once done.
  auto* detached = new CopiesJob(std::move(work));
  detached->job.release = [](void* owner) { delete static_cast<CopiesJob*>(owner); };
  detached->job.owner = detached;
  pool().submit(detached->job);
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

void wake_helpers(std::chrono::microseconds for_how_long) {
  if (worker_count() < 2) return;
  pool().wake(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(for_how_long).count());
}

void run_split(size_t n, size_t from, FunctionRef<void(size_t lo, size_t hi)> step) {
  const size_t parts = std::min(worker_count(), from == 0 ? n : n / from);
  if (parts < 2) {
    step(0, n);
    return;
  }
  run_parts(parts, [&](size_t part) { step(n * part / parts, n * (part + 1) / parts); });
}

// It lives on the heap until it has been waited for.
struct Background::Task : CopiesJob {
  using CopiesJob::CopiesJob;
};

Background::Background() = default;

Background::~Background() {
  for (const std::unique_ptr<Task>& t : tasks_) pool().finish(t->job);
}

void Background::start(std::function<void()> work, size_t copies) {
  if (copies == 0) return;
  tasks_.push_back(std::make_unique<Task>(std::move(work), copies));
  pool().submit(tasks_.back()->job);
}

void Background::wait() {
  bool out_of_memory = false;
  for (const std::unique_ptr<Task>& t : tasks_) {
    pool().finish(t->job);
    out_of_memory |= t->job.out_of_memory;
  }
  tasks_.clear();
  if (out_of_memory) throw std::bad_alloc();
}

}  // namespace zirm
