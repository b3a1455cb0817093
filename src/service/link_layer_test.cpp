/*
 * Drives the link layer directly, with no socket and no waiting: each call gets its time as an
 * argument, so a test can jump ahead or even step back. A table of event sequences checks which
 * sequence numbers are accepted and what the error text says. The separate tests then cover the
 * wrap of the numbers, the k and w windows, withheld acknowledgements and the timers. Sends are
 * recorded with sentI, which does not ask canSendI, so a test can also go beyond k.
 */
#include "service/link_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using Clock = LinkLayer::Clock;

// One event of a master's exchange with the station, and the error text it must give (a part of
// it), empty for none.
struct Event {
  // RecvI uses both numbers and RecvS only `nr`; the other operations use neither, as the link
  // numbers its own frames.
  enum Op { Start, Stop, RecvI, RecvS, SendI } op;
  uint16_t ns = 0;
  uint16_t nr = 0;
  std::string error;
};

struct SequenceCase {
  std::string name;
  std::vector<Event> events;
};

class LinkSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// Plays the events in order on one link, all at the same time, so no timer plays a part. The
// expected text is searched for within the error, which lets a case name just the numbers that
// matter.
TEST_P(LinkSequenceTest, ChecksTheMastersNumbers) {
  LinkLayer link(LinkSettings{});
  const auto now = Clock::now();
  for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
    const Event& e = GetParam().events[i];
    Error err;
    switch (e.op) {
      case Event::Start: link.startRequested(); break;
      case Event::Stop: link.stopRequested(); break;
      case Event::RecvI: err = link.receivedI(e.ns, e.nr, now); break;
      case Event::RecvS: err = link.receivedS(e.nr, now); break;
      case Event::SendI: link.sentI(now); break;
    }
    if (e.error.empty()) {
      EXPECT_FALSE(err) << "event " << i << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << "event " << i;
      EXPECT_NE(err.text().find(e.error), std::string::npos) << err.text();
    }
  }
}

// Numbers left out are 0. In AckInSteps the second N(R) = 1 acknowledges nothing new and is
// accepted, then the I-frame acknowledges the remaining two. In AckGoingBack the step from 2 to 1
// counts as 32767 forward, more than the zero frames outstanding. IFrameAfterRestart still expects
// N(S) = 0 because no I-frame was received before the stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkSequenceTest,
    ::testing::Values(
        SequenceCase{"IFrameBeforeStart", {{Event::RecvI, 0, 0, "数据传输未启动时收到I帧: N(S)=0"}}},
        SequenceCase{"InOrder", {{Event::Start}, {Event::RecvI, 0, 0}, {Event::RecvI, 1, 0}, {Event::RecvI, 2, 0}}},
        SequenceCase{"Gap", {{Event::Start}, {Event::RecvI, 0, 0}, {Event::RecvI, 2, 0, "期望N(S)=1, 收到N(S)=2"}}},
        SequenceCase{"Repeat", {{Event::Start}, {Event::RecvI, 0, 0}, {Event::RecvI, 0, 0, "期望N(S)=1, 收到N(S)=0"}}},
        SequenceCase{
            "AckOfFramesNeverSent",
            {{Event::Start}, {Event::SendI}, {Event::SendI}, {Event::RecvS, 0, 3, "收到N(R)=3, 应在0..2之间"}}},
        SequenceCase{"AckOnIFrameOfFramesNeverSent",
                     {{Event::Start}, {Event::SendI}, {Event::RecvI, 0, 2, "收到N(R)=2, 应在0..1之间"}}},
        SequenceCase{"AckInSteps",
                     {{Event::Start},
                      {Event::SendI},
                      {Event::SendI},
                      {Event::SendI},
                      {Event::RecvS, 0, 1},
                      {Event::RecvS, 0, 1},
                      {Event::RecvI, 0, 3}}},
        SequenceCase{"AckGoingBack",
                     {{Event::Start},
                      {Event::SendI},
                      {Event::SendI},
                      {Event::RecvS, 0, 2},
                      {Event::RecvS, 0, 1, "收到N(R)=1, 应在2..2之间"}}},
        SequenceCase{"IFrameAfterStopAct", {{Event::Start}, {Event::Stop}, {Event::RecvI, 0, 0, "数据传输未启动"}}},
        SequenceCase{"IFrameAfterRestart", {{Event::Start}, {Event::Stop}, {Event::Start}, {Event::RecvI, 0, 0}}}),
    [](const auto& info) { return info.param.name; });

TEST(LinkLayerTest, NumbersWrapAt32768) {
  LinkLayer link(LinkSettings{});
  const auto now = Clock::now();
  link.startRequested();
  // Each turn receives one I-frame, sends one and has it acknowledged, so neither window fills up.
  // The 32767 turns use the numbers 0 to 32766 and leave both counters at 32767, the last number
  // before the wrap.
  for (int i = 0; i < 32767; ++i) {
    ASSERT_FALSE(link.receivedI(static_cast<uint16_t>(i), link.sendNumber(), now));
    link.sentI(now);
    ASSERT_FALSE(link.receivedS(link.sendNumber(), now));
  }
  EXPECT_EQ(link.receiveNumber(), 32767);
  EXPECT_EQ(link.sendNumber(), 32767);
  ASSERT_FALSE(link.receivedI(32767, 32767, now));
  link.sentI(now);
  EXPECT_EQ(link.receiveNumber(), 0);
  EXPECT_EQ(link.sendNumber(), 0);
  EXPECT_FALSE(link.receivedS(0, now));  // acknowledges 32767, across the wrap
  EXPECT_EQ(link.unacknowledged(), 0u);
}

TEST(LinkLayerTest, KWindowStartAndStop) {
  LinkSettings s;
  // A window of two is filled by two sends; the acknowledgement of the first frame frees one
  // place.
  s.k = 2;
  LinkLayer link(s);
  const auto now = Clock::now();
  EXPECT_FALSE(link.canSendI()) << "nothing before STARTDT";
  link.startRequested();
  ASSERT_TRUE(link.canSendI());
  link.sentI(now);
  ASSERT_TRUE(link.canSendI());
  link.sentI(now);
  EXPECT_FALSE(link.canSendI()) << "k unacknowledged";
  ASSERT_FALSE(link.receivedS(1, now));
  EXPECT_TRUE(link.canSendI());

  link.stopRequested();
  EXPECT_FALSE(link.canSendI()) << "no new I-frame once a stop is asked for";
  EXPECT_FALSE(link.stopConDue()) << "one frame unacknowledged";
  // N(R) = 2 acknowledges the second and last frame, which is what the stop was waiting for.
  ASSERT_FALSE(link.receivedS(2, now));
  EXPECT_TRUE(link.stopConDue());
  link.stopConfirmed();
  EXPECT_FALSE(link.started());
  EXPECT_FALSE(link.canSendI());

  link.stopRequested();  // stopped already: confirmed at once
  EXPECT_TRUE(link.stopConDue());
}

TEST(LinkLayerTest, WWindowAcknowledgesAndOwnIFramesCarryTheAck) {
  LinkSettings s;
  // One received frame stays below w, the second reaches it.
  s.w = 2;
  LinkLayer link(s);
  const auto now = Clock::now();
  link.startRequested();
  ASSERT_FALSE(link.receivedI(0, 0, now));
  EXPECT_FALSE(link.ackDue());
  ASSERT_FALSE(link.receivedI(1, 0, now));
  EXPECT_TRUE(link.ackDue());
  link.sentS(link.receiveNumber());
  EXPECT_FALSE(link.ackDue());
  ASSERT_FALSE(link.receivedI(2, 0, now));
  ASSERT_FALSE(link.receivedI(3, 0, now));
  link.sentI(now);  // carries N(R) 4
  EXPECT_FALSE(link.ackDue());
  // The start time of t2 is still stored, but with no frame left to acknowledge the timer does not
  // count.
  EXPECT_NE(link.due(now + s.t2), LinkLayer::Due::T2) << "nothing left to acknowledge";
}

// Requests waiting beyond w are not acknowledged, by S-frames or by the station's I-frames, until
// the worker takes them or t2 falls due; N(R) never goes back.
TEST(LinkLayerTest, WaitingRequestsBeyondWAreAcknowledgedLate) {
  LinkSettings s;
  s.w = 2;
  LinkLayer link(s);
  const auto now = Clock::now();
  link.startRequested();
  for (uint16_t ns = 0; ns < 5; ++ns) ASSERT_FALSE(link.receivedI(ns, 0, now));
  // Five waiting less w = 2 withholds three of the five received frames, so N(R) is 5 - 3 = 2.
  link.setWaiting(5);  // three beyond w
  EXPECT_EQ(link.receiveNumber(), 2);
  EXPECT_TRUE(link.ackDue()) << "the two within w are due";
  link.sentS(link.receiveNumber());
  EXPECT_FALSE(link.ackDue());
  EXPECT_EQ(link.receiveNumber(), 2);
  // Now two are withheld, so the I-frame carries N(R) = 3 and leaves two frames unacknowledged.
  link.setWaiting(4);
  link.sentI(now);
  EXPECT_EQ(link.receiveNumber(), 3) << "one more taken by the worker";
  // Nine waiting would withhold seven, but just two frames are still unacknowledged, so N(R) stays
  // at 5 - 2 = 3.
  link.setWaiting(9);
  EXPECT_EQ(link.receiveNumber(), 3) << "never below the N(R) already sent";
  // The I-frame sent above is unacknowledged too, and T1 is reported before T2, so this relies on
  // a default t2 shorter than t1.
  EXPECT_EQ(link.due(now + s.t2), LinkLayer::Due::T2) << "t2 runs from the first withheld frame";
  EXPECT_EQ(link.receivedAll(), 5);
  // Once t2 has fallen due the S-frame acknowledges the withheld frames as well, although the
  // requests still wait.
  link.sentS(link.receivedAll());
  EXPECT_NE(link.due(now + s.t2), LinkLayer::Due::T2);
  link.setWaiting(0);
  EXPECT_EQ(link.receiveNumber(), 5);
}

TEST(LinkLayerTest, TimersFallDueInTurn) {
  LinkSettings s;
  s.t1 = 15s;
  s.t2 = 10s;
  s.t3 = 20s;
  const auto t0 = Clock::now();
  using Due = LinkLayer::Due;

  {  // t3 after silence, then t1 when the test frame is not confirmed
    LinkLayer link(s, t0);
    EXPECT_EQ(link.nextDeadline(), t0 + 20s);
    EXPECT_EQ(link.due(t0 + 19s), Due::Nothing);
    EXPECT_EQ(link.due(t0 + 20s), Due::T3);
    // The test frame stops t3 and starts t1: 20 s + 15 s gives the deadline at 35 s.
    link.sentTest(t0 + 20s);
    EXPECT_EQ(link.due(t0 + 34s), Due::Nothing) << "no second test frame while one is unconfirmed";
    EXPECT_EQ(link.due(t0 + 35s), Due::T1);
    EXPECT_NE(link.t1Text(t0 + 35s).find("测试帧"), std::string::npos);
    link.testConfirmed();
    // The confirmation clears the test frame; receiving it is reported separately and restarts t3,
    // now due at 21 s + 20 s.
    link.receivedU(t0 + 21s);
    EXPECT_EQ(link.nextDeadline(), t0 + 41s);
  }
  {  // t2 after one received I-frame, t1 after an unacknowledged I-frame
    LinkLayer link(s, t0);
    link.startRequested();
    ASSERT_FALSE(link.receivedI(0, 0, t0));
    EXPECT_EQ(link.nextDeadline(), t0 + 10s);
    EXPECT_EQ(link.due(t0 + 10s), Due::T2);
    // Sent at 1 s, the frame ends t2 by carrying N(R) = 1 and starts its own t1, due at 16 s.
    link.sentI(t0 + 1s);
    EXPECT_EQ(link.nextDeadline(), t0 + 16s) << "the sent frame carried the acknowledgement";
    EXPECT_EQ(link.due(t0 + 16s), Due::T1);
    EXPECT_NE(link.t1Text(t0 + 16s).find("1个已发送I帧"), std::string::npos);
    // With the sent frame acknowledged, t3 alone is left, counted from this last reception: 2 s +
    // 20 s.
    ASSERT_FALSE(link.receivedS(1, t0 + 2s));
    EXPECT_EQ(link.due(t0 + 16s), Due::Nothing);
    EXPECT_EQ(link.nextDeadline(), t0 + 22s);
  }
}

// t1 runs from the oldest unacknowledged frame however the sent frames wrap round the ring of
// their send times, and however many are acknowledged at once.
TEST(LinkLayerTest, T1FollowsTheOldestUnacknowledgedFrame) {
  LinkSettings s;
  s.k = 3;
  s.t1 = 15s;
  // Far beyond the times used here, so that the deadlines seen below are those of t1.
  s.t3 = 1000s;
  const auto t0 = Clock::now();
  LinkLayer link(s, t0);
  link.startRequested();
  for (int i = 0; i < 3; ++i) link.sentI(t0 + std::chrono::seconds(i));  // N(S) 0..2 at 0, 1, 2 s
  EXPECT_FALSE(link.canSendI());
  // Acknowledges N(S) 0 and 1; the oldest left is N(S) 2, sent at 2 s, so t1 ends at 17 s.
  ASSERT_FALSE(link.receivedS(2, t0 + 3s));
  EXPECT_EQ(link.nextDeadline(), t0 + 17s);
  link.sentI(t0 + 4s);  // N(S) 3 and 4 take the freed places
  link.sentI(t0 + 5s);
  EXPECT_EQ(link.unacknowledged(), 3u);
  EXPECT_EQ(link.nextDeadline(), t0 + 17s);
  // Drops N(S) 2 and 3 at once, across the end of the ring; N(S) 4, sent at 5 s, is now the
  // oldest.
  ASSERT_FALSE(link.receivedS(4, t0 + 6s));
  EXPECT_EQ(link.nextDeadline(), t0 + 20s);
  // The first turn empties the ring; each later one acknowledges one frame and sends two. The
  // third turn needs a fourth place and the ring of three doubles to six while its oldest entry is
  // not at index 0, which tests that growing keeps the order.
  for (int i = 0; i < 5; ++i) {  // round and round, and beyond k: the ring grows
    ASSERT_FALSE(link.receivedS(static_cast<uint16_t>(5 + i), t0 + 7s));
    link.sentI(t0 + std::chrono::seconds(10 + i));
    link.sentI(t0 + std::chrono::seconds(10 + i));
  }
  ASSERT_FALSE(link.receivedS(9, t0 + 20s));  // nothing new: N(S) 9 to 14, sent at 12 to 14 s, wait
  EXPECT_EQ(link.unacknowledged(), 6u);
  EXPECT_EQ(link.nextDeadline(), t0 + 27s);
  ASSERT_FALSE(link.receivedS(15, t0 + 20s));
  EXPECT_EQ(link.unacknowledged(), 0u);
  // At 100 s no sent frame is open, and t3 runs until 1020 s.
  EXPECT_EQ(link.due(t0 + 100s), LinkLayer::Due::Nothing);
}

}  // namespace
}  // namespace relay::service
