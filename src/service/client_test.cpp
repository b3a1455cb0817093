#include "service/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "service/test_support.h"

namespace relay::service {
namespace {

TEST(ClientCounters, WrapUpwardAndStopAtZero) {
  asio::io_context io;
  Client c(io.get_executor());
  EXPECT_EQ(c.rsn, 0);
  EXPECT_EQ(c.ssn, 0);

  c.decrRsn();
  c.decrSsn();
  EXPECT_EQ(c.rsn, 0);
  EXPECT_EQ(c.ssn, 0);

  c.setCounters(32766, 32767);
  c.incrRsn();
  c.incrSsn();
  EXPECT_EQ(c.rsn, 32767);
  EXPECT_EQ(c.ssn, 0);
  c.incrRsn();
  EXPECT_EQ(c.rsn, 0);

  c.setCounters(1, 32767);
  c.decrRsn();
  c.decrSsn();
  EXPECT_EQ(c.rsn, 0);
  EXPECT_EQ(c.ssn, 32766);
}

TEST(ClientCounters, StepsFromManyThreadsAreNotLost) {
  asio::io_context io;
  Client c(io.get_executor());
  constexpr int kThreads = 4;
  constexpr int kSteps = 10000;  // 40000 steps: wraps once past 32767
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        c.incrSsn();
        c.incrRsn();
        c.incrRsn();
        c.decrRsn();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.ssn, (kThreads * kSteps) % 32768);
}

// The queue holds one frame: a second builder waits, without blocking its thread, until the
// writer takes the first; frames come out in the order they were built.
TEST(ClientQueue, BuilderWaitsForTheWriterAndKeepsOrder) {
  testing::LogCapture log;
  asio::io_context io;
  Client c(io.get_executor());
  bool producerDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c.sendUFrame(startDtCon);
        co_await c.sendSFrame();
        co_await c.sendSFrame();
        producerDone = true;
      },
      asio::detached);
  // Nobody reads: the producer parks on the second frame (its wait keeps the io_context busy, so
  // run only what is ready).
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(producerDone);

  std::vector<Frame> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto [ec, f] = co_await c.sendChan.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          got.push_back(std::move(f));
        }
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(producerDone);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], testing::hex("68 04 0B 00 00 00"));
  EXPECT_EQ(got[1], testing::hex("68 04 01 00 02 00"));
  EXPECT_EQ(got[2], testing::hex("68 04 01 00 04 00"));
}

// A writer that stops closes the queue; a builder waiting on it, or called later, returns.
TEST(ClientQueue, ClosedQueueReleasesTheBuilder) {
  testing::LogCapture log;
  asio::io_context io;
  Client c(io.get_executor());
  int finished = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c.sendSFrame();
        co_await c.sendSFrame();  // waits: the queue is full
        ++finished;
        co_await c.sendSFrame();  // queue closed: dropped at once
        ++finished;
      },
      asio::detached);
  while (io.poll() > 0) {
  }
  EXPECT_EQ(finished, 0);
  c.closeSendQueue();
  io.restart();
  io.run();
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace relay::service
