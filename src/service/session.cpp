// A session's life: the reading, writing and deadline coroutines, their end, and the stop path.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/bound_points.h"
#include "service/client.h"

namespace relay::service {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Frames whose room the writer keeps between batches (a few hundred octets of lists).
constexpr std::size_t kKeptBatch = 16;

std::string peerAddress(const Stream& s, asio::ip::tcp::endpoint ep) {
  if (ep.port() == 0) {
    asio::error_code ec;
    ep = s.remote_endpoint(ec);
    if (ec) return "未知";
  }
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return Format("[%s]:%d", addr.to_string(), ep.port());
  return Format("%s:%d", addr.to_string(), ep.port());
}
}  // namespace

std::shared_ptr<Client> NewClient(Stream conn, std::shared_ptr<entity::RTUCacheData> rtuCacheData,
                                  std::shared_ptr<models::ProjectCacheData> projectCacheData, std::string projectID,
                                  std::shared_ptr<apiclient::API> api, SessionSettings settings) {
  auto c = std::make_shared<Client>(conn.get_executor());
  c->address = peerAddress(conn, settings.peer);
  // Frames are small and a master's delayed acknowledgement would hold back every frame behind
  // the first one by tens of milliseconds under Nagle's algorithm; the writer gathers what is
  // queued into one write instead.
  asio::error_code ignored;
  conn.set_option(asio::ip::tcp::no_delay(true), ignored);
  c->conn = std::move(conn);
  c->rtuCacheData = std::move(rtuCacheData);
  c->projectCacheData = std::move(projectCacheData);
  c->projectID = std::move(projectID);
  c->api = std::move(api);
  c->settings = std::move(settings);
  if (!c->settings.points) {
    c->settings.points = std::make_shared<BoundPoints>(c->rtuCacheData, c->projectCacheData, c->projectID);
  }
  // Made before Run: the session's coroutines run on other threads as soon as they are spawned.
  if (c->settings.link.standard()) c->linked_ = std::make_unique<Client::Linked>(c->executor(), c->settings.link);
  return c;
}

void Client::Run() {
  auto self = shared_from_this();
  auto done = [self](std::exception_ptr) { self->ioTaskEnded(); };
  // The deadline runs from the accept: a master that never sends a byte is closed like one
  // that fell silent, instead of holding its descriptor for ever.
  // Armed before the coroutines start: until then nothing else touches the timer.
  renewDeadline();
  watchDeadline();
  asio::co_spawn(conn.get_executor(), read(), done);
  asio::co_spawn(conn.get_executor(), write(), done);
  if (linked_) {
    asio::co_spawn(conn.get_executor(), serveRequests(self), asio::detached);
    asio::co_spawn(conn.get_executor(), runLinkTimers(self), asio::detached);
    asio::co_spawn(conn.get_executor(), sendEvents(self), asio::detached);
  }
}

void Client::close() {
  asio::error_code ignored;
  conn.close(ignored);
  logger::Infof("断开服务器连接，程序关闭");
  cancel();
}

void Client::cancel() {
  cancelled_ = true;
  stopIO();
}

void Client::stopIO() {
  closeSendQueue();
  if (linked_) {
    linked_->requests.close();
    linked_->timer.cancel();
    linked_->changed.notify();
    linked_->numberingFree.notify();
  }
  asio::error_code ignored;
  conn.cancel(ignored);
}

void Client::ioTaskEnded() {
  if (++endedTasks_ < 2) return;
  // Both I/O coroutines are gone: release the connection and the deadline watch.
  ended_ = true;
  asio::error_code ignored;
  conn.close(ignored);
  deadline.cancel();
  if (linked_) linked_->eventSignal.notify();
  if (settings.onEnd) settings.onEnd(this);
}

Error Client::ioError(const asio::error_code& ec) const {
  if (deadlinePassed_) return errs::New("i/o timeout");
  if (ec == asio::error::eof) return errs::New("EOF");
  return errs::New(ec.message());
}

asio::awaitable<void> Client::read() {
  logger::Infof("socket读协程启动");
  while (true) {
    if (cancelled_) {
      logger::Infof("socket读协程停止");
      cancel();
      co_return;
    }
    Error err = co_await parseData();
    if (err) {
      if (cancelled_) {  // ended from elsewhere while waiting for data: not a read failure
        logger::Infof("socket读协程停止");
        cancel();
        co_return;
      }
      co_await endAfterQueued(err);
      co_return;
    }
  }
}

asio::awaitable<void> Client::endAfterQueued(const Error& err) {
  logger::Default().WithField("error", err.text()).Errorf("读数据: 地址=%s. 读数据失败", address);
  // Frames already built (the confirmation before a failed query) still go out: an empty frame
  // behind them tells the writer to stop once it has written them.
  co_await sendQueue.push(Frame{});
}

asio::awaitable<void> Client::write() {
  logger::Infof("socket写协程启动");
  // Everything queued while the previous write was on the wire goes out in one gathered write,
  // in order; a lone frame goes out at once.
  std::vector<Frame> batch;
  std::vector<asio::const_buffer> buffers;
  while (true) {
    const bool open = co_await sendQueue.takeAll(batch);
    if (!open || cancelled_) {
      logger::Infof("socket写协程停止");
      cancel();
      co_return;
    }
    // An empty frame is the reader's "write what comes before me, then stop".
    bool last = false;
    for (const Frame& f : batch) {
      if (f.empty()) {
        last = true;
        break;
      }
      buffers.push_back(asio::buffer(f));
    }
    if (!buffers.empty()) {
      asio::error_code wec = asio::error::timed_out;
      if (!deadlinePassed_) {
        auto [e, n] = co_await asio::async_write(conn, buffers, kTuple);
        wec = e;
        if (!wec) {
          for (std::size_t i = 0; i < buffers.size(); ++i) metrics::CountFrame(metrics::Direction::Sent, batch[i]);
        }
      }
      if (wec) {
        if (cancelled_) {
          logger::Infof("socket写协程停止");
        } else {
          logger::Default().WithField("error", ioError(wec).text()).Errorf("写数据: 地址=%s. 写数据失败", address);
        }
        cancel();
        co_return;
      }
    }
    // Written: an idle session holds no frames. Nor the room of a large answer: the lists of a
    // batch of hundreds of frames would stay with the session for its life, so once nothing more
    // is queued they are given back.
    batch.clear();
    buffers.clear();
    if (sendQueue.size() == 0) {
      // Swapped with empty lists: assigning {} would keep the room.
      if (batch.capacity() > kKeptBatch) std::vector<Frame>().swap(batch);
      if (buffers.capacity() > kKeptBatch) std::vector<asio::const_buffer>().swap(buffers);
      sendQueue.shrink(kKeptBatch);
    }
    if (last) {
      logger::Infof("socket写协程停止");
      cancel();
      co_return;
    }
  }
}

void Client::renewDeadline() {
  if (deadlinePassed_) return;
  auto limit = settings.contextTimeout;
  // The link's own timers watch a standard master: the deadline only backs them up, and must
  // not close a session that t3's test frames keep alive.
  if (settings.link.standard()) limit = std::max(limit, settings.link.t1 + settings.link.t3);
  deadline.expires_after(limit);
}

void Client::watchDeadline() {
  // The handler keeps the session alive while it waits; renewing the deadline ends the wait
  // early, and the handler waits again for the new expiry. The watch ends with the session.
  deadline.async_wait([self = shared_from_this()](const asio::error_code&) {
    if (self->ended_) return;
    if (self->deadline.expiry() <= asio::steady_timer::clock_type::now()) {
      // Both directions fail from now on; the pending read or write returns at once.
      self->deadlinePassed_ = true;
      asio::error_code ignored;
      self->conn.cancel(ignored);
      return;
    }
    self->watchDeadline();
  });
}

}  // namespace relay::service
