// Redundancy groups end to end: the masters of one duplicated control centre (127.0.0.2 and
// 127.0.0.3) against the gateway process, their links cut and the gateway killed with SIGKILL and
// started again on its event journal, while a publisher streams changes through the broker. Each
// change is dated by a time of its own, so its CP56 time tag tells it apart from every other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <mqtt/async_client.h>

#include "e2e/stack.h"
#include "iec104/elements.h"
#include "metrics/test_exposition.h"
#include "service/testsupport/raw_master.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using service::testsupport::Bytes;
using service::testsupport::Frame;
using service::testsupport::Hex;
using service::testsupport::HexOf;
using service::testsupport::RawMaster;
using ::testing::IsEmpty;

constexpr int kCommon = 3;                 // the stack's test records: normalised values of common address 3
constexpr uint32_t kPoint0 = 25089;        // record q0's point; qN is kPoint0 + N
constexpr uint32_t kLevelR1 = 25091;       // t1/r1 "level" on common address 1
constexpr int64_t kTime0 = 1797374826000;  // 2026-12-15 22:47:06.000 UTC

const std::string kStartDtAct = "68 04 07 00 00 00";
const std::string kStartDtCon = "68 04 0B 00 00 00";
const std::string kTestFrAct = "68 04 43 00 00 00";
const std::string kTestFrCon = "68 04 83 00 00 00";

// One group of both masters; events tagged with CP56 times.
const std::string kGroup =
    "iec104:\n  profile: standard\n  timeTags: cp56\n  eventBuffer: 20000\n"
    "  redundancyGroups:\n    - name: scada\n      masters: [\"127.0.0.2\", \"127.0.0.3\"]\n";
const std::string kJournal = "  eventJournal: $STACK_DIR/journal\n";

// One change of a test record, as published and as a master receives it.
struct Change {
  int point = 0;  // record qN
  int value = 0;
  int64_t time = 0;  // Unix milliseconds
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Change& c) {
  return o << "q" << c.point << "=" << c.value << "@+" << (c.time - kTime0) << "ms";
}

// The changes of each point, in the order given. Different records' messages are handled in
// parallel: only the order of one point's changes is kept from the publisher to the masters.
std::map<int, std::vector<Change>> byPoint(const std::vector<Change>& changes) {
  std::map<int, std::vector<Change>> out;
  for (const auto& c : changes) out[c.point].push_back(c);
  return out;
}

// Change number i of a run over `points` records: the records in turn, each counting up from 1,
// dated kTime0 + i ms.
Change planned(int i, int points) { return {i % points, i / points + 1, kTime0 + i}; }

// The objects of a normalised value with time tag (34), SQ = 0: point address, value, CP56 time.
struct Tagged {
  uint32_t ioa = 0;
  int value = 0;
  int64_t time = 0;
};

std::vector<Tagged> taggedOf(const Frame& f) {
  std::vector<Tagged> out;
  constexpr std::size_t kSize = 3 + 3 + 7;
  if (f.type != 34 || f.sequence()) return out;
  for (std::size_t i = 0; i < f.count() && (i + 1) * kSize <= f.objects.size(); ++i) {
    const uint8_t* p = &f.objects[i * kSize];
    out.push_back({static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)), static_cast<int16_t>(p[3] | (p[4] << 8)),
                   iec104::unixMillisFromCP56(iec104::readCP56Time2a(std::span<const uint8_t>(p + 6, 7)))});
  }
  return out;
}

// Publishes live data from the test process, as the platform would, at QoS 0.
class Publisher {
 public:
  explicit Publisher(Stack& s)
      // Room for a burst published faster than the client's thread sends it.
      : client_("tcp://127.0.0.1:" + std::to_string(s.broker().port()), "redundancy-publisher", 10000, nullptr) {
    ::mqtt::connect_options o;
    o.set_user_name("relay");
    o.set_password(s.secrets().mqttPassword);
    o.set_clean_session(true);
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    client_.connect(o)->wait();
  }
  ~Publisher() {
    try {
      client_.disconnect()->wait_for(5s);
    } catch (const ::mqtt::exception&) {
    }
  }

  void change(const Change& c) {
    publish("t3", "q" + std::to_string(c.point), R"({"v":)" + std::to_string(c.value) + "}", c.time);
  }
  void publish(const std::string& table, const std::string& record, const std::string& fields, int64_t time) {
    const std::string payload = R"({"tableId":")" + table + R"(","tableDataId":")" + record + R"(","fields":)" +
                                fields + R"(,"source":"e2e","time":)" + std::to_string(time) + "}";
    client_.publish(std::string("data/") + Stack::kProject + "/" + table + "/" + record, payload.data(), payload.size(),
                    0, false);
  }
  // Returns once the broker has read everything published so far: a QoS 1 message after them on
  // the same connection is acknowledged only then.
  void fence() {
    if (!client_.publish("e2e/fence", "f", 1, 1, false)->wait_for(20s)) {
      throw std::runtime_error("the broker did not acknowledge the fence");
    }
  }

 private:
  ::mqtt::async_client client_;
};

// A master of a raw connection from `from`. It answers the station's TESTFR, acknowledges as a
// master does (an S-frame every w = 8 I-frames, and one when the link goes quiet) unless held,
// and keeps each change of common address 3 it received with the I-frame that carried it.
class Master {
 public:
  Master(int port, const std::string& from) : raw_(static_cast<uint16_t>(port), from, 50ms), from_(from) {
    // The session exists once the station answers.
    if (!roundTrip()) throw std::runtime_error(from + ": no answer to TESTFR");
  }

  // STARTDT act, read up to its con (an I-frame before it counts in early()).
  void start() {
    raw_.send(Hex(kStartDtAct));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !closed_) {
      if (auto f = next(); f && HexOf(*f) == kStartDtCon) {
        started_ = true;
        return;
      }
    }
    throw std::runtime_error(from_ + ": no STARTDT con");
  }

  // Reads until `done` holds, the link closes or `bound` passes; whether `done` holds.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return done();
      next();
    }
    return true;
  }
  // TESTFR act, read up to its con: the station has read every frame sent before it, the
  // acknowledgements among them.
  bool roundTrip() {
    send(Hex(kTestFrAct));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !closed_) {
      if (auto f = next(); f && HexOf(*f) == kTestFrCon) return true;
    }
    return false;
  }
  void acknowledge() {
    const auto nr = static_cast<uint16_t>(frames_ & 0x7FFF);
    send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)});
    acknowledged_ = frames_;
  }
  // The link cut from this side: the socket closed.
  void close() {
    raw_.close();
    closed_ = true;
  }
  // Held, the master sends no acknowledgement by itself.
  void hold(bool held) { held_ = held; }

  const std::vector<Change>& changes() const { return changes_; }
  bool has(const Change& c) const { return times_.count(c.time) > 0; }
  // The changes of the I-frames received and not acknowledged, oldest first.
  std::vector<Change> unacknowledged() const {
    const std::size_t from = acknowledged_ == 0 ? 0 : frameEnds_[acknowledged_ - 1];
    return {changes_.begin() + static_cast<std::ptrdiff_t>(from), changes_.end()};
  }
  // The changes of the I-frames acknowledged, oldest first.
  std::vector<Change> acknowledgedChanges() const {
    const std::size_t to = acknowledged_ == 0 ? 0 : frameEnds_[acknowledged_ - 1];
    return {changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  // Values of t1/r1 "level" received spontaneously.
  bool sawLevel(int value) const { return levels_.count(value) > 0; }
  const std::string& from() const { return from_; }
  // I-frames before STARTDT con; spontaneous data of common address 3 other than type 34.
  int early() const { return early_; }
  int unexpected() const { return unexpected_; }
  bool closed() const { return closed_; }

 private:
  // The next frame, handled; none when nothing came within the read's bound (the link went
  // quiet: what was received is acknowledged) or the link closed.
  std::optional<Bytes> next() {
    Bytes raw;
    try {
      raw = raw_.readFrame();
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).rfind("timed out", 0) != 0) {
        closed_ = true;
      } else if (!held_ && acknowledged_ < frames_) {
        acknowledge();
      }
      return std::nullopt;
    }
    handle(raw);
    return raw;
  }
  void handle(const Bytes& raw) {
    if (HexOf(raw) == kTestFrAct) {
      send(Hex(kTestFrCon));
      return;
    }
    const Frame f = Frame::Parse(raw);
    if (!f.isI) return;
    ++frames_;
    if (!started_) ++early_;
    if ((f.cause & 0x3F) == 3) {
      if (f.common == kCommon && f.type != 34) ++unexpected_;
      for (const auto& t : taggedOf(f)) {
        if (f.common == kCommon) {
          const Change c{static_cast<int>(t.ioa - kPoint0), t.value, t.time};
          changes_.push_back(c);
          times_.insert(c.time);
        } else if (f.common == 1 && t.ioa == kLevelR1) {
          levels_.insert(t.value);
        }
      }
    }
    frameEnds_.push_back(changes_.size());
    if (!held_ && frames_ - acknowledged_ >= 8) acknowledge();
  }
  void send(const Bytes& b) {
    if (closed_) return;
    try {
      raw_.send(b);
    } catch (const std::runtime_error&) {
      closed_ = true;
    }
  }

  RawMaster raw_;
  std::string from_;
  std::vector<Change> changes_;
  std::vector<std::size_t> frameEnds_;  // per I-frame received: changes_.size() after it
  std::set<int64_t> times_;
  std::set<int> levels_;
  uint64_t frames_ = 0;
  uint64_t acknowledged_ = 0;
  bool held_ = false;
  bool started_ = false;
  bool closed_ = false;
  int early_ = 0;
  int unexpected_ = 0;
};

// Waits until live data flows from the broker through the gateway to `m` (started): the gateway
// subscribes on its own after its start, and a value published before that reaches nobody, so
// each quiet round publishes a new t1/r1 level.
bool waitLive(Publisher& pub, Master& m) {
  static int level = 1000;
  for (int round = 0; round < 60; ++round) {
    const int value = ++level;
    pub.publish("t1", "r1", R"({"level":)" + std::to_string(value) + "}", kTime0 - 1);
    if (m.pumpUntil([&] { return m.sawLevel(value); }, 500ms)) return true;
  }
  return false;
}

auto equals(const std::map<int, double>& want) {
  return [want](const std::map<int, double>& got) { return got == want; };
}

class RedundancyEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!stack || !HasFailure()) return;
    // The end of the gateway's log, without the MQTT client's packet trace: what it did last.
    std::istringstream in(stack->GatewayLog());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("library":"paho")") == std::string::npos) lines.push_back(line);
    }
    const std::size_t from = lines.size() > 300 ? lines.size() - 300 : 0;
    std::cerr << "--- gateway log (last " << lines.size() - from << " lines) ---\n";
    for (std::size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
  }

  // --- a stream of changes through the connections of the group ---
  // The run's changes: `total` over `points` records.
  void planRun(int total, int points) {
    points_ = points;
    for (int i = 0; i < total; ++i) plan.push_back(planned(i, points));
  }
  // Publishes plan[from, to) at 1,000 changes a second; the thread is joined with the result.
  std::jthread feed(Publisher& pub, int from, int to) {
    return std::jthread([this, &pub, from, to] {
      const auto t0 = std::chrono::steady_clock::now();
      try {
        for (int i = from; i < to; ++i) {
          std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i - from));
          pub.change(plan[i]);
          published.store(i + 1);
        }
      } catch (const std::exception& e) {
        std::lock_guard g(failureLock_);
        publishFailure_ = e.what();
      }
    });
  }
  std::string publishFailure() {
    std::lock_guard g(failureLock_);
    return publishFailure_;
  }
  // A new connection of the run from `from`.
  Master& connect(const std::string& from) {
    links.push_back(std::make_unique<Master>(stack->iecPort(), from));
    return *links.back();
  }
  // STARTDT on `m`, a connection of the run: the one that gets first what the connection before
  // it had not acknowledged.
  void start(Master& m) {
    m.start();
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (links[i].get() != &m) continue;
      for (auto& r : resent_) {
        if (r.next == kNone) r.next = i;
      }
    }
  }
  // Whether `m` holds the last change of each point among plan[0, end).
  bool hasLastOf(const Master& m, int end) const {
    for (int i = end - points_; i < end; ++i) {
      if (!m.has(plan[i])) return false;
    }
    return true;
  }
  // `m` stops acknowledging and makes sure the gateway has read the acknowledgements it sent:
  // what it received from here on may come again on the next connection.
  void freeze(Master& m) {
    m.hold(true);
    EXPECT_TRUE(m.roundTrip()) << m.from();
  }
  // What `m` received and did not acknowledge may come again; it is what the next connection of
  // the group that starts gets first (`next` when that one has started already).
  void mayRepeatUnacknowledged(const Master& m, const Master* next = nullptr) {
    resent_.push_back({m.unacknowledged(), kNone});
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (links[i].get() == next) resent_.back().next = i;
    }
    for (const auto& c : resent_.back().changes) ++mayRepeat_[c.time];
  }
  // The link cut by the master, mid-stream.
  void cut(Master& m) {
    freeze(m);
    mayRepeatUnacknowledged(m);
    m.close();
  }
  // Checks the union of the changes every connection received against the plan: each was
  // published; on each connection one point's changes come in the order published; every change
  // `required` reached a master; a change came more than once only as often as a connection had
  // received it without acknowledging it when that connection was cut. Returns the duplicates.
  int checkUnion(const std::function<bool(int)>& required) {
    // What a connection had not acknowledged when it went: the first changes of the next
    // connection that started, in the same order.
    for (const auto& r : resent_) {
      if (r.next == kNone) continue;
      const auto& got = links[r.next]->changes();
      const std::vector<Change> first(
          got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), r.changes.size())));
      EXPECT_EQ(first, r.changes) << links[r.next]->from() << ", connection " << r.next + 1 << " of the run";
    }
    std::map<int64_t, int> seen;
    for (const auto& m : links) {
      EXPECT_EQ(m->early(), 0) << m->from();
      EXPECT_EQ(m->unexpected(), 0) << m->from();
      std::map<int, int64_t> last;  // point -> time of its last change on this connection
      for (const auto& c : m->changes()) {
        const int64_t i = c.time - kTime0;
        if (i < 0 || i >= static_cast<int64_t>(plan.size()) || plan[i] != c) {
          ADD_FAILURE() << m->from() << ": " << c << " was never published";
          continue;
        }
        EXPECT_GT(c.time, last[c.point]) << m->from() << ": " << c << " out of order";
        last[c.point] = c.time;
        ++seen[c.time];
      }
    }
    std::vector<int> missing;
    std::vector<Change> unexplained;
    int duplicates = 0;
    for (int i = 0; i < static_cast<int>(plan.size()); ++i) {
      const int n = seen.count(plan[i].time) ? seen[plan[i].time] : 0;
      if (n == 0 && required(i)) missing.push_back(i);
      if (n > 1) {
        duplicates += n - 1;
        if (n - 1 > mayRepeat_[plan[i].time]) unexplained.push_back(plan[i]);
      }
    }
    EXPECT_THAT(missing, IsEmpty());
    EXPECT_THAT(unexplained, IsEmpty());
    return duplicates;
  }
  int mayRepeatTotal() const {
    int n = 0;
    for (const auto& [time, times] : mayRepeat_) n += times;
    return n;
  }
  // What each connection received, for the measurement's line.
  std::string perConnection() const {
    std::string out;
    for (const auto& m : links) out += " " + m->from() + "=" + std::to_string(m->changes().size());
    return out;
  }
  // The last value of each point: what an interrogation shows at the end.
  std::map<int, double> lastValues() const {
    std::map<int, double> want;
    for (const auto& c : plan) want[static_cast<int>(kPoint0) + c.point] = c.value;
    return want;
  }

  std::unique_ptr<Stack> stack;
  std::vector<Change> plan;
  std::atomic<int> published{0};
  std::vector<std::unique_ptr<Master>> links;  // every connection of the run

 private:
  int points_ = 1;
  std::mutex failureLock_;
  std::string publishFailure_;
  std::map<int64_t, int> mayRepeat_;  // time -> how often it was left unacknowledged at a cut
  struct Resent {
    std::vector<Change> changes;
    std::size_t next;  // the connection that gets them first: the next one started
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Resent> resent_;
};

// The first master reads a batch and acknowledges part of it; the gateway is killed with
// SIGKILL and started again on its journal. The other master of the group gets exactly the part
// that was not acknowledged, in order and with the original time tags, then what is new.
TEST_F(RedundancyEndToEnd, AfterSigkillTheJournalSendsWhatWasNotAcknowledgedToTheOtherMaster) {
  constexpr int kPoints = 4;
  constexpr int kBatch = 60;
  StackOptions opts;
  opts.testRecords = kPoints;
  // A window wider than the batch, so that the first master reads all of it without
  // acknowledging everything.
  opts.extraConfig = kGroup + kJournal + "  k: 100\n  w: 60\n";
  stack = std::make_unique<Stack>(opts);
  Publisher pub(*stack);
  Master a(stack->iecPort(), "127.0.0.2");
  a.start();
  ASSERT_TRUE(waitLive(pub, a));
  a.hold(true);
  a.acknowledge();

  std::vector<Change> batch;
  for (int i = 0; i < kBatch; ++i) {
    batch.push_back(planned(i, kPoints));
    pub.change(batch.back());
  }
  pub.fence();
  ASSERT_TRUE(a.pumpUntil([&] { return a.changes().size() >= 20; }, 30s)) << a.changes().size();
  a.acknowledge();
  ASSERT_TRUE(a.pumpUntil([&] { return a.changes().size() >= kBatch; }, 30s)) << a.changes().size();
  // The acknowledgement is read (and so in the journal) before the gateway dies.
  ASSERT_TRUE(a.roundTrip());
  ASSERT_EQ(byPoint(a.changes()), byPoint(batch));
  const std::vector<Change> unacknowledged = a.unacknowledged();
  // A frame holds at most 18 of these: some frames after the acknowledged ones remain.
  ASSERT_FALSE(unacknowledged.empty());
  ASSERT_LT(unacknowledged.size(), batch.size());

  stack->gateway().KillGroup(SIGKILL);
  ASSERT_EQ(stack->gateway().Wait(10s), 128 + SIGKILL);
  stack->StartGateway();
  Master b(stack->iecPort(), "127.0.0.3");
  b.start();
  ASSERT_TRUE(b.pumpUntil([&] { return b.changes().size() >= unacknowledged.size(); }, 30s))
      << b.changes().size() << " of " << unacknowledged.size();
  // In the order the first master got them.
  EXPECT_EQ(b.changes(), unacknowledged);

  // Then the changes published after the restart, behind them.
  ASSERT_TRUE(waitLive(pub, b));
  std::vector<Change> fresh;
  for (int i = kBatch; i < kBatch + 8; ++i) {
    fresh.push_back(planned(i, kPoints));
    pub.change(fresh.back());
  }
  const std::size_t all = unacknowledged.size() + fresh.size();
  EXPECT_TRUE(b.pumpUntil([&] { return b.changes().size() >= all; }, 30s));
  b.acknowledge();
  ASSERT_TRUE(b.roundTrip());
  ASSERT_EQ(b.changes().size(), all);
  EXPECT_EQ(std::vector<Change>(b.changes().begin(),
                                b.changes().begin() + static_cast<std::ptrdiff_t>(unacknowledged.size())),
            unacknowledged);
  EXPECT_EQ(byPoint({b.changes().begin() + static_cast<std::ptrdiff_t>(unacknowledged.size()), b.changes().end()}),
            byPoint(fresh));
  EXPECT_EQ(a.early() + b.early(), 0);
  EXPECT_EQ(a.unexpected() + b.unexpected(), 0);
}

// The acceptance run: 10,000 changes to five points at 1,000 a second, the active link cut twice
// (the other master starts) and the gateway killed once with SIGKILL and started again on its
// journal. Every change published while the gateway ran reaches the masters, in order per point
// on each connection; a change arrives twice only when a connection had received it without
// acknowledging it when it was cut or the gateway died.
TEST_F(RedundancyEndToEnd, TenThousandChangesThroughTwoLinkCutsAndAKilledGateway) {
  constexpr int kPoints = 5;
  constexpr int kTotal = 10000;
  constexpr int kCut1 = 2000;
  constexpr int kKill = 5000;
  constexpr int kDown = 100;  // published while the gateway is down
  constexpr int kCut2 = 7500;
  constexpr int kHold = kKill - 300;  // from here to the kill the active master acknowledges nothing
  StackOptions opts;
  opts.testRecords = kPoints;
  opts.metrics = true;
  opts.extraConfig = kGroup + kJournal;
  stack = std::make_unique<Stack>(opts);
  // The events of the group that wait or were sent and not acknowledged, by the gateway's metrics.
  auto groupQueued = [&]() -> double {
    httplib::Client http("127.0.0.1", stack->metricsPort());
    auto r = http.Get("/metrics");
    if (!r || r->status != 200) return -1;
    return metrics::testexposition::Samples(r->body)
        .Value("iec104_relay_redundancy_events_queued", {{"group", "scada"}})
        .value_or(-1);
  };
  Publisher pub(*stack);
  planRun(kTotal, kPoints);

  Master* active = &connect("127.0.0.2");
  start(*active);
  ASSERT_TRUE(waitLive(pub, *active));
  Master* standby = &connect("127.0.0.3");  // connected, not started

  const auto runStart = std::chrono::steady_clock::now();
  {
    auto feeder = feed(pub, 0, kKill);
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() >= kCut1; }, 60s));
    // Cut 1, mid-stream: the standby starts.
    cut(*active);
    active = standby;
    start(*active);
    // The master stops acknowledging: the window closes after k frames and the changes behind
    // them wait in the group's queue.
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() >= kHold; }, 60s));
    active->acknowledge();
    active->hold(true);
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() == kKill; }, 60s));
  }
  // The gateway is killed once every change published so far is in the group's queue: the
  // queue holds exactly the changes no master acknowledged.
  freeze(*active);
  std::set<int64_t> acknowledged;
  for (const auto& m : links) {
    for (const auto& c : m->acknowledgedChanges()) acknowledged.insert(c.time);
  }
  const double waiting = static_cast<double>(kKill) - static_cast<double>(acknowledged.size());
  double queued = -1;
  ASSERT_TRUE(fixtures::WaitUntil(
      [&] {
        active->pumpUntil([] { return false; }, 50ms);  // answers the gateway's TESTFR
        queued = groupQueued();
        return queued == waiting;
      },
      30s))
      << "the group's queue holds " << queued << " events, not every change published less those acknowledged ("
      << waiting << ")";
  mayRepeatUnacknowledged(*active);
  stack->gateway().KillGroup(SIGKILL);
  ASSERT_EQ(stack->gateway().Wait(10s), 128 + SIGKILL);
  active->close();
  for (int i = kKill; i < kKill + kDown; ++i) pub.change(plan[i]);
  pub.fence();
  published.store(kKill + kDown);
  stack->StartGateway();
  active = &connect("127.0.0.3");
  start(*active);
  ASSERT_TRUE(waitLive(pub, *active));
  {
    auto feeder = feed(pub, kKill + kDown, kTotal);
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() >= kCut2; }, 60s));
    // Cut 2: a fresh connection of the first master starts.
    cut(*active);
    active = &connect("127.0.0.2");
    start(*active);
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() == kTotal && hasLastOf(*active, kTotal); }, 60s))
        << published.load();
  }
  const auto runEnd = std::chrono::steady_clock::now();
  active->acknowledge();
  EXPECT_TRUE(active->roundTrip());
  ASSERT_EQ(publishFailure(), "");

  const int duplicates = checkUnion([&](int i) { return i < kKill || i >= kKill + kDown; });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runEnd - runStart).count();
  std::cout << "[ measured ] " << kTotal << " changes, 2 link cuts, 1 SIGKILL: " << duplicates << " duplicates ("
            << mayRepeatTotal() << " unacknowledged at a cut or the kill), " << ms
            << " ms from the first publish to the last change received; per connection:" << perConnection() << "\n";
  RecordProperty("duplicates", duplicates);
  RecordProperty("duration_ms", static_cast<int>(ms));

  // An interrogation shows each point at the value published last.
  MasterRun gi = stack->GiUntil(kCommon, equals(lastValues()), 30s);
  EXPECT_EQ(gi.Points("gi", kCommon), lastValues()) << gi.output;
}

// A STARTDT on the standby while the active connection is started and streaming: the gateway
// closes the active one, and the standby gets what it had not acknowledged, then the rest. Twice,
// there and back.
TEST_F(RedundancyEndToEnd, AStartOnTheStandbyMidStreamReplacesTheActiveConnectionAndLosesNothing) {
  constexpr int kPoints = 3;
  constexpr int kTotal = 3000;
  StackOptions opts;
  opts.testRecords = kPoints;
  opts.extraConfig = kGroup;
  stack = std::make_unique<Stack>(opts);
  Publisher pub(*stack);
  planRun(kTotal, kPoints);
  Master* active = &connect("127.0.0.2");
  start(*active);
  ASSERT_TRUE(waitLive(pub, *active));
  Master* standby = &connect("127.0.0.3");
  // The standby starts while the active connection is started: the gateway closes the active one.
  auto switchOver = [&] {
    freeze(*active);
    start(*standby);
    EXPECT_TRUE(active->pumpUntil([&] { return active->closed(); }, 10s)) << active->from() << " still open";
    mayRepeatUnacknowledged(*active, standby);
    active = standby;
  };
  {
    auto feeder = feed(pub, 0, kTotal);
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() >= 1000; }, 60s));
    switchOver();
    standby = &connect("127.0.0.2");
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() >= 2000; }, 60s));
    switchOver();
    ASSERT_TRUE(active->pumpUntil([&] { return published.load() == kTotal && hasLastOf(*active, kTotal); }, 60s))
        << published.load();
  }
  active->acknowledge();
  EXPECT_TRUE(active->roundTrip());
  ASSERT_EQ(publishFailure(), "");
  const int duplicates = checkUnion([](int) { return true; });
  std::cout << "[ measured ] " << kTotal << " changes, 2 switchovers by STARTDT: " << duplicates << " duplicates ("
            << mayRepeatTotal() << " unacknowledged at a switchover); per connection:" << perConnection() << "\n";
  EXPECT_EQ(Stack::Count(stack->gatewayLogFile(), "冗余组中另一连接已启动, 关闭原活动连接: 组=scada"), 2u);
}

// A master that stops acknowledging is closed by the gateway when its t1 runs out; the other
// master of the group, started afterwards, gets first what the closed one had received, then the
// rest, in order.
TEST_F(RedundancyEndToEnd, AMasterClosedForNotAcknowledgingLeavesItsEventsToTheOther) {
  constexpr int kPoints = 2;
  constexpr int kTotal = 100;
  StackOptions opts;
  opts.testRecords = kPoints;
  opts.extraConfig = kGroup + "  t1: 2s\n  t2: 1s\n";
  stack = std::make_unique<Stack>(opts);
  Publisher pub(*stack);
  planRun(kTotal, kPoints);
  Master& a = connect("127.0.0.2");
  start(a);
  ASSERT_TRUE(waitLive(pub, a));
  freeze(a);
  for (const auto& c : plan) pub.change(c);
  // The window (k = 12) fills, nothing is acknowledged: the gateway gives up on the link.
  ASSERT_TRUE(a.pumpUntil([&] { return a.closed(); }, 30s)) << a.changes().size();
  ASSERT_FALSE(a.unacknowledged().empty());
  mayRepeatUnacknowledged(a);
  Master& b = connect("127.0.0.3");
  start(b);
  ASSERT_TRUE(b.pumpUntil([&] { return hasLastOf(b, kTotal); }, 30s)) << b.changes().size();
  b.acknowledge();
  EXPECT_TRUE(b.roundTrip());
  EXPECT_EQ(byPoint(b.changes()), byPoint(plan));
  checkUnion([](int) { return true; });
}

// A connection outside every group (127.0.0.1) keeps a buffer of its own, as before groups
// existed: it gets nothing from before its STARTDT, while the group's master gets everything.
TEST_F(RedundancyEndToEnd, AConnectionOutsideEveryGroupGetsNothingFromBeforeItsStart) {
  constexpr int kPoints = 2;
  StackOptions opts;
  opts.testRecords = kPoints;
  opts.extraConfig = kGroup;
  stack = std::make_unique<Stack>(opts);
  Publisher pub(*stack);
  Master grouped(stack->iecPort(), "127.0.0.2");
  grouped.start();
  ASSERT_TRUE(waitLive(pub, grouped));
  Master outside(stack->iecPort(), "127.0.0.1");

  std::vector<Change> before, after;
  for (int i = 0; i < 20; ++i) before.push_back(planned(i, kPoints));
  // One more change per point: once the group's master has them, the gateway has handed every
  // change before them to the outside connection too (a record's messages are handled in
  // order). Their own offer to it may still be on its way when its STARTDT is read.
  const std::vector<Change> fences{planned(20, kPoints), planned(21, kPoints)};
  for (const auto& c : before) pub.change(c);
  for (const auto& c : fences) pub.change(c);
  ASSERT_TRUE(grouped.pumpUntil([&] { return grouped.has(fences[0]) && grouped.has(fences[1]); }, 30s));
  ASSERT_TRUE(outside.roundTrip());
  outside.start();
  for (int i = 22; i < 32; ++i) after.push_back(planned(i, kPoints));
  for (const auto& c : after) pub.change(c);
  ASSERT_TRUE(outside.pumpUntil([&] { return outside.has(after.back()) && outside.has(after[after.size() - 2]); }, 30s))
      << outside.changes().size();
  std::vector<Change> got;
  for (const auto& c : outside.changes()) {
    if (c != fences[0] && c != fences[1]) got.push_back(c);
  }
  EXPECT_EQ(byPoint(got), byPoint(after));
  EXPECT_EQ(outside.early(), 0);
  ASSERT_TRUE(
      grouped.pumpUntil([&] { return grouped.has(after.back()) && grouped.has(after[after.size() - 2]); }, 30s));
  std::vector<Change> all = before;
  all.insert(all.end(), fences.begin(), fences.end());
  all.insert(all.end(), after.begin(), after.end());
  EXPECT_EQ(byPoint(grouped.changes()), byPoint(all));
}

}  // namespace
}  // namespace relay::e2e
