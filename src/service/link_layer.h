// The station's link layer in the standard profile: data transfer state (STARTDT/STOPDT), the
// k and w windows, the t1/t2/t3 timers and the sequence numbers of both directions.
//
// Pure state: no socket, no timer, no log. The session feeds it what it receives and what it
// sends, with the time; it answers what may be sent, what must be sent now, and when the next
// timer falls due. Everything is on the session's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/station_options.h"

namespace relay::service {

// The send times of the unacknowledged I-frames, oldest first, in a ring made at the first send:
// an idle session holds nothing, a busy one k times.
class SendTimes {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  TimePoint front() const { return ring_[head_]; }
  // Appends `t`; `room` is the ring's size when it is made (k).
  void push(TimePoint t, std::size_t room);
  // Drops the `n` oldest (at most size()).
  void drop(std::size_t n);

 private:
  std::vector<TimePoint> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class LinkLayer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit LinkLayer(const LinkSettings& s, TimePoint now = Clock::now());

  // --- received from the master ---
  // An I-frame numbered `ns`, acknowledging up to `nr`. An error (the session must end) when
  // data transfer is not started, `ns` is not the expected number, or `nr` acknowledges frames
  // never sent; its text names expected and received numbers.
  Error receivedI(uint16_t ns, uint16_t nr, TimePoint now);
  Error receivedS(uint16_t nr, TimePoint now);
  // Any other frame, for t3.
  void receivedU(TimePoint now);
  // STARTDT act: data transfer starts (a pending stop is dropped).
  void startRequested();
  // STOPDT act: no new I-frames from now on; stopConDue() says when the confirmation may go.
  void stopRequested();
  // TESTFR con: our test frame is confirmed.
  void testConfirmed();

  // --- what may or must be sent ---
  bool started() const { return started_; }
  bool stopping() const { return stopping_; }
  // An I-frame may be numbered now: data transfer started, no stop pending, fewer than k
  // unacknowledged.
  bool canSendI() const;
  // A stop is pending and every sent I-frame is acknowledged: send STOPDT con and call stopConfirmed.
  bool stopConDue() const { return stopping_ && unacked_.empty(); }
  void stopConfirmed();
  // w received I-frames may be acknowledged and are not: send an S-frame.
  bool ackDue() const { return unackedReceived_ - withheld() >= settings_.w; }
  // `waiting` received requests wait for service. Beyond w of them the station withholds their
  // acknowledgement (until t2 falls due), so that a master that pipelines requests is held back
  // by its own k instead of by a reader that stops reading.
  void setWaiting(int waiting) { waiting_ = waiting; }

  // N(S) and N(R) of the next I-frame; call sentI once it is built.
  uint16_t sendNumber() const { return vs_; }
  // N(R) of the next frame: every received I-frame but the withheld ones, never below the N(R)
  // last sent.
  uint16_t receiveNumber() const;
  // N(R) of an S-frame that acknowledges everything received (t2 fell due).
  uint16_t receivedAll() const { return vr_; }
  // An I-frame numbered sendNumber() carrying receiveNumber() has been built.
  void sentI(TimePoint now);
  // An S-frame carrying `nr` (receiveNumber() or receivedAll()) has been built.
  void sentS(uint16_t nr);
  // A TESTFR act has been built.
  void sentTest(TimePoint now);

  std::size_t unacknowledged() const { return unacked_.size(); }
  // Received I-frames not yet acknowledged.
  int unacknowledgedReceived() const { return unackedReceived_; }

  // --- timers ---
  enum class Due : uint8_t { Nothing, T1, T2, T3 };
  // What falls due at `now`: T1 (close: an I-frame or our TESTFR act unanswered for t1), T2 (send
  // an S-frame), T3 (send TESTFR act). The first of them in this order.
  Due due(TimePoint now) const;
  // When due() changes next; max() when nothing runs.
  TimePoint nextDeadline() const;
  // Text for the log when due() is T1.
  std::string t1Text(TimePoint now) const;

 private:
  // Received I-frames whose acknowledgement is withheld now.
  int withheld() const;
  void acknowledged(uint16_t nr);

  LinkSettings settings_;
  bool started_ = false;
  bool stopping_ = false;
  uint16_t vs_ = 0;          // N(S) of the next I-frame sent
  uint16_t vr_ = 0;          // N(S) expected of the next I-frame received
  uint16_t ackedUpTo_ = 0;   // the master's latest N(R)
  SendTimes unacked_;        // send times of the I-frames the master has not acknowledged
  int unackedReceived_ = 0;  // received I-frames beyond the N(R) last sent
  int waiting_ = 0;          // received requests waiting for service
  TimePoint firstUnackedReceived_{};
  TimePoint lastReceived_;
  std::optional<TimePoint> testSent_;
};

}  // namespace relay::service
