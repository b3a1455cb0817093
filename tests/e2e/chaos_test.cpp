// The gateway's neighbours fail while it runs: etcd goes away and comes back, the platform is
// killed and started again, the broker restarts under live publishing, and the gateway itself is
// killed and started again while masters keep reconnecting. Every process is real and on
// loopback; each case ends with the check that no log line carries a secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "e2e/stack.h"
#include "master.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using Points = std::map<int, double>;

constexpr int kSingle0 = 25089;  // point number 0 of the monitored points

// What the stack's common addresses hold once the platform's values are in: common address 1
// from the live data, common address 2 from the latest-data query.
const Points kAddress1{{kSingle0, 1}, {kSingle0 + 1, 0}, {kSingle0 + 2, 120}, {kSingle0 + 3, 340}};
const Points kAddress2{{kSingle0, 1}};

auto equals(const Points& want) {
  return [want](const Points& got) { return got == want; };
}

class Chaos : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stack) {
      EXPECT_THAT(stack->LinesWithSecrets(), IsEmpty());
    }
  }
  std::unique_ptr<Stack> stack;
};

TEST_F(Chaos, EtcdStoppedAndRestartedWhileTheGatewayRuns) {
  stack = std::make_unique<Stack>();
  ASSERT_EQ(stack->GiUntil(1, equals(kAddress1), 20s).status, 0) << stack->GatewayLog();
  ASSERT_EQ(stack->GiUntil(2, equals(kAddress2), 20s).status, 0) << stack->GatewayLog();

  // etcd is read at start-up and followed for the registry: with it gone the gateway answers
  // from its cache and reaches the platform through the nodes it already knows.
  stack->etcd().Stop();
  // The gateway notices (its registry watch ends) and keeps trying to read the registry.
  ASSERT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "registry read of core failed", 30s, 2)) << stack->GatewayLog();
  MasterRun cached = stack->Master({"gi"}, 1);
  EXPECT_EQ(cached.status, 0) << cached.output;
  EXPECT_EQ(cached.Points("gi", 1), kAddress1) << cached.output;
  MasterRun queried = stack->Master({"gi"}, 2);
  EXPECT_EQ(queried.status, 0) << queried.output << stack->GatewayLog();
  EXPECT_EQ(queried.Points("gi", 2), kAddress2) << queried.output;

  // Back again, the registry follows etcd: with the platform's data service taken out of it the
  // points that need the query are answered invalid (the session goes on), and a registration put
  // back serves their values again.
  stack->etcd().Start();
  ASSERT_EQ(stack->etcd().Ctl({"del", "--prefix", "/microservices/core/"}), 0);
  auto answeredInvalid = [](const MasterRun& r) {
    if (r.status != 0) return false;
    for (const auto& l : r.lines) {
      if (l.value("step", "") == "gi" && (l.value("quality", 0) & 0x80) != 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(fixtures::WaitUntil([&] { return answeredInvalid(stack->Master({"gi"}, 2)); }, 60s))
      << stack->GatewayLog();
  const std::string entry =
      R"({"id":"chaos","name":"core","version":"chaos","metadata":{},"endpoints":["grpc://127.0.0.1:)" +
      std::to_string(stack->simulatorPort()) + R"(?isSecure=false"]})";
  ASSERT_EQ(stack->etcd().Ctl({"put", "/microservices/core/chaos", entry}), 0);
  MasterRun again = stack->GiUntil(2, equals(kAddress2), 60s);
  EXPECT_EQ(again.status, 0) << again.output << stack->GatewayLog();
  EXPECT_EQ(again.Points("gi", 2), kAddress2) << again.output;
  EXPECT_EQ(stack->GiUntil(1, equals(kAddress1), 20s).Points("gi", 1), kAddress1);
  EXPECT_TRUE(stack->gateway().Running());
}

TEST_F(Chaos, ThePlatformKilledAndRestartedStartsTheGatewayAgain) {
  stack = std::make_unique<Stack>();
  ASSERT_EQ(stack->GiUntil(1, equals(kAddress1), 20s).status, 0) << stack->GatewayLog();
  const std::size_t startsBefore = Stack::Count(stack->gatewayLogFile(), "start: 接收到开始请求");

  const std::size_t dialsBefore = Stack::Count(stack->gatewayLogFile(), "连接数据中转服务: 配置=");
  stack->simulator().KillGroup(SIGKILL);
  ASSERT_EQ(stack->simulator().Wait(10s), 128 + SIGKILL);
  // Away long enough for the health check to give up on the link and dial anew.
  ASSERT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "健康检查: 健康检查第 4 次错误", 60s)) << stack->GatewayLog();
  ASSERT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "连接数据中转服务: 配置=", 30s, dialsBefore + 1));
  // Without the platform the station serves what it holds.
  MasterRun meanwhile = stack->Master({"gi"}, 1);
  EXPECT_EQ(meanwhile.status, 0) << meanwhile.output;
  EXPECT_EQ(meanwhile.Points("gi", 1), kAddress1) << meanwhile.output;

  // The link finds the new platform, which starts the gateway once more; the start replaces
  // the cache, which the platform's live data and latest-data query fill again.
  stack->StartSimulator();
  ASSERT_TRUE(Stack::WaitFor(stack->simulatorLogFile(), "status=true", 90s, 2))
      << stack->SimulatorLog() << stack->GatewayLog();
  EXPECT_GT(Stack::Count(stack->gatewayLogFile(), "start: 接收到开始请求"), startsBefore);
  MasterRun live = stack->GiUntil(1, equals(kAddress1), 30s);
  EXPECT_EQ(live.status, 0) << live.output;
  EXPECT_EQ(live.Points("gi", 1), kAddress1) << live.output << stack->GatewayLog();
  MasterRun queried = stack->GiUntil(2, equals(kAddress2), 30s);
  EXPECT_EQ(queried.Points("gi", 2), kAddress2) << queried.output << stack->GatewayLog();
  EXPECT_TRUE(stack->gateway().Running());
}

// A site powered on at once: the gateway starts before etcd answers. Start-up waits (each dial
// bounded by a 1 s time-out here, so a single attempt would fail) and serves once etcd is there.
TEST_F(Chaos, TheGatewayStartedWhileEtcdIsDownServesOnceEtcdAnswers) {
  StackOptions opts;
  opts.gatewayEnv = {{"ETCD.DIALTIMEOUT", "1"}};
  stack = std::make_unique<Stack>(opts);
  ASSERT_EQ(stack->GiUntil(1, equals(kAddress1), 20s).status, 0) << stack->GatewayLog();

  stack->gateway().Stop();
  stack->etcd().Stop();
  stack->LaunchGateway();
  std::this_thread::sleep_for(3s);
  stack->etcd().Start();
  stack->WaitGatewayStarted();
  EXPECT_GE(Stack::Count(stack->gatewayLogFile(), "启动等待: etcd未应答"), 1u) << stack->GatewayLog();
  EXPECT_GE(Stack::Count(stack->gatewayLogFile(), "启动等待: etcd已应答"), 1u) << stack->GatewayLog();
  MasterRun gi = stack->GiUntil(1, equals(kAddress1), 30s);
  EXPECT_EQ(gi.Points("gi", 1), kAddress1) << gi.output << stack->GatewayLog();
  MasterRun queried = stack->GiUntil(2, equals(kAddress2), 30s);
  EXPECT_EQ(queried.Points("gi", 2), kAddress2) << queried.output << stack->GatewayLog();
  EXPECT_TRUE(stack->gateway().Running());
}

// The qualities of common address 1's points in a general interrogation, by address.
std::map<int, int> qualities(const MasterRun& r) {
  std::map<int, int> out;
  for (const auto& l : r.lines) {
    if (l.value("step", "") != "gi" || l.value("ca", -1) != 1 || !l.contains("ioa")) continue;
    out[l["ioa"].get<int>()] = l.value("quality", -1);
  }
  return out;
}

// RabbitMQ restarted while the platform publishes: the values turn not topical while it is away
// and, once the transport has connected and subscribed again by itself, fresh values clear it.
TEST_F(Chaos, RabbitMQRestartedUnderLivePublishingValuesFlowAgainAndLoseTheirNotTopical) {
  StackOptions opts;
  opts.queue = "rabbit";
  opts.simRate = 20;
  opts.extraConfig = "iec104:\n  profile: standard\n";
  stack = std::make_unique<Stack>(opts);
  constexpr int kNotTopical = 0x40;
  auto allQualities = [&](const std::function<bool(int)>& ok) {
    return [&, ok](const MasterRun& r) {
      auto q = qualities(r);
      if (r.status != 0 || q.size() != kAddress1.size()) return false;
      for (const auto& [ioa, quality] : q) {
        if (!ok(quality)) return false;
      }
      return true;
    };
  };
  auto giUntil = [&](const std::function<bool(const MasterRun&)>& done, std::chrono::seconds bound) {
    MasterRun last;
    fixtures::WaitUntil(
        [&] {
          last = stack->Master({"gi"}, 1);
          return done(last);
        },
        bound);
    return last;
  };
  MasterRun good = giUntil(allQualities([](int q) { return q == 0; }), 60s);
  ASSERT_TRUE(allQualities([](int q) { return q == 0; })(good)) << good.output << stack->GatewayLog();

  stack->rabbit().Stop();
  MasterRun away = giUntil(allQualities([](int q) { return (q & kNotTopical) != 0; }), 60s);
  EXPECT_TRUE(allQualities([](int q) { return (q & kNotTopical) != 0; })(away)) << away.output << stack->GatewayLog();

  stack->rabbit().Start();
  MasterRun back = giUntil(allQualities([](int q) { return q == 0; }), 120s);
  EXPECT_TRUE(allQualities([](int q) { return q == 0; })(back)) << back.output << stack->GatewayLog();
  EXPECT_EQ(Stack::Count(stack->gatewayLogFile(), "rabbitmq连接断开"), 1u) << stack->GatewayLog();
  EXPECT_EQ(Stack::Count(stack->gatewayLogFile(), "rabbitmq已重新连接"), 1u) << stack->GatewayLog();
  EXPECT_TRUE(stack->gateway().Running());
}

// Publishes field "v" of the stack's test records from the test process, as the platform would,
// reconnecting by itself when the broker goes away.
class Publisher {
 public:
  explicit Publisher(Stack& s) : client_("tcp://127.0.0.1:" + std::to_string(s.broker().port()), "chaos-publisher") {
    ::mqtt::connect_options o;
    o.set_user_name("relay");
    o.set_password(s.secrets().mqttPassword);
    o.set_clean_session(true);
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    o.set_automatic_reconnect(std::chrono::milliseconds(100), std::chrono::seconds(1));
    client_.connect(o)->wait();
  }
  ~Publisher() {
    try {
      client_.disconnect()->wait_for(5s);
    } catch (const ::mqtt::exception&) {
    }
  }

  // Hands record `record`'s next value to the client; false while the broker is away (or while
  // the client holds 100 messages not yet sent). With `sent`, returns once the value is on its
  // way to the broker.
  bool Publish(int record, int value, bool sent = false) {
    const std::string payload = R"({"tableId":"t3","tableDataId":"q)" + std::to_string(record) + R"(","fields":{"v":)" +
                                std::to_string(value) + R"(},"source":"chaos","time":1765800000000})";
    try {
      auto tok = client_.publish(std::string("data/") + Stack::kProject + "/t3/q" + std::to_string(record),
                                 payload.data(), payload.size(), 0, false);
      return !sent || tok->wait_for(10s);
    } catch (const ::mqtt::exception& e) {
      lastError_ = e.what();
      return false;
    }
  }
  const std::string& LastError() const { return lastError_; }
  // Waits until the broker has taken everything handed over so far: a QoS 1 message after
  // them on the same connection is acknowledged only once they have been read.
  void Fence() {
    auto tok = client_.publish("chaos/fence", "f", 1, 1, false);
    if (!tok->wait_for(20s)) throw std::runtime_error("the broker did not acknowledge the fence");
  }

 private:
  ::mqtt::async_client client_;
  std::string lastError_;
};

TEST_F(Chaos, TheBrokerRestartedUnderLivePublishingAndTheLastValueOfEachPointWins) {
  constexpr int kRecords = 4;
  StackOptions opts;
  opts.testRecords = kRecords;
  stack = std::make_unique<Stack>(opts);
  Publisher pub(*stack);

  // Bursts of consecutive values per record, so that messages of one record follow each
  // other closely on the gateway's side too.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::vector<int> last(kRecords, 0);  // the latest value handed over per record
  std::thread publishing([&] {
    std::unique_lock lk(mu);
    while (!stop) {
      for (int r = 0; r < kRecords; ++r) {
        for (int j = 0; j < 10; ++j) {
          if (!pub.Publish(r, last[r] + 1)) break;
          ++last[r];
        }
      }
      cv.wait_for(lk, 20ms, [&] { return stop; });
    }
  });
  auto stopPublishing = [&] {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (publishing.joinable()) publishing.join();
  };
  auto above = [&](const std::vector<int>& floor) {
    return [floor](const Points& p) {
      for (int r = 0; r < static_cast<int>(floor.size()); ++r) {
        auto it = p.find(kSingle0 + r);
        if (it == p.end() || it->second <= floor[r]) return false;
      }
      return true;
    };
  };

  MasterRun flowing = stack->GiUntil(3, above(std::vector<int>(kRecords, 0)), 30s);
  if (flowing.status != 0 || !above(std::vector<int>(kRecords, 0))(flowing.Points("gi", 3))) {
    stopPublishing();
    FAIL() << "live values never arrived: " << flowing.output << stack->GatewayLog();
  }

  std::vector<int> beforeRestart;
  {
    std::lock_guard lk(mu);
    beforeRestart = last;
  }
  stack->broker().Stop();
  stack->broker().Start();
  // The gateway subscribes again on its own; values published after that reach the masters.
  MasterRun again = stack->GiUntil(3, above(beforeRestart), 60s);
  stopPublishing();
  ASSERT_TRUE(above(beforeRestart)(again.Points("gi", 3))) << again.output << stack->GatewayLog();

  // A last burst per record; whatever order the gateway handles them in, each point must end
  // at the value published last.
  Points want;
  for (int r = 0; r < kRecords; ++r) {
    for (int j = 0; j < 50; ++j) ASSERT_TRUE(pub.Publish(r, ++last[r], true)) << pub.LastError();
    want[kSingle0 + r] = last[r];
  }
  pub.Fence();
  MasterRun settled = stack->GiUntil(3, equals(want), 30s);
  EXPECT_EQ(settled.Points("gi", 3), want) << settled.output;
  EXPECT_TRUE(stack->gateway().Running());
}

// Masters that connect, interrogate common address 1 and disconnect, again and again, with a
// short pause after each run, as a SCADA master reconnects to a station it lost.
class ReconnectingMasters {
 public:
  explicit ReconnectingMasters(int port) : port_(port), thread_([this] { run(); }) {}
  ~ReconnectingMasters() { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Runs so far that ended without an error and got `want`, and runs that failed.
  int Served(const Points& want) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& p : served_) n += p == want;
    return n;
  }
  int Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }
  std::string LastFailure() {
    std::lock_guard lk(mu_);
    return lastFailure_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      lk.unlock();
      master104::Options o;
      o.port = static_cast<uint16_t>(port_);
      o.ca = 1;
      o.timeout = 5s;
      o.steps = {master104::Step{}};
      std::ostringstream out;
      master104::Master m(o, out);
      auto failure = m.Run();
      Points got;
      for (const auto& p : m.points()) got[static_cast<int>(p.ioa)] = p.value;
      lk.lock();
      if (failure) {
        ++failed_;
        lastFailure_ = failure->text();
      } else {
        served_.push_back(std::move(got));
      }
      cv_.wait_for(lk, 100ms, [&] { return stop_; });
    }
  }

  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Points> served_;
  int failed_ = 0;
  std::string lastFailure_;
  std::thread thread_;
};

TEST_F(Chaos, TheGatewayKilledAndRestartedServesReconnectingMastersAgain) {
  stack = std::make_unique<Stack>();
  ASSERT_EQ(stack->GiUntil(1, equals(kAddress1), 20s).status, 0) << stack->GatewayLog();
  ReconnectingMasters masters(stack->iecPort());
  ASSERT_TRUE(fixtures::WaitUntil([&] { return masters.Served(kAddress1) > 0; }, 30s)) << masters.LastFailure();

  stack->gateway().KillGroup(SIGKILL);
  ASSERT_EQ(stack->gateway().Wait(10s), 128 + SIGKILL);
  const int failedBefore = masters.Failed();
  ASSERT_TRUE(fixtures::WaitUntil([&] { return masters.Failed() > failedBefore; }, 30s));
  const int servedWhileDown = masters.Served(kAddress1);

  // Started again as a supervisor would, with nothing else done by hand.
  stack->StartGateway();
  EXPECT_TRUE(fixtures::WaitUntil([&] { return masters.Served(kAddress1) > servedWhileDown; }, 60s))
      << masters.LastFailure() << stack->GatewayLog();
  masters.Stop();
}

}  // namespace
}  // namespace relay::e2e
