#include "service/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace relay::service {
namespace {

using iec104::Frame;

Frame frameOf(uint8_t tag, std::size_t size = 6) { return Frame(size, tag); }

// A producer coroutine pushing `frames` in order, recording how many went in and whether each
// was accepted.
struct Producer {
  std::vector<bool> accepted;
  bool done = false;
  void start(asio::io_context& io, SendQueue& q, std::vector<Frame> frames) {
    asio::co_spawn(
        io,
        [this, &q, frames = std::move(frames)]() mutable -> asio::awaitable<void> {
          for (auto& f : frames) accepted.push_back(co_await q.push(std::move(f)));
          done = true;
        },
        asio::detached);
  }
};

// Runs whatever is ready, without waiting.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

std::vector<uint8_t> tags(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.push_back(f.empty() ? 0 : f[0]);
  return out;
}

struct BoundCase {
  std::string name;
  std::size_t maxFrames, maxOctets;
  std::vector<std::size_t> sizes;  // of the frames pushed, tagged 1, 2, ...
  std::size_t queuedBeforeTake;    // frames the producer gets in before it must wait
};

// The producer stops at whichever bound it reaches first, resumes once the writer takes the
// queue, and the writer sees every frame in the order pushed.
TEST(SendQueue, ProducerWaitsAtEitherBoundAndNothingIsLostOrReordered) {
  const std::vector<BoundCase> cases = {
      {"frame bound", 3, 1 << 20, {6, 6, 6, 6, 6, 6, 6}, 3},
      {"octet bound", 100, 500, {250, 250, 250, 250}, 2},
      {"octet bound reached mid-frame", 100, 400, {250, 250, 250}, 2},
      {"a frame larger than the octet bound still goes into an empty queue", 100, 100, {255, 6}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SendQueue q(io.get_executor(), c.maxFrames, c.maxOctets);
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) frames.push_back(frameOf(static_cast<uint8_t>(i + 1), c.sizes[i]));
    Producer p;
    p.start(io, q, frames);
    drain(io);
    EXPECT_EQ(q.size(), c.queuedBeforeTake);
    EXPECT_FALSE(p.done);

    std::vector<Frame> written;
    while (!p.done || q.size() > 0) {
      bool took = false;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { took = co_await q.takeAll(written); }, asio::detached);
      drain(io);
      ASSERT_TRUE(took);  // the producer has refilled the queue meanwhile, within the bounds
      EXPECT_LE(q.size(), c.maxFrames);
    }
    EXPECT_EQ(written, frames);
    EXPECT_EQ(p.accepted, std::vector<bool>(frames.size(), true));
  }
}

// Closing wakes both a producer parked on a full queue and a writer parked on an empty one;
// later pushes are refused and nothing stays queued.
TEST(SendQueue, CloseReleasesWaitersAndRefusesLaterFrames) {
  asio::io_context io;
  SendQueue full(io.get_executor(), 2, 1 << 20);
  Producer p;
  p.start(io, full, {frameOf(1), frameOf(2), frameOf(3), frameOf(4)});
  drain(io);
  ASSERT_FALSE(p.done);

  SendQueue empty(io.get_executor());
  bool writerResult = true, writerDone = false;
  std::vector<Frame> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        writerResult = co_await empty.takeAll(out);
        writerDone = true;
      },
      asio::detached);
  drain(io);
  ASSERT_FALSE(writerDone);

  full.close();
  empty.close();
  drain(io);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.accepted, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(full.size(), 0u);
  EXPECT_TRUE(writerDone);
  EXPECT_FALSE(writerResult);
  EXPECT_TRUE(out.empty());

  Producer late;
  late.start(io, full, {frameOf(5)});
  drain(io);
  EXPECT_EQ(late.accepted, std::vector<bool>{false});
  EXPECT_FALSE(full.tryTake());
}

// Handlers run one at a time, at most `bound` of them; true once nothing more is ready (the
// coroutines are all parked), false when handlers keep coming.
bool settles(asio::io_context& io, int bound = 1000) {
  io.restart();
  for (int i = 0; i < bound; ++i) {
    if (io.poll_one() == 0) return true;
  }
  return false;
}

// Several builders of one session may find the queue full at once (a reply, an S-frame and a
// test frame of the link timers): they all park until the writer takes, instead of waking each
// other in turn for as long as the master does not read; then every frame goes in, each
// builder's in its own order.
TEST(SendQueue, ProducersParkedOnAFullQueueStayParkedUntilTheWriterTakes) {
  asio::io_context io;
  SendQueue q(io.get_executor(), 2, 1 << 20);
  Producer a, b, c;
  a.start(io, q, {frameOf(1), frameOf(2), frameOf(3)});
  b.start(io, q, {frameOf(10), frameOf(11)});
  c.start(io, q, {frameOf(20)});
  ASSERT_TRUE(settles(io));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_FALSE(a.done || b.done || c.done);

  std::vector<Frame> written;
  for (int round = 0; round < 10 && !(a.done && b.done && c.done && q.size() == 0); ++round) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await q.takeAll(written); }, asio::detached);
    ASSERT_TRUE(settles(io));
  }
  EXPECT_TRUE(a.done && b.done && c.done);
  auto order = [&](std::vector<uint8_t> mine) {
    std::vector<uint8_t> seen;
    for (uint8_t t : tags(written)) {
      if (std::find(mine.begin(), mine.end(), t) != mine.end()) seen.push_back(t);
    }
    return seen;
  };
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(order({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(order({10, 11}), (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(order({20}), std::vector<uint8_t>{20});
}

// The writer gets everything pushed while it was away in one take, and a frame pushed while it
// waits on an empty queue wakes it at once.
TEST(SendQueue, WriterTakesEverythingQueuedAndWakesForALoneFrame) {
  asio::io_context io;
  SendQueue q(io.get_executor());
  std::vector<Frame> batch;
  int takes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await q.takeAll(batch)) ++takes;
      },
      asio::detached);
  drain(io);
  EXPECT_EQ(takes, 0);

  Producer p;
  p.start(io, q, {frameOf(1)});
  drain(io);
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(tags(batch), std::vector<uint8_t>{1});

  // Pushed without the writer running in between: one take for all three.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (uint8_t t : {2, 3, 4}) co_await q.push(frameOf(t));
      },
      asio::detached);
  drain(io);
  EXPECT_EQ(takes, 2);
  EXPECT_EQ(tags(batch), (std::vector<uint8_t>{1, 2, 3, 4}));
  q.close();
  drain(io);
}

}  // namespace
}  // namespace relay::service
