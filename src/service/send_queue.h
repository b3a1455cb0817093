// The queue between a session's frame builders and its writer.
//
// Bounded in frames and in octets: a builder that finds it full suspends until the writer has
// taken what is queued, so a master that stops reading backs its own session up (and nothing
// else) until the deadline ends it, and memory per session stays bounded. The writer takes
// everything queued at once, so frames built while a write is on the wire go out together in
// the next one. Producers and the one consumer all run on the session's executor (a strand).
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "iec104/frames.h"

namespace relay::service {

class SendQueue {
 public:
  // A GI of 20,000 points is about 420 frames and 100 KiB: it fits, so the builder rarely waits
  // on a master that reads; a master that does not read holds at most this much (plus one batch
  // on the wire).
  static constexpr std::size_t kMaxFrames = 512;
  // Frames queued between the writer's turns while a producer builds without waiting.
  static constexpr std::size_t kWriterTurnFrames = 16;
  static constexpr std::size_t kMaxOctets = 128 * 1024;

  explicit SendQueue(const asio::any_io_executor& ex, std::size_t maxFrames = kMaxFrames,
                     std::size_t maxOctets = kMaxOctets)
      : maxFrames_(maxFrames), maxOctets_(maxOctets), changed_(ex, asio::steady_timer::time_point::max()) {}

  // Queues `frame` behind everything queued before it, suspending while the queue is full. An
  // empty queue always takes a frame, however large. False when the queue is closed (before or
  // while waiting): the frame is dropped.
  asio::awaitable<bool> push(iec104::Frame frame) {
    while (!closed_ && full()) co_await wait();
    if (closed_) co_return false;
    octets_ += frame.size();
    frames_.push_back(std::move(frame));
    changed_.cancel();
    // Producer and writer share one strand, and a producer that never has to wait would build a
    // whole long answer before the writer could send its first frame. Stepping aside now and
    // then lets the writer put what is built on the wire while the rest is built.
    if ((frames_.size() - head_) % kWriterTurnFrames == 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return true;
  }

  // Waits until something is queued, then moves every queued frame, in order, to the end of
  // `out` and frees the room for the producer. False when closed (`out` is left untouched).
  asio::awaitable<bool> takeAll(std::vector<iec104::Frame>& out) {
    while (!closed_ && size() == 0) co_await wait();
    if (closed_) co_return false;
    if (out.empty() && head_ == 0) {
      out.swap(frames_);  // the writer's emptied batch becomes the next queue: no allocation
    } else {
      for (std::size_t i = head_; i < frames_.size(); ++i) out.push_back(std::move(frames_[i]));
    }
    frames_.clear();
    head_ = 0;
    octets_ = 0;
    changed_.cancel();
    co_return true;
  }

  // The oldest queued frame, without waiting; nothing when the queue is empty.
  std::optional<iec104::Frame> tryTake() {
    if (head_ == frames_.size()) return std::nullopt;
    iec104::Frame f = std::move(frames_[head_++]);
    if (head_ == frames_.size()) {
      frames_.clear();
      head_ = 0;
    }
    octets_ -= f.size();
    changed_.cancel();
    return f;
  }

  // Ends the queue: a waiting producer or consumer resumes at once with false, later pushes are
  // dropped, and what is still queued is released.
  void close() {
    closed_ = true;
    frames_.clear();
    head_ = 0;
    octets_ = 0;
    changed_.cancel();
  }

  // Gives back the room of an empty queue sized for more than `keep` frames (a large answer
  // leaves it so).
  void shrink(std::size_t keep) {
    if (size() == 0 && frames_.capacity() > keep) {
      std::vector<iec104::Frame>().swap(frames_);
      head_ = 0;
    }
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return frames_.size() - head_; }
  std::size_t octets() const { return octets_; }

 private:
  bool full() const { return size() > 0 && (size() >= maxFrames_ || octets_ >= maxOctets_); }
  // A timer that never expires serves as the wake-up: every change of the queue cancels its
  // waits, and each waiter tests its own condition again. All run on one strand and test their
  // condition right before waiting, so no wake-up is lost. Waiting leaves the expiry alone: setting
  // it would cancel the other waiters, and two producers parked on a full queue would wake each
  // other without end. Not a coroutine of its own: an idle writer parks one frame less.
  asio::awaitable<std::tuple<asio::error_code>> wait() {
    return changed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::size_t maxFrames_;
  std::size_t maxOctets_;
  // Frames before head_ were taken by tryTake. An idle session's queue holds no memory.
  std::vector<iec104::Frame> frames_;
  std::size_t head_ = 0;
  std::size_t octets_ = 0;
  bool closed_ = false;
  // One timer for both sides: producers wait only while the queue is full and the writer only
  // while it is empty.
  asio::steady_timer changed_;
};

}  // namespace relay::service
