#include "service/client.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include "base/format.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/cause_message.h"
#include "service/allow_list.h"
#include "service/bound_points.h"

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
  return EndpointText(ep);
}

// Whether an I-frame whose ASDU the decoder refused is answered (and the session kept): a
// double command or a type this station does not know; false when the session must end.
bool answerable(std::span<const uint8_t> body) {
  if (body.size() < 4 + iec104::kAsduHeaderOctets) return false;
  if ((body[0] & 0x01) != 0) return false;  // not an I-frame
  // A double command the decoder refuses lacks its object or has too few octets for it: that
  // is the command's own refusal. Any other known type that does not decode is malformed.
  const uint8_t type = body[4];
  return type == +iec104::TypeId::C_DC_NA_1 || !iec104::Decodable(type);
}

// A malformed frame ends its session; a peer that connects again and again to send one would
// write a record per connection. Across all sessions the first few of a burst (frames less than a
// second apart) are logged, the rest counted and reported when the next burst opens, or every
// 10 s while one lasts.
class MalformedFrames {
 public:
  // Logs `err` unless it is one of the rest of a burst.
  void log(const Error& err, bool asError) {
    uint64_t unlogged = 0;
    bool logged = false;
    {
      std::lock_guard lk(mu_);
      logged = bursts_.record(unlogged);
    }
    if (unlogged > 0) logger::Warnf("报文异常过多, 未逐条记录: 数量=%d", unlogged);
    if (!logged) return;
    if (asError) {
      logger::Errorf("解析APDU异常: %v", err);
    } else {
      logger::Warnf("解析APDU异常: %v", err);
    }
  }

 private:
  std::mutex mu_;
  BurstCounter bursts_{10};
};

MalformedFrames& malformedFrames() {
  static MalformedFrames m;
  return m;
}
}  // namespace

Client::Client(const asio::any_io_executor& ex)
    : sendChan(ex), conn(ex), deadline_(ex, asio::steady_timer::time_point::max()) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(Stream conn, std::shared_ptr<entity::RTUCacheData> rtuCacheData,
                                  std::shared_ptr<models::ProjectCacheData> projectCacheData, std::string projectID,
                                  std::shared_ptr<apiclient::API> api, SessionSettings settings) {
  auto c = std::make_shared<Client>(conn.get_executor());
  c->address = peerAddress(conn, settings.peer);
  asio::ip::address peerIp = settings.peer.address();
  if (settings.peer.port() == 0) {
    asio::error_code ec;
    peerIp = conn.remote_endpoint(ec).address();
  }
  const std::string commonName = PeerCommonName(conn);
  // Frames are small and a master's delayed acknowledgement would hold back every frame behind
  // the first one by tens of milliseconds under Nagle's algorithm; the writer gathers what is
  // queued into one write instead.
  asio::error_code ignored;
  conn.set_option(asio::ip::tcp::no_delay(true), ignored);
  c->conn = std::move(conn);
  if (!settings.points) settings.points = std::make_shared<BoundPoints>(rtuCacheData, projectCacheData, projectID);
  if (!settings.queryFailures) settings.queryFailures = std::make_shared<QueryFailures>();
  c->settings_ = std::move(settings);
  StationParts parts;
  parts.tables = std::move(rtuCacheData);
  parts.points = c->settings_.points;
  parts.api = std::move(api);
  parts.projectID = std::move(projectID);
  parts.platformPool = c->settings_.platformPool;
  parts.queryFailures = c->settings_.queryFailures;
  parts.command.timeout = c->settings_.commandTimeout;
  parts.command.selections = c->settings_.selections;
  parts.command.standard = c->settings_.link.standard();
  parts.command.maxDelay = c->settings_.commandMaxDelay;
  parts.command.identity = CommandIdentity(peerIp, commonName);
  parts.command.mayCommand = !c->settings_.commandAllow || MayCommand(*c->settings_.commandAllow, peerIp, commonName);
  c->station_.emplace(std::move(parts));
  // Made before Run: the session's coroutines run on other threads as soon as they are spawned.
  c->link_ = MakeLink(c->settings_.link, *c, *c->station_, c->settings_.group);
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
  link_->run(self);
}

void Client::close() {
  asio::error_code ignored;
  conn.close(ignored);
  logger::Infof("断开服务器连接，程序关闭");
  cancel();
}

void Client::cancel() {
  cancelled_ = true;
  closeSendQueue();
  if (link_) link_->stop();
  asio::error_code ignored;
  conn.cancel(ignored);
}

void Client::offerEvents(std::shared_ptr<const std::vector<Event>> events) { link_->offer(std::move(events)); }

void Client::capture(bool fromMaster, std::span<const uint8_t> frame) {
  FrameCapture* c = settings_.capture.get();
  if (!c || !c->on()) return;
  if (!captureFlow_) {
    asio::error_code ec;
    auto local = conn.lowest_layer().local_endpoint(ec);
    auto peer = settings_.peer.port() != 0 ? settings_.peer : conn.remote_endpoint(ec);
    captureFlow_ = std::make_unique<CaptureFlow>(local, peer);
  }
  c->Record(*captureFlow_, fromMaster, frame);
}

SessionStatus Client::status() const {
  SessionStatus s;
  s.address = address;
  s.profile = settings_.link.profile;
  if (link_) {
    s.link = link_->status();
    s.redundancyGroup = link_->redundancyGroup();
  }
  s.framesIn = framesIn_;
  s.framesOut = framesOut_;
  s.connectedSince = connectedSince_;
  return s;
}

bool Client::quietUFrame() {
  uint64_t unlogged = 0;
  const bool logged = uFrames_.record(unlogged);
  if (unlogged > 0) logger::Warnf("U帧过多, 未逐帧记录: 地址=%s, 数量=%d", address, unlogged);
  return !logged;
}

void Client::reportQuietUFrames() {
  if (const uint64_t unlogged = uFrames_.takeUnlogged(); unlogged > 0) {
    logger::Warnf("U帧过多, 未逐帧记录: 地址=%s, 数量=%d", address, unlogged);
  }
}

void Client::ioTaskEnded() {
  if (++endedTasks_ < 2) return;
  reportQuietUFrames();
  // Both I/O coroutines are gone: release the connection and the deadline watch.
  ended_ = true;
  asio::error_code ignored;
  conn.close(ignored);
  deadline_.cancel();
  if (link_) link_->stop();
  if (station_) station_->sessionEnded();
  if (settings_.onEnd) settings_.onEnd(this);
}

Error Client::ioError(const asio::error_code& ec) const {
  if (deadlinePassed_) return errs::New("i/o timeout");
  if (ec == asio::error::eof) return errs::New("EOF");
  return errs::New(ec.message());
}

Error Client::readFailed(const char* step, const asio::error_code& ec) const {
  Error err = ioError(ec);
  if (!cancelled_) logger::Errorf("%s read socket读操作异常: %v", step, err);
  return err;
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

asio::awaitable<Error> Client::parseData() {
  // An idle session waits here for the next header: only what the wait needs lives in this
  // frame, the rest of the frame's handling in parseFrame's, which exists while a frame is read.
  uint8_t head[2] = {0, 0};
  if (deadlinePassed_) co_return readFailed("读取启动符和长度", asio::error::timed_out);
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(head, 2), kTuple);
  if (ec) co_return readFailed("读取启动符和长度", ec);
  co_return co_await parseFrame(head[0], head[1]);
}

asio::awaitable<Error> Client::parseFrame(uint8_t start, uint8_t length) {
  // Past a wrong start octet or an oversized length nothing marks where the next frame begins:
  // the stream cannot be trusted any more.
  if (start != iec104::kStartOctet || length > iec104::kMaxApduBody) {
    Error err = errs::New(Format("报文启动符或长度非法: [% X]", std::vector<uint8_t>{start, length}));
    malformedFrames().log(err, true);
    co_return err;
  }
  renewDeadline();

  const std::size_t want = length;
  Frame frame{start, length};
  frame.resize(2 + want);
  std::size_t got = 0;
  if (want > 0) {
    if (deadlinePassed_) co_return readFailed("读取正文", asio::error::timed_out);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(frame.data() + 2, want), kTuple);
    if (ec) co_return readFailed("读取正文", ec);
    got = n;
  }
  for (int round = 2; got < want; ++round) {
    if (deadlinePassed_) co_return readFailed("循环读取正文", asio::error::timed_out);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(frame.data() + 2 + got, want - got), kTuple);
    if (ec) co_return readFailed("循环读取正文", ec);
    got += n;
    logger::Debugf("循环读取数据，当前为第%d次读取，期望长度:%d,本次长度:%d,当前总长度:%d", round, want, n, got);
  }

  ++framesIn_;
  capture(true, frame);
  const auto [rsnNow, ssnNow] = link_->numbers();
  const auto body = std::span<const uint8_t>(frame).subspan(2);
  const bool routine = link_->routine(body);
  // A U-frame is four octets of control field whose first ends in binary 11.
  quietFrame_ = want == 4 && (frame[2] & 0x03) == 0x03 && quietUFrame();
  if (routine) {
    logger::Debugf("收到原始数据: [% X],rsn:%d,ssn:%d,长度:%d", frame, rsnNow, ssnNow, want + 2);
  } else if (!quietFrame_) {
    logger::Warnf("收到原始数据: [% X],rsn:%d,ssn:%d,长度:%d", frame, rsnNow, ssnNow, want + 2);
  }

  APDU apdu;
  if (Error err = apdu.parseAPDU(body)) {
    if (answerable(body)) {
      metrics::CountFrame(metrics::Direction::Received, frame);
      co_return co_await link_->received(std::nullopt, body);
    }
    malformedFrames().log(err, false);
    co_return err;
  }
  metrics::CountFrame(metrics::Direction::Received, frame);
  if (apdu.ASDU.TestPattern) {
    if (apdu.ASDU.Cause == +iec104::Cot::ActivationCon) {
      logger::Infof("从站返回测试命令激活确认");
    } else {
      logger::Infof("%s", models::CauseMessageMapping.at(apdu.ASDU.Cause));
    }
  }
  if (!quietFrame_) {
    std::visit(
        [&](const auto& ctr) {
          if (routine) {
            logger::Debugf("parseData 类型:%+v,帧种类:%+v,原因:%+v", apdu.ASDU.TypeID, ctr, apdu.ASDU.Cause);
          } else {
            logger::Infof("parseData 类型:%+v,帧种类:%+v,原因:%+v", apdu.ASDU.TypeID, ctr, apdu.ASDU.Cause);
          }
        },
        apdu.CtrFrame);
  }
  co_return co_await link_->received(std::move(apdu), body);
}

void Client::handOver(APDU apdu) {
  if (dataChan || sendChan.closed()) {
    logger::Debugf("数据队列已满，丢弃帧");
    return;
  }
  dataChan = std::make_unique<APDU>(std::move(apdu));
}

void Client::handOverIFrame(APDU apdu) {
  ++iFrameNum;
  logger::Debugf("接收到第%d个I帧", iFrameNum);
  handOver(std::move(apdu));
}

asio::awaitable<void> Client::queue(Frame frame) {
  // A closed queue means the writer has stopped and the session is ending: the frame is dropped.
  co_await sendChan.push(std::move(frame));
}

std::optional<Frame> Client::takeQueued() { return sendChan.tryTake(); }

void Client::closeSendQueue() { sendChan.close(); }

asio::awaitable<void> Client::endAfterQueued(const Error& err) {
  logger::Default().WithField("error", err.text()).Errorf("读数据: 地址=%s. 读数据失败", address);
  // Frames already built still go out: an empty frame behind them tells the writer to stop once
  // it has written them.
  co_await sendChan.push(Frame{});
}

asio::awaitable<void> Client::write() {
  logger::Infof("socket写协程启动");
  // Everything queued while the previous write was on the wire goes out in one gathered write,
  // in order; a lone frame goes out at once.
  std::vector<Frame> batch;
  std::vector<asio::const_buffer> buffers;
  while (true) {
    const bool open = co_await sendChan.takeAll(batch);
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
        // Captured as handed to the connection: before the master can have answered them.
        for (std::size_t i = 0; i < buffers.size(); ++i) capture(false, batch[i]);
        auto [e, n] = co_await asio::async_write(conn, buffers, kTuple);
        wec = e;
        if (!wec) {
          for (std::size_t i = 0; i < buffers.size(); ++i) metrics::CountFrame(metrics::Direction::Sent, batch[i]);
          framesOut_ += buffers.size();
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
    if (sendChan.size() == 0) {
      // Swapped with empty lists: assigning {} would keep the room.
      if (batch.capacity() > kKeptBatch) std::vector<Frame>().swap(batch);
      if (buffers.capacity() > kKeptBatch) std::vector<asio::const_buffer>().swap(buffers);
      sendChan.shrink(kKeptBatch);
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
  deadline_.expires_after(link_->idleLimit(settings_.contextTimeout));
}

void Client::watchDeadline() {
  // The handler keeps the session alive while it waits; renewing the deadline ends the wait
  // early, and the handler waits again for the new expiry. The watch ends with the session.
  deadline_.async_wait([self = shared_from_this()](const asio::error_code&) {
    if (self->ended_) return;
    if (self->deadline_.expiry() <= asio::steady_timer::clock_type::now()) {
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
