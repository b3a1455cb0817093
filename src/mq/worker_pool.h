// The bounded worker pool on which the queue transports run received messages' handlers.
//
// A fixed number of threads take tasks from a queue of bounded length. Submit blocks while the
// queue is full, so a transport that receives faster than its handlers run slows down its own
// reading (the broker or the socket buffers the rest) instead of growing memory or dropping
// messages. Tasks must not Submit to the same pool themselves, or a full queue could wait on
// itself. A worker with nothing to do sleeps until a task is handed to it: an idle pool takes no
// CPU, and a task that finds a worker idle costs one wake-up of that worker and no search.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace relay::mq {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t capacity);
  // Runs what is queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; blocks while `capacity` tasks are waiting. A task that throws is dropped
  // with its exception.
  void Submit(std::function<void()> task);

  // The pool shared by every transport of the process: twice the hardware threads (at least
  // 4) and room for 4096 waiting tasks.
  static WorkerPool& Shared();

 private:
  // One thread of the pool. With nothing to do it sleeps on its own word (a futex) and is listed
  // as idle; Submit hands a task straight to an idle worker and wakes only that one.
  struct Worker {
    std::function<void()> handed;
    std::atomic<uint32_t> state{0};
    std::thread thread;
  };
  void run(Worker& self);
  static void runTask(std::function<void()>& task);

  std::mutex mu_;
  std::condition_variable notFull_;
  // Tasks waiting while every worker is busy; empty whenever a worker is idle.
  std::deque<std::function<void()>> tasks_;
  // Workers asleep (or about to sleep) with nothing handed to them, the last one idled last.
  std::vector<Worker*> idle_;
  size_t capacity_;
  size_t blockedSubmitters_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Runs its tasks one at a time, in the order posted, on a WorkerPool: one ordered stream
// of work (a subscription's or a partition's messages) among many running in parallel.
// At most `capacity` tasks wait; Post blocks beyond that.
class Strand {
 public:
  explicit Strand(WorkerPool& pool, size_t capacity = 1024);
  // Does not wait: tasks already posted still run, in order, after the Strand is gone, so
  // they must own what they use.
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void Post(std::function<void()> task);
  // Blocks until every task posted so far has finished. Never call it from one of its tasks.
  void Drain();
  // Tasks posted and not yet finished.
  size_t Pending() const;

 private:
  struct State;
  static void runAll(const std::shared_ptr<State>& s);

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

// Whoever handles the messages of a MessageStream (a subscription). Called on a pool thread, or
// on the pushing thread when delivered in place.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void Deliver(const std::string& topic, const std::string& payload) const = 0;
};

// An ordered stream of received messages on a WorkerPool, for a transport's receiving thread:
// like a Strand of message handlers, but each message is copied into a slot whose buffers the
// stream keeps and reuses (those of ordinary size, up to 2 KiB), so that a steady stream
// allocates nothing per message, and the
// receiving thread does not pay for memory that pool threads free. Messages pushed to one stream
// are delivered one at a time, in the order pushed; different streams run in parallel.
//
// With Handoff::InPlaceWhenIdle a message that finds the stream idle (nothing waiting, nothing
// being delivered) is delivered on the pushing thread before Push returns, with no copy and no
// wake-up of a pool thread; one that finds it busy waits its turn as above. A receiving thread
// that is the stream's only producer thus delivers everything itself: messages then wait in the
// socket, not in the stream, while a handler runs.
class MessageStream {
 public:
  enum class Handoff { Pool, InPlaceWhenIdle };
  // At most `capacity` messages wait; Push blocks beyond that.
  explicit MessageStream(WorkerPool& pool, size_t capacity = 1024, Handoff handoff = Handoff::Pool);
  // Does not wait: messages already pushed are still delivered after the stream is gone.
  ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // Has `to` deliver `topic` and `payload` after everything pushed before (copied unless
  // delivered in place).
  void Push(std::shared_ptr<const Delivery> to, const std::string& topic, const std::string& payload);
  // Blocks until every message pushed so far has been delivered. Never call it from a delivery.
  void Drain();

 private:
  struct State;
  static void runAll(const std::shared_ptr<State>& s);

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
  Handoff handoff_;
};

}  // namespace relay::mq
