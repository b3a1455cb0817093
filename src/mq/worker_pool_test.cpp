#include "mq/worker_pool.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::mq {
namespace {

TEST(WorkerPool, RunsEveryTaskOnAtMostItsThreads) {
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  {
    WorkerPool pool(3, 4);  // a short queue: Submit must wait rather than drop
    for (int i = 0; i < 500; ++i) {
      pool.Submit([&] {
        int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
        ++done;
      });
    }
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 500);
  EXPECT_LE(maxRunning.load(), 3);
  EXPECT_GE(maxRunning.load(), 1);
}

TEST(WorkerPool, ThrowingTaskDoesNotStopTheWorker) {
  WorkerPool pool(1, 8);
  std::promise<void> ran;
  pool.Submit([] { throw std::runtime_error("handler failed"); });
  pool.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Strand, KeepsOrderAndRunsOneAtATime) {
  WorkerPool pool(4, 16);
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  {
    Strand strand(pool, 8);
    for (int i = 0; i < 1000; ++i) {
      strand.Post([&, i] {
        if (++inside > 1) overlapped = true;
        seen.push_back(i);  // unsynchronised on purpose: the strand serialises it
        --inside;
      });
    }
    strand.Drain();
    ASSERT_EQ(seen.size(), 1000u);
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped.load());
}

TEST(Strand, StrandsRunInParallelOnOnePool) {
  // Two strands on a two-thread pool: each task waits for the other strand's task, which only
  // completes if both run at the same time.
  WorkerPool pool(2, 16);
  Strand a(pool), b(pool);
  std::promise<void> aIn, bIn;
  auto aFut = aIn.get_future().share();
  auto bFut = bIn.get_future().share();
  std::atomic<bool> aSaw{false}, bSaw{false};
  a.Post([&] {
    aIn.set_value();
    aSaw = bFut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  b.Post([&] {
    bIn.set_value();
    bSaw = aFut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  a.Drain();
  b.Drain();
  EXPECT_TRUE(aSaw.load());
  EXPECT_TRUE(bSaw.load());
}

// Records what it is given; deliveries of one stream never overlap.
class Recorder : public Delivery {
 public:
  explicit Recorder(std::string tag, std::vector<std::string>& seen, std::atomic<int>& inside)
      : tag_(std::move(tag)), seen_(seen), inside_(inside) {}
  void Deliver(const std::string& topic, const std::string& payload) const override {
    if (++inside_ > 1) overlapped = true;
    if (payload == "throw") {
      --inside_;
      throw std::runtime_error("handler failed");
    }
    seen_.push_back(tag_ + ":" + topic + "=" + payload);  // unsynchronised: the stream serialises it
    --inside_;
  }
  static inline std::atomic<bool> overlapped{false};

 private:
  std::string tag_;
  std::vector<std::string>& seen_;
  std::atomic<int>& inside_;
};

TEST(MessageStream, DeliversCopiesInOrderThroughGrowthAndReuse) {
  // A small capacity on a busy pool: the ring grows, fills, wraps and reuses its slots while
  // the pusher's own buffers change under it.
  WorkerPool pool(4, 16);
  std::vector<std::string> seen, want;
  std::atomic<int> inside{0};
  auto a = std::make_shared<Recorder>("a", seen, inside);
  auto b = std::make_shared<Recorder>("b", seen, inside);
  {
    MessageStream stream(pool, 40);
    std::string topic, payload;
    for (int i = 0; i < 3000; ++i) {
      topic = "data/p1/t/r" + std::to_string(i % 7);
      // Payloads of changing length, some longer than any before them.
      payload.assign(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
      if (i % 250 == 7) payload.append(5000, 'L');  // larger than the buffers a stream keeps
      payload += std::to_string(i);
      if (i % 500 == 250) {
        stream.Push(a, topic, "throw");  // a failing handler does not stop the stream
      }
      const auto& to = i % 3 == 0 ? b : a;
      stream.Push(to, topic, payload);
      want.push_back((i % 3 == 0 ? "b:" : "a:") + topic + "=" + payload);
      topic.assign("overwritten");
      payload.assign("overwritten");
    }
    stream.Drain();
    ASSERT_EQ(seen.size(), want.size());
  }
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(Recorder::overlapped.load());
}

}  // namespace
}  // namespace relay::mq
