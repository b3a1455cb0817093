#include "mq/worker_pool.h"

#include <algorithm>

namespace relay::mq {

WorkerPool::WorkerPool(size_t threads, size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  bool wake;
  {
    std::unique_lock lk(mu_);
    if (tasks_.size() >= capacity_) {
      ++blockedSubmitters_;
      notFull_.wait(lk, [&] { return tasks_.size() < capacity_; });
      --blockedSubmitters_;
    }
    tasks_.push_back(std::move(task));
    // A worker that is looking for work takes the task without being woken.
    wake = sleepingWorkers_ > 0 && searchingWorkers_ == 0;
  }
  if (wake) notEmpty_.notify_one();
}

void WorkerPool::run() {
  // Before it sleeps, one worker at a time keeps looking for work for a short while: a stream
  // of short tasks then flows without a wake-up (a system call and a context switch) per task,
  // which would cost more than the tasks themselves.
  constexpr int kSearchRounds = 64;
  while (true) {
    std::function<void()> task;
    bool wakeSubmitter;
    {
      std::unique_lock lk(mu_);
      if (tasks_.empty() && !stopping_ && searchingWorkers_ == 0) {
        ++searchingWorkers_;
        for (int i = 0; i < kSearchRounds && tasks_.empty() && !stopping_; ++i) {
          lk.unlock();
          std::this_thread::yield();
          lk.lock();
        }
        --searchingWorkers_;
      }
      if (tasks_.empty() && !stopping_) {
        ++sleepingWorkers_;
        notEmpty_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
        --sleepingWorkers_;
      }
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
      wakeSubmitter = blockedSubmitters_ > 0;
      // More work than this worker: let a sleeping one help if nobody is searching.
      if (!tasks_.empty() && sleepingWorkers_ > 0 && searchingWorkers_ == 0) notEmpty_.notify_one();
    }
    if (wakeSubmitter) notFull_.notify_one();
    try {
      task();
    } catch (...) {
      // A handler's exception must not take the worker (and the process) down with it.
    }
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

MessageStream::MessageStream(WorkerPool& pool, size_t capacity) : pool_(pool), state_(std::make_shared<State>()) {
  state_->capacity = std::max<size_t>(capacity, 1);
}

MessageStream::~MessageStream() = default;

void MessageStream::Push(std::shared_ptr<const Delivery> to, std::string_view topic, std::string_view payload) {
  State& s = *state_;
  bool start = false;
  {
    std::unique_lock lk(s.mu);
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
    try {
      work.to->Deliver(work.topic, work.payload);
    } catch (...) {
      // A handler's exception must not stop the stream.
    }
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
