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

}  // namespace relay::mq
