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

uint64_t FlushWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  uint64_t unwritten = 0;
  for (auto* w : r.writers) unwritten += w->FlushUntil(deadline);
  return unwritten;
}

void Flush() { FlushWithin(kFlushBound); }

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
    ++queued_;
    wake = std::exchange(sleeping_, false) || crossed;
  }
  if (wake) wake_.notify_one();
}

void AsyncWriter::Flush() {
  std::vector<std::string> batch;
  std::lock_guard sl(sinkMu_);
  drainLocked(batch);
}

uint64_t AsyncWriter::FlushUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  const uint64_t target = queued_;
  if (written_ >= target) return 0;
  flushWanted_ = true;
  sleeping_ = false;
  wake_.notify_one();
  // The writer thread writes; this thread only waits, so a sink that blocks holds the writer
  // thread alone.
  writtenCv_.wait_until(lk, deadline, [&] { return written_ >= target; });
  return written_ >= target ? 0 : target - written_;
}

bool AsyncWriter::WriteNow(std::string_view line, std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lk(mu_);
    bytes_ += line.size();
    queue_.emplace_back(line);
    ++queued_;
  }
  return FlushUntil(deadline) == 0;
}

void AsyncWriter::drainLocked(std::vector<std::string>& batch) {
  uint64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
    bytes_ = 0;
    dropped = std::exchange(unreported_, 0);
  }
  const uint64_t n = batch.size();
  if (!batch.empty()) sink_->WriteBatch(batch);
  if (dropped > 0) sink_->Write(droppedLine_(dropped));
  batch.clear();
  {
    std::lock_guard lk(mu_);
    written_ += n;
    if (written_ >= queued_) flushWanted_ = false;
  }
  writtenCv_.notify_all();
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
      wake_.wait_for(lk, kLinger, [this] { return stop_ || flushWanted_ || bytes_ >= kBatchBytes; });
    }
    std::lock_guard sl(sinkMu_);
    drainLocked(batch);
  }
}

}  // namespace detail
}  // namespace relay::logger
