#include "mq/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace relay::mq {

namespace {

// A worker's word: listed as idle and still awake, asleep on the word, or given a task (or the
// pool's end) and to run.
constexpr uint32_t kAwake = 0;
constexpr uint32_t kSleeping = 1;
constexpr uint32_t kHanded = 2;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`; returns at once when it no longer does (or spuriously).
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps until the worker's word says a task was handed over (no system call if it already was).
void park(std::atomic<uint32_t>& word) {
  uint32_t awake = kAwake;
  if (!word.compare_exchange_strong(awake, kSleeping, std::memory_order_acquire)) return;
  while (word.load(std::memory_order_acquire) == kSleeping) futexWait(word, kSleeping);
}

// Tells a parked worker that its task is there; a system call only if it is asleep.
void unpark(std::atomic<uint32_t>& word) {
  if (word.exchange(kHanded, std::memory_order_acq_rel) == kSleeping) futexWakeOne(word);
}

}  // namespace

WorkerPool::WorkerPool(size_t threads, size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->thread = std::thread([this, &self = *w] { run(self); });
}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    idle.swap(idle_);
  }
  // Busy workers run what is queued and then see `stopping_`; idle ones are handed nothing.
  for (Worker* w : idle) unpark(w->state);
  for (auto& w : workers_) w->thread.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  if (!task) return;  // nothing to run (an idle worker handed nothing stops)
  Worker* to = nullptr;
  bool wakeSubmitter;
  {
    std::unique_lock lk(mu_);
    if (tasks_.size() >= capacity_) {
      ++blockedSubmitters_;
      notFull_.wait(lk, [&] { return tasks_.size() < capacity_; });
      --blockedSubmitters_;
    }
    if (idle_.empty()) {
      tasks_.push_back(std::move(task));
    } else {
      to = idle_.back();
      idle_.pop_back();
      to->handed = std::move(task);
    }
    // Room this submitter left unused (or that is still there) belongs to the next one waiting.
    wakeSubmitter = blockedSubmitters_ > 0 && tasks_.size() < capacity_;
  }
  if (wakeSubmitter) notFull_.notify_one();
  if (to != nullptr) unpark(to->state);
}

void WorkerPool::runTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A handler's exception must not take the worker (and the process) down with it.
  }
  task = nullptr;
}

void WorkerPool::run(Worker& self) {
  std::function<void()> task;
  while (true) {
    bool wakeSubmitter = false;
    {
      std::unique_lock lk(mu_);
      if (tasks_.empty()) {
        if (stopping_) return;
        self.state.store(kAwake, std::memory_order_relaxed);
        idle_.push_back(&self);
        lk.unlock();
        park(self.state);
        task = std::move(self.handed);
        self.handed = nullptr;
        if (!task) return;  // the pool stops
      } else {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        wakeSubmitter = blockedSubmitters_ > 0;
      }
    }
    if (wakeSubmitter) notFull_.notify_one();
    runTask(task);
  }
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool(std::max(4u, 2 * std::thread::hardware_concurrency()), 4096);
  return pool;
}

struct Strand::State {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  size_t capacity;
  bool running = false;  // a runner is queued on or running in the pool
  uint64_t posted = 0;
  uint64_t finished = 0;
};

Strand::Strand(WorkerPool& pool, size_t capacity) : pool_(pool), state_(std::make_shared<State>()) {
  state_->capacity = std::max<size_t>(capacity, 1);
}

Strand::~Strand() = default;

size_t Strand::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->posted - state_->finished;
}

void Strand::Post(std::function<void()> task) {
  bool start = false;
  {
    std::unique_lock lk(state_->mu);
    state_->changed.wait(lk, [&] { return state_->tasks.size() < state_->capacity; });
    state_->tasks.push_back(std::move(task));
    ++state_->posted;
    if (!state_->running) {
      state_->running = true;
      start = true;
    }
  }
  if (start) {
    pool_.Submit([s = state_] { runAll(s); });
  }
}

void Strand::runAll(const std::shared_ptr<State>& s) {
  // One runner drains the strand; it never resubmits itself, so a full pool cannot stall it.
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lk(s->mu);
      if (s->tasks.empty()) {
        s->running = false;
        s->changed.notify_all();
        return;
      }
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    s->changed.notify_all();
    try {
      task();
    } catch (...) {
    }
    {
      std::lock_guard lk(s->mu);
      ++s->finished;
    }
    s->changed.notify_all();
  }
}

void Strand::Drain() {
  std::unique_lock lk(state_->mu);
  uint64_t target = state_->posted;
  state_->changed.wait(lk, [&] { return state_->finished >= target; });
}

namespace {

struct Slot {
  std::shared_ptr<const Delivery> to;
  std::string topic;
  std::string payload;
};

// A handler's exception must not stop the stream.
void deliver(const Delivery& to, const std::string& topic, const std::string& payload) {
  try {
    to.Deliver(topic, payload);
  } catch (...) {
  }
}

}  // namespace

struct MessageStream::State {
  std::mutex mu;
  std::condition_variable changed;  // a slot was freed, or a message delivered
  // A ring of slots, grown up to `capacity` as needed; a slot's strings keep their buffers.
  std::vector<Slot> ring;
  size_t head = 0;
  size_t size = 0;
  size_t capacity;
  bool running = false;  // a runner is queued on or running in the pool
  size_t waiters = 0;    // threads waiting on `changed`
  uint64_t pushed = 0;
  uint64_t delivered = 0;
};

MessageStream::MessageStream(WorkerPool& pool, size_t capacity, Handoff handoff)
    : pool_(pool), state_(std::make_shared<State>()), handoff_(handoff) {
  state_->capacity = std::max<size_t>(capacity, 1);
}

MessageStream::~MessageStream() = default;

void MessageStream::Push(std::shared_ptr<const Delivery> to, const std::string& topic, const std::string& payload) {
  State& s = *state_;
  bool start = false;
  {
    std::unique_lock lk(s.mu);
    if (handoff_ == Handoff::InPlaceWhenIdle && !s.running && s.size == 0) {
      // Marked running, so that a message pushed meanwhile by another thread waits behind this one.
      s.running = true;
      ++s.pushed;
      lk.unlock();
      deliver(*to, topic, payload);
      lk.lock();
      ++s.delivered;
      if (s.size > 0) {
        start = true;  // pushed meanwhile: a pool thread delivers them, in order
      } else {
        s.running = false;
      }
      if (s.waiters > 0) s.changed.notify_all();
      lk.unlock();
      if (start) pool_.Submit([st = state_] { runAll(st); });
      return;
    }
    if (s.size == s.ring.size() && s.ring.size() < s.capacity) {
      // Grow in order: the oldest message first.
      std::vector<Slot> bigger(std::min(s.capacity, std::max<size_t>(16, 2 * s.ring.size())));
      for (size_t i = 0; i < s.size; ++i) bigger[i] = std::move(s.ring[(s.head + i) % s.ring.size()]);
      s.ring = std::move(bigger);
      s.head = 0;
    }
    if (s.size == s.ring.size()) {
      ++s.waiters;
      s.changed.wait(lk, [&] { return s.size < s.ring.size(); });
      --s.waiters;
    }
    Slot& slot = s.ring[(s.head + s.size) % s.ring.size()];
    slot.to = std::move(to);
    slot.topic.assign(topic);
    slot.payload.assign(payload);
    ++s.size;
    ++s.pushed;
    if (!s.running) {
      s.running = true;
      start = true;
    }
  }
  if (start) pool_.Submit([st = state_] { runAll(st); });
}

void MessageStream::runAll(const std::shared_ptr<State>& st) {
  State& s = *st;
  // The message being delivered; swapping it with its slot hands the slot this thread's
  // buffers, so buffers go round instead of being allocated and freed.
  thread_local Slot work;
  std::unique_lock lk(s.mu);
  while (s.size > 0) {
    Slot& slot = s.ring[s.head];
    work.to = std::move(slot.to);
    work.topic.swap(slot.topic);
    work.payload.swap(slot.payload);
    s.head = (s.head + 1) % s.ring.size();
    --s.size;
    const bool wake = s.waiters > 0;
    lk.unlock();
    if (wake) s.changed.notify_all();
    deliver(*work.to, work.topic, work.payload);
    work.to.reset();
    // Buffers go back into the ring only up to the size of ordinary messages, so that a burst of
    // large ones does not stay allocated in every slot it passed through.
    constexpr size_t kKeptBuffer = 2048;
    if (work.topic.capacity() > kKeptBuffer) std::string().swap(work.topic);
    if (work.payload.capacity() > kKeptBuffer) std::string().swap(work.payload);
    lk.lock();
    ++s.delivered;
    if (s.waiters > 0) s.changed.notify_all();
  }
  // One runner drains the stream; it never resubmits itself, so a full pool cannot stall it.
  s.running = false;
}

void MessageStream::Drain() {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const uint64_t target = s.pushed;
  ++s.waiters;
  s.changed.wait(lk, [&] { return s.delivered >= target; });
  --s.waiters;
}

}  // namespace relay::mq
