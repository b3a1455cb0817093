#include "mq/worker_pool.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

TEST(WorkerPool, ConcurrentSubmittersOnATinyPoolRunEveryTaskOnce) {
  // Two threads and room for one waiting task: tasks are handed to idle workers, queued while
  // both are busy, and submitters wait for room, all at once.
  constexpr int kSubmitters = 4, kEach = 2000;
  std::vector<std::atomic<int>> runs(kSubmitters * kEach);
  {
    WorkerPool pool(2, 1);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) pool.Submit([&runs, n = t * kEach + i] { ++runs[n]; });
      });
    }
    for (auto& s : submitters) s.join();
  }
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(WorkerPool, WorkersWaitingForWorkTakeNoCpu) {
  // Workers with nothing to do sleep: over an idle period, and over one where tasks arrive far
  // apart (each one finding the pool idle), the process spends a small part of the time on a
  // core. Workers that looked for work instead of sleeping would spend a core for the period.
  WorkerPool pool(4, 64);
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  while (done.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idleCpu = processCpuSeconds() - cpu0;
  const double idleWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  EXPECT_LT(idleCpu, 0.05 * idleWall) << "idle: " << idleCpu << " s of CPU in " << idleWall << " s";

  wall0 = std::chrono::steady_clock::now();
  cpu0 = processCpuSeconds();
  for (int i = 0; i < 100; ++i) {
    pool.Submit([&] { ++done; });
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const double sparseCpu = processCpuSeconds() - cpu0;
  const double sparseWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  EXPECT_EQ(done.load(), 200);
  EXPECT_LT(sparseCpu, 0.1 * sparseWall) << "sparse tasks: " << sparseCpu << " s of CPU in " << sparseWall << " s";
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

TEST(MessageStream, AnIdleStreamDeliversOnThePushingThreadABusyOneQueuesInOrder) {
  WorkerPool pool(2, 16);
  MessageStream stream(pool, 16, MessageStream::Handoff::InPlaceWhenIdle);
  struct Seen : Delivery {
    void Deliver(const std::string& topic, const std::string& payload) const override {
      if (payload == "hold") {
        holding.set_value();
        release.wait();
      }
      std::lock_guard g(mu);
      order.push_back(payload);
      threads.push_back(std::this_thread::get_id());
      (void)topic;
    }
    mutable std::mutex mu;
    mutable std::vector<std::string> order;
    mutable std::vector<std::thread::id> threads;
    mutable std::promise<void> holding;
    std::shared_future<void> release;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<void> release;
  seen->release = release.get_future().share();

  // Alone, a producer delivers each message itself, before Push returns.
  stream.Push(seen, "t", "1");
  stream.Push(seen, "t", "2");
  ASSERT_EQ(seen->order, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen->threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen->threads[1], std::this_thread::get_id());

  // While one producer delivers in place, what another pushes waits behind it, then goes to a
  // pool thread, in order; the first producer is not made to deliver it.
  std::thread first([&] { stream.Push(seen, "t", "hold"); });
  seen->holding.get_future().wait();
  stream.Push(seen, "t", "3");
  stream.Push(seen, "t", "4");
  release.set_value();
  first.join();
  stream.Drain();
  ASSERT_EQ(seen->order, (std::vector<std::string>{"1", "2", "hold", "3", "4"}));
  EXPECT_NE(seen->threads[3], std::this_thread::get_id());
  EXPECT_NE(seen->threads[3], seen->threads[2]);
}

TEST(OrderedStreams, KeepEachProducersOrderUnderConcurrentProducers) {
  // Producers push at once onto shared ordered streams of a small pool whose queue fills:
  // each stream delivers one message at a time, and every producer's messages to a stream
  // arrive complete and in the order pushed, for Strand and MessageStream alike, also when a
  // MessageStream delivers on a producer's thread whenever it finds the stream idle.
  constexpr int kProducers = 4, kEach = 3000, kStreams = 3;
  WorkerPool pool(3, 2);

  // seen[stream] lists (producer, sequence) in delivery order; only the stream writes it.
  std::vector<std::vector<std::pair<int, int>>> strandSeen(kStreams), messageSeen(kStreams), inPlaceSeen(kStreams);
  std::vector<std::atomic<int>> inside(kStreams);
  std::atomic<bool> overlapped{false};

  class Collect : public Delivery {
   public:
    Collect(std::vector<std::pair<int, int>>& seen, std::atomic<int>& inside, std::atomic<bool>& overlapped)
        : seen_(seen), inside_(inside), overlapped_(overlapped) {}
    void Deliver(const std::string& topic, const std::string& payload) const override {
      if (++inside_ > 1) overlapped_ = true;
      seen_.emplace_back(std::stoi(topic), std::stoi(payload));
      --inside_;
    }

   private:
    std::vector<std::pair<int, int>>& seen_;
    std::atomic<int>& inside_;
    std::atomic<bool>& overlapped_;
  };

  {
    std::vector<std::unique_ptr<Strand>> strands;
    std::vector<std::unique_ptr<MessageStream>> streams, inPlace;
    std::vector<std::shared_ptr<const Delivery>> collectors, inPlaceCollectors;
    std::vector<std::atomic<int>> messageInside(kStreams), inPlaceInside(kStreams);
    for (int s = 0; s < kStreams; ++s) {
      strands.push_back(std::make_unique<Strand>(pool, 16));
      streams.push_back(std::make_unique<MessageStream>(pool, 16));
      inPlace.push_back(std::make_unique<MessageStream>(pool, 16, MessageStream::Handoff::InPlaceWhenIdle));
      collectors.push_back(std::make_shared<Collect>(messageSeen[s], messageInside[s], overlapped));
      inPlaceCollectors.push_back(std::make_shared<Collect>(inPlaceSeen[s], inPlaceInside[s], overlapped));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          const int s = (i * 7 + p) % kStreams;
          strands[s]->Post([&, s, p, i] {
            if (++inside[s] > 1) overlapped = true;
            strandSeen[s].emplace_back(p, i);
            --inside[s];
          });
          streams[s]->Push(collectors[s], std::to_string(p), std::to_string(i));
          inPlace[s]->Push(inPlaceCollectors[s], std::to_string(p), std::to_string(i));
        }
      });
    }
    for (auto& t : producers) t.join();
    for (int s = 0; s < kStreams; ++s) {
      strands[s]->Drain();
      streams[s]->Drain();
      inPlace[s]->Drain();
    }
  }
  EXPECT_FALSE(overlapped.load());

  for (const auto* seen : {&strandSeen, &messageSeen, &inPlaceSeen}) {
    const char* kind = seen == &strandSeen ? "Strand" : seen == &messageSeen ? "MessageStream" : "in place";
    for (int s = 0; s < kStreams; ++s) {
      // What each producer pushed to this stream, in its order.
      std::map<int, std::vector<int>> want, got;
      for (int p = 0; p < kProducers; ++p) {
        for (int i = 0; i < kEach; ++i) {
          if ((i * 7 + p) % kStreams == s) want[p].push_back(i);
        }
      }
      for (const auto& [p, i] : (*seen)[s]) got[p].push_back(i);
      EXPECT_EQ(got, want) << kind << " " << s;
    }
  }
}

}  // namespace
}  // namespace relay::mq
