#include "service/compatible_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "service/test_support.h"

namespace relay::service {
namespace {

// Runs `op` to completion on `io` and returns what the builders queued, in order.
std::vector<Frame> drain(asio::io_context& io, testing::CompatibleBench& bench,
                         std::function<asio::awaitable<void>()> op) {
  std::vector<Frame> got;
  bool done = false;
  asio::co_spawn(io, op(), [&](std::exception_ptr) { done = true; });
  while (!done) {
    io.restart();
    io.poll();
    while (auto f = bench.takeQueued()) got.push_back(std::move(*f));
  }
  return got;
}

// Counters wrap from 32767 to 0; frames carry the counters as they stand after the step.
TEST(ClientCounters, WrapUpwardThroughFrames) {
  testing::LogCapture log;
  asio::io_context io;
  testing::CompatibleBench bench(io.get_executor());
  CompatibleLink& c = bench.link;
  EXPECT_EQ(c.counters().rsn, 0);
  EXPECT_EQ(c.counters().ssn, 0);

  c.setCounters(32766, 32767);
  auto frames = drain(io, bench, [&]() -> asio::awaitable<void> {
    co_await c.sendSFrame();
    co_await c.sendSFrame();
    co_await c.sendTotalCallEnd(1);
  });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], testing::hex("68 04 01 00 FE FF"));                                // N(R) 32767
  EXPECT_EQ(frames[1], testing::hex("68 04 01 00 00 00"));                                // N(R) wrapped to 0
  EXPECT_EQ(frames[2], testing::hex("68 0E 00 00 00 00 64 01 0A 00 01 00 00 00 00 14"));  // N(S) 0
  EXPECT_EQ(c.counters().rsn, 0);
  EXPECT_EQ(c.counters().ssn, 0);
}

// The queue is bounded: a builder that finds it full waits, without blocking its thread, until
// the writer takes frames; frames come out in the order they were built, none lost.
TEST(ClientQueue, BuilderWaitsForTheWriterAndKeepsOrder) {
  testing::LogCapture log;
  asio::io_context io;
  testing::CompatibleBench bench(io.get_executor());
  CompatibleLink& c = bench.link;
  const std::size_t sFrames = SendQueue::kMaxFrames + 1;  // with the U-frame, two beyond the bound
  bool producerDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c.sendUFrame(iec104::startDtCon);
        for (std::size_t i = 0; i < sFrames; ++i) co_await c.sendSFrame();
        producerDone = true;
      },
      asio::detached);
  // Nobody reads: the producer parks once the queue is full (its wait keeps the io_context busy,
  // so run only what is ready).
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(producerDone);

  std::vector<Frame> got;
  while (got.size() < sFrames + 1) {
    auto f = bench.takeQueued();
    if (!f) {
      io.restart();
      ASSERT_GT(io.poll(), 0u) << "the producer did not resume after " << got.size() << " frames";
      continue;
    }
    got.push_back(std::move(*f));
  }
  io.restart();
  io.poll();
  EXPECT_TRUE(producerDone);
  EXPECT_FALSE(bench.takeQueued());
  EXPECT_EQ(got[0], testing::hex("68 04 0B 00 00 00"));
  for (std::size_t i = 1; i < got.size(); ++i) {
    const auto nr = static_cast<uint16_t>(i << 1);
    ASSERT_EQ(got[i], (Frame{0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr & 0xFF), static_cast<uint8_t>(nr >> 8)}))
        << i;
  }
}

// A writer that stops closes the queue; a builder waiting on it, or called later, returns.
TEST(ClientQueue, ClosedQueueReleasesTheBuilder) {
  testing::LogCapture log;
  asio::io_context io;
  testing::CompatibleBench bench(io.get_executor());
  CompatibleLink& c = bench.link;
  int finished = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < SendQueue::kMaxFrames; ++i) co_await c.sendSFrame();
        co_await c.sendSFrame();  // waits: the queue is full
        ++finished;
        co_await c.sendSFrame();  // queue closed: dropped at once
        ++finished;
      },
      asio::detached);
  while (io.poll() > 0) {
  }
  EXPECT_EQ(finished, 0);
  bench.session.closeSendQueue();
  io.restart();
  io.run();
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(bench.takeQueued());
}

}  // namespace
}  // namespace relay::service
