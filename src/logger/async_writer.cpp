#include "logger/async_writer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace relay::logger {

namespace {

std::atomic<uint64_t>& droppedTotal() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// Every live writer, so that a process about to end at once can empty all their queues.
struct Registry {
  std::mutex mu;
  std::vector<detail::AsyncWriter*> writers;
};
Registry& registry() {
  static auto* r = new Registry;  // outlives every writer, whatever the order of static destruction
  return *r;
}

}  // namespace

uint64_t DroppedRecords() { return droppedTotal().load(std::memory_order_relaxed); }

void Flush() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  for (auto* w : r.writers) w->Flush();
}

namespace detail {

AsyncWriter::AsyncWriter(std::shared_ptr<Sink> sink, std::size_t maxBytes,
                         std::function<std::string(uint64_t)> droppedLine)
    : sink_(std::move(sink)), maxBytes_(maxBytes), droppedLine_(std::move(droppedLine)) {
  thread_ = std::thread([this] { run(); });
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.writers.push_back(this);
  }
}

AsyncWriter::~AsyncWriter() {
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.writers.erase(std::remove(r.writers.begin(), r.writers.end(), this), r.writers.end());
  }
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  Flush();
}

void AsyncWriter::Push(std::string&& line) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    // One line always fits into an empty queue, however long it is.
    if (!queue_.empty() && bytes_ + line.size() > maxBytes_) {
      ++unreported_;
      droppedTotal().fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool crossed = bytes_ < kBatchBytes && bytes_ + line.size() >= kBatchBytes;
    bytes_ += line.size();
    queue_.push_back(std::move(line));
    wake = std::exchange(sleeping_, false) || crossed;
  }
  if (wake) wake_.notify_one();
}

void AsyncWriter::Flush() {
  std::vector<std::string> batch;
  std::lock_guard sl(sinkMu_);
  drainLocked(batch);
}

void AsyncWriter::WriteNow(std::string_view line) {
  std::vector<std::string> batch;
  std::lock_guard sl(sinkMu_);
  drainLocked(batch);
  sink_->Write(line);
}

void AsyncWriter::drainLocked(std::vector<std::string>& batch) {
  uint64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
    bytes_ = 0;
    dropped = std::exchange(unreported_, 0);
  }
  if (!batch.empty()) sink_->WriteBatch(batch);
  if (dropped > 0) sink_->Write(droppedLine_(dropped));
  batch.clear();
}

void AsyncWriter::run() {
  pthread_setname_np(pthread_self(), "relay-log");
  std::vector<std::string> batch;
  while (true) {
    {
      std::unique_lock lk(mu_);
      while (queue_.empty() && unreported_ == 0 && !stop_) {
        sleeping_ = true;
        wake_.wait(lk);
      }
      sleeping_ = false;
      if (queue_.empty() && unreported_ == 0 && stop_) return;
      // Records come in bursts (an interrogation logs every frame it sends): gathering the rest
      // of the burst for a moment costs the loggers one wake-up instead of one per record, and
      // the sink one write.
      wake_.wait_for(lk, kLinger, [this] { return stop_ || bytes_ >= kBatchBytes; });
    }
    std::lock_guard sl(sinkMu_);
    drainLocked(batch);
  }
}

}  // namespace detail
}  // namespace relay::logger
