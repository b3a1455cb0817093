// The asynchronous half of a logger: a bounded queue of finished lines and one writer thread.
//
// Callers encode their record on their own thread and only append it to the queue; the writer
// thread takes the whole queue at once and hands it to the sink. A caller never waits for a
// sink write. When the queue holds `maxBytes` of lines, further records are dropped and
// counted; once the writer has written what was queued it adds one line (from `droppedLine`)
// that tells how many were lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace relay::logger::detail {

class AsyncWriter {
 public:
  // `droppedLine` turns a count of lost records into a whole line (newline included); it runs
  // on the writer thread.
  AsyncWriter(std::shared_ptr<Sink> sink, std::size_t maxBytes, std::function<std::string(uint64_t)> droppedLine);
  // Writes everything still queued, then ends the writer thread.
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues one whole line; drops and counts it when the queue is full. Never waits on the sink.
  void Push(std::string&& line);
  // Writes every line queued before the call on the calling thread, in order, before returning.
  // Waits as long as the sink does: only for a writer whose thread has ended.
  void Flush();
  // Waits until the writer thread has written every line queued before the call, at most until
  // `deadline` (a stalled sink, a pipe nobody reads, must not hold the caller); the number of
  // those lines not written by then, 0 when all were.
  uint64_t FlushUntil(std::chrono::steady_clock::time_point deadline);
  // Queues `line` even when the queue is full, then FlushUntil(deadline): whether it was written.
  bool WriteNow(std::string_view line, std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  // Takes the queue and writes it; the caller holds sinkMu_.
  void drainLocked(std::vector<std::string>& batch);

  // How long the writer gathers a burst once woken, and how much it gathers at most before
  // writing: a record reaches the sink at most this late unless flushed.
  static constexpr std::chrono::milliseconds kLinger{2};
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  std::shared_ptr<Sink> sink_;
  const std::size_t maxBytes_;
  std::function<std::string(uint64_t)> droppedLine_;

  // Held while lines go to the sink, so that batches reach it whole and in queue order.
  std::mutex sinkMu_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::string> queue_;
  std::size_t bytes_ = 0;
  uint64_t unreported_ = 0;  // dropped since the last report line
  uint64_t queued_ = 0;      // lines queued since the start
  uint64_t written_ = 0;     // of those, lines the sink has taken
  std::condition_variable writtenCv_;
  bool flushWanted_ = false;  // someone waits: no lingering
  bool sleeping_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace relay::logger::detail
