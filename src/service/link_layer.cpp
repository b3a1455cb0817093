/*
 * Keeps the sequence numbers, windows and timers of one connection as plain state, changed by the
 * received and sent calls. Received numbers are checked against what was really sent or expected,
 * and sent frames are recorded with their time. The timer questions are then answered from those
 * times alone, so the caller must report each frame it builds.
 */
#include "service/link_layer.h"

#include <algorithm>

#include "base/format.h"
#include "iec104/types.h"

namespace relay::service {

namespace {

using iec104::kSeqModulo;

// Steps forward from `from` to `to` on the number circle: from 32767 to 2 is 3. One step back,
// from 2 to 1, comes out as 32767.
int distance(uint16_t from, uint16_t to) { return (to - from + kSeqModulo) % kSeqModulo; }

uint16_t next(uint16_t n) { return static_cast<uint16_t>((n + 1) % kSeqModulo); }

int64_t millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// `room` must be at least 1, or the ring would stay empty and the modulo below would divide by
// zero.
void SendTimes::push(TimePoint t, std::size_t room) {
  if (size_ == ring_.size()) {
    // Made, or full (k frames sent: the link sends no more, but the ring does not count on it).
    std::vector<TimePoint> grown(std::max(room, ring_.size() * 2));
    // Unrolls the ring so that the oldest time lands at index 0, where head_ is reset to.
    for (std::size_t i = 0; i < size_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = t;
  ++size_;
}

void SendTimes::drop(std::size_t n) {
  n = std::min(n, size_);
  // Also keeps the modulo below from dividing by zero while no ring has been made.
  if (n == 0) return;
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
}

LinkLayer::LinkLayer(const LinkSettings& s, TimePoint now) : settings_(s), lastReceived_(now) {}

Error LinkLayer::receivedS(uint16_t nr, TimePoint now) {
  lastReceived_ = now;
  // N(R) may acknowledge anything from the oldest unacknowledged frame up to the last one sent.
  const int acks = distance(ackedUpTo_, nr);
  // unacked_ holds one time per number from ackedUpTo_ up to vs_, so its size is the largest valid
  // step. A repeated N(R) is a step of 0 and passes; one going back is a huge step and fails.
  if (acks > static_cast<int>(unacked_.size())) {
    return errs::New(Format("N(R)序号错误: 收到N(R)=%d, 应在%d..%d之间", nr, ackedUpTo_, vs_));
  }
  unacked_.drop(static_cast<std::size_t>(acks));
  ackedUpTo_ = nr;
  return {};
}

Error LinkLayer::receivedI(uint16_t ns, uint16_t nr, TimePoint now) {
  lastReceived_ = now;
  if (!started_ || stopping_) {
    return errs::New(Format("数据传输未启动时收到I帧: N(S)=%d", ns));
  }
  if (ns != vr_) {
    return errs::New(Format("N(S)序号错误: 期望N(S)=%d, 收到N(S)=%d", vr_, ns));
  }
  // N(R) is checked before vr_ moves, so a refused frame is not counted as received.
  if (Error err = receivedS(nr, now)) return err;
  vr_ = next(vr_);
  // The first unacknowledged frame starts t2; later ones do not restart it.
  if (unackedReceived_++ == 0) firstUnackedReceived_ = now;
  return {};
}

void LinkLayer::receivedU(TimePoint now) { lastReceived_ = now; }

void LinkLayer::startRequested() {
  started_ = true;
  stopping_ = false;
}

void LinkLayer::stopRequested() {
  // Also when already stopped: then confirmed at once, as nothing is unacknowledged.
  stopping_ = true;
}

void LinkLayer::stopConfirmed() {
  started_ = false;
  stopping_ = false;
}

void LinkLayer::testConfirmed() { testSent_.reset(); }

bool LinkLayer::canSendI() const { return started_ && !stopping_ && static_cast<int>(unacked_.size()) < settings_.k; }

// With w = 8 and 10 requests waiting, 2 acknowledgements are withheld. The limit of
// unackedReceived_ keeps N(R) from falling below the one already sent.
int LinkLayer::withheld() const { return std::min(unackedReceived_, std::max(0, waiting_ - settings_.w)); }

uint16_t LinkLayer::receiveNumber() const {
  return static_cast<uint16_t>((vr_ - withheld() + kSeqModulo) % kSeqModulo);
}

void LinkLayer::acknowledged(uint16_t nr) {
  // t2 keeps running from the first unacknowledged frame while some stay withheld.
  unackedReceived_ = distance(nr, vr_);
}

void LinkLayer::sentI(TimePoint now) {
  // Must equal the N(R) in the built frame, so setWaiting may not be called between building it
  // and this call.
  const uint16_t nr = receiveNumber();
  vs_ = next(vs_);
  // The clamp bounds the first ring; with a larger k it grows by doubling.
  unacked_.push(now, static_cast<std::size_t>(std::clamp(settings_.k, 1, 64)));
  acknowledged(nr);  // the frame carries N(R)
}

void LinkLayer::sentS(uint16_t nr) { acknowledged(nr); }

void LinkLayer::sentTest(TimePoint now) { testSent_ = now; }

// t3 rests while a test frame is unconfirmed, so no second one is asked for.
LinkLayer::Due LinkLayer::due(TimePoint now) const {
  if (!unacked_.empty() && now >= unacked_.front() + settings_.t1) return Due::T1;
  if (testSent_ && now >= *testSent_ + settings_.t1) return Due::T1;
  if (unackedReceived_ > 0 && now >= firstUnackedReceived_ + settings_.t2) return Due::T2;
  if (!testSent_ && now >= lastReceived_ + settings_.t3) return Due::T3;
  return Due::Nothing;
}

// Must use the same conditions and sums as due(), or the caller would wake at the wrong time.
LinkLayer::TimePoint LinkLayer::nextDeadline() const {
  TimePoint at = TimePoint::max();
  if (!unacked_.empty()) at = std::min(at, unacked_.front() + settings_.t1);
  if (testSent_) at = std::min(at, *testSent_ + settings_.t1);
  if (unackedReceived_ > 0) at = std::min(at, firstUnackedReceived_ + settings_.t2);
  if (!testSent_) at = std::min(at, lastReceived_ + settings_.t3);
  return at;
}

std::string LinkLayer::t1Text(TimePoint now) const {
  if (!unacked_.empty() && now >= unacked_.front() + settings_.t1) {
    // ackedUpTo_ is the next number the master expects, hence the N(S) of the oldest
    // unacknowledged frame.
    return Format("t1超时: %d个已发送I帧在%dms内未被确认, 最早未确认N(S)=%d", unacked_.size(), millis(settings_.t1),
                  ackedUpTo_);
  }
  return Format("t1超时: 测试帧在%dms内未被确认", millis(settings_.t1));
}

}  // namespace relay::service
