/*
 * Tests the link client against a real gRPC server on the loopback address, whose fake service
 * answers health calls, sends queued requests and collects the results. A recording service stands
 * behind the client, and a log sink captures its JSON lines. Since the link works in its own
 * threads, the tests poll with a time limit instead of expecting an order, and take the fakes'
 * mutexes before reading their fields. Many checks look for exact log texts, so a changed message
 * in the client can fail a test here.
 */
#include "data_relay/link.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "datarelay/data_relay.grpc.pb.h"
#include "logger/logger.h"
#include "metrics/test_exposition.h"

namespace relay::data_relay {
namespace {

using namespace std::chrono_literals;
namespace pb = ::datarelay;

// Waits until `pred` holds, at most `bound`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Asks once more after the time is up, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

class CaptureSink : public logger::Sink {
 public:
  // The link, stream and handler threads all log through this sink, hence the mutex.
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int count(const std::string& text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The platform's data relay service, as far as an instance sees it.
class FakeDataRelayService final : public pb::DataRelayInstanceService::Service {
 public:
  ::grpc::Status HealthCheck(::grpc::ServerContext*, const pb::HealthCheckRequest* req,
                             pb::HealthCheckResponse* resp) override {
    std::lock_guard lk(mu);
    ++healthCalls;
    lastHealth = *req;
    *resp = health;
    return ::grpc::Status::OK;
  }

  ::grpc::Status StartStream(::grpc::ServerContext* ctx,
                             ::grpc::ServerReaderWriter<pb::DataRelayInstanceStartRequest, pb::Result>* rw) override {
    {
      std::lock_guard lk(mu);
      ++startStreams;
      for (auto& [k, v] : ctx->client_metadata())
        metadata[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    return serve(ctx, rw, startQueue);
  }

  ::grpc::Status HttpProxyStream(::grpc::ServerContext* ctx,
                                 ::grpc::ServerReaderWriter<pb::HttpProxyRequest, pb::Result>* rw) override {
    {
      std::lock_guard lk(mu);
      ++proxyStreams;
      // The attempt is counted before it is refused. The client has already opened its side by
      // then and learns of the refusal when its read fails.
      if (rejectProxy) return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no proxy");
    }
    return serve(ctx, rw, proxyQueue);
  }

  void sendStart(pb::DataRelayInstanceStartRequest r) {
    std::lock_guard lk(mu);
    startQueue.push_back(std::move(r));
    cv.notify_all();
  }
  void sendProxy(pb::HttpProxyRequest r) {
    std::lock_guard lk(mu);
    proxyQueue.push_back(std::move(r));
    cv.notify_all();
  }
  // Returns a copy, because the vector can grow and move its elements as soon as the lock is
  // released.
  std::optional<pb::Result> result(const std::string& request) {
    std::lock_guard lk(mu);
    for (auto& r : results) {
      if (r.request() == request) return r;
    }
    return std::nullopt;
  }

  // Guards the fields below. Tests set them without it only before the server starts, when no
  // handler can be running.
  std::mutex mu;
  std::condition_variable cv;
  pb::HealthCheckResponse health;
  pb::HealthCheckRequest lastHealth;
  int healthCalls = 0;
  int startStreams = 0;
  int proxyStreams = 0;
  bool rejectProxy = false;
  std::map<std::string, std::string> metadata;
  // Belongs to the service and not to one stream, so a request queued while no stream is open goes
  // to the next one.
  std::deque<pb::DataRelayInstanceStartRequest> startQueue;
  std::deque<pb::HttpProxyRequest> proxyQueue;
  std::vector<pb::Result> results;

 private:
  template <class Req>
  ::grpc::Status serve(::grpc::ServerContext* ctx, ::grpc::ServerReaderWriter<Req, pb::Result>* rw,
                       std::deque<Req>& queue) {
    // Serves one stream from two sides: a reader thread stores results while this thread writes
    // queued requests. gRPC allows one reader and one writer at the same time.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      pb::Result r;
      while (rw->Read(&r)) {
        std::lock_guard lk(mu);
        results.push_back(r);
      }
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    while (!done && !ctx->IsCancelled()) {
      // A cancelled call does not signal the condition variable, so the wait ends every 20 ms to
      // let the loop ask IsCancelled.
      cv.wait_for(lk, 20ms, [&] { return !queue.empty() || done; });
      while (!queue.empty()) {
        Req r = queue.front();
        queue.pop_front();
        // Released while writing, so that a slow write does not block the reader, the health call
        // or the test.
        lk.unlock();
        rw->Write(r);
        lk.lock();
      }
    }
    lk.unlock();
    // The reader uses this function's locals and the stream, so it must have ended before the
    // return.
    reader.join();
    return ::grpc::Status::OK;
  }
};

// Notes what each call received and picks its outcome from the input: "throw" raises an exception,
// empty start data gives an error, other start data succeeds, and any other proxy request fails
// with a fixed error. The mutex is needed because each request arrives on its own thread.
class RecordingService : public DataRelay {
 public:
  Result<std::string> HttpProxy(const Context& ctx, App&, const std::string& type, const Header& header,
                                const std::string& body) override {
    std::lock_guard lk(mu);
    proxyCalls.push_back({type, header, body, logger::FromModuleContext(ctx)});
    if (type == "throw") throw std::runtime_error("boom");
    return Fail(errs::New("未实现"));
  }
  Error Start(const Context& ctx, App&, const std::string& data) override {
    std::lock_guard lk(mu);
    startData.push_back(data);
    startModules.push_back(logger::FromModuleContext(ctx));
    // Holds the answer for the latest call only.
    hadDeadline = ctx.Deadline().has_value();
    if (data == "throw") throw std::runtime_error("listen tcp :2404: bind: address already in use");
    if (data.empty()) return errs::New("unexpected end of JSON input");
    return {};
  }
  struct ProxyCall {
    std::string type;
    Header header;
    std::string body;
    std::string module;
  };
  std::mutex mu;
  std::vector<std::string> startData;
  std::vector<std::string> startModules;
  std::vector<ProxyCall> proxyCalls;
  bool hadDeadline = false;
};

// Satisfies the interface without doing anything useful: the recording service ignores the app it
// is given, and a call to Start would abort the test run.
class NullApp : public App {
 public:
  std::shared_ptr<apiclient::API> GetAPIClient() const override { return nullptr; }
  std::shared_ptr<mq::MQ> GetMQ() const override { return nullptr; }
  std::string GetProjectId() const override { return "p1"; }
  [[noreturn]] void Start(std::shared_ptr<DataRelay>) override { std::abort(); }
};

// Gives each test its own server, link and captured log. A test sets up the fake, then calls
// startServer and startLink in that order, because config() needs the port that the server was
// given.
struct LinkTest : ::testing::Test {
  void SetUp() override {
    saved = logger::Default();
    logger::Config lc;
    // Level 5 lets debug lines through, and some tests count those.
    lc.Level = 5;
    lc.Format = "json";
    logger::SetDefault(logger::NewLogger(lc, sink));
  }
  void TearDown() override {
    // The link stops first, so its streams are closed before the server shuts down; the old logger
    // returns last, so what they log while stopping still goes to the sink. Tests that stop the
    // link themselves reset the pointer to skip this.
    if (link) link->Stop();
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
    logger::SetDefault(saved);
  }
  void startServer() {
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which gRPC writes to `port` during BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&fake);
    server = b.BuildAndStart();
    ASSERT_NE(server, nullptr);
  }
  grpc::Config config() {
    grpc::Config c;
    c.Host = "127.0.0.1";
    c.Port = port;
    // Short times keep the tests quick: failed health calls repeat after 100 ms, and the streams
    // are first counted after 100 ms * 3 = 300 ms.
    c.WaitTime = 100ms;
    c.Health.RequestTime = 1s;
    c.Health.Retry = 3;
    c.Timeout = 10s;
    return c;
  }
  void startLink(grpc::Config c, Identity id = {"inst-1", "p1", "svc-1", "服务一"}) {
    // Must be a shared_ptr, because the client hands out shared and weak pointers to itself.
    link = std::make_shared<Client>(c, id);
    link->Start(std::make_shared<NullApp>(), svc);
  }

  logger::Logger saved;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  // Declared before the server, which keeps a pointer to it, so the server is destroyed first.
  FakeDataRelayService fake;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  std::shared_ptr<RecordingService> svc = std::make_shared<RecordingService>();
  std::shared_ptr<Client> link;
};

pb::DataRelayInstanceStartRequest startReq(std::string id, std::string data) {
  pb::DataRelayInstanceStartRequest r;
  r.set_request(std::move(id));
  r.set_data(std::move(data));
  return r;
}

// Covers the three ways a start can end: success, a returned error and an exception. The last two
// look alike to the caller, with the same info and the cause in detail.
TEST_F(LinkTest, StartRequestsReachTheServiceAndAreAnswered) {
  fake.health.set_status(pb::HealthCheckResponse::SERVING);
  startServer();
  startLink(config());
  ASSERT_TRUE(eventually([&] { return link->StreamCount() == 2; }));

  fake.sendStart(startReq("r1", R"({"port":2404})"));
  fake.sendStart(startReq("r2", ""));
  fake.sendStart(startReq("r3", "throw"));
  // Waits for all three, since they run in parallel and may be answered in any order.
  ASSERT_TRUE(eventually([&] { return fake.result("r1") && fake.result("r2") && fake.result("r3"); }));

  auto r1 = *fake.result("r1");
  EXPECT_TRUE(r1.status());
  EXPECT_EQ(r1.info(), "ok");
  EXPECT_EQ(r1.detail(), "");
  auto r2 = *fake.result("r2");
  EXPECT_FALSE(r2.status());
  EXPECT_EQ(r2.info(), "执行错误");
  EXPECT_EQ(r2.detail(), "unexpected end of JSON input");
  auto r3 = *fake.result("r3");
  EXPECT_FALSE(r3.status());
  EXPECT_EQ(r3.info(), "执行错误");
  EXPECT_EQ(r3.detail(), "listen tcp :2404: bind: address already in use");

  std::lock_guard lk(svc->mu);
  EXPECT_EQ(svc->startData.size(), 3u);
  for (auto& m : svc->startModules) EXPECT_EQ(m, "启动服务");
  EXPECT_TRUE(svc->hadDeadline);
}

// Sends one request with broken headers, one that the service refuses and one that makes it throw.
// Each must be answered with its own info text, and none may end the stream for the others.
TEST_F(LinkTest, HttpProxyRequests) {
  fake.health.set_status(pb::HealthCheckResponse::SERVING);
  startServer();
  startLink(config());
  ASSERT_TRUE(eventually([&] { return link->StreamCount() == 2; }));

  pb::HttpProxyRequest bad;
  bad.set_request("p1");
  bad.set_headers("{not json");
  fake.sendProxy(bad);
  pb::HttpProxyRequest good;
  good.set_request("p2");
  good.set_type("GET");
  good.set_headers(R"({"Accept":["a","b"]})");
  good.set_data("body");
  fake.sendProxy(good);
  pb::HttpProxyRequest boom;
  // Leaves the headers empty, which must count as no headers and not as bad JSON.
  boom.set_request("p3");
  boom.set_type("throw");
  fake.sendProxy(boom);
  ASSERT_TRUE(eventually([&] { return fake.result("p1") && fake.result("p2") && fake.result("p3"); }));

  auto r1 = *fake.result("p1");
  EXPECT_FALSE(r1.status());
  EXPECT_EQ(r1.info(), "解析请求头错误");
  EXPECT_FALSE(r1.detail().empty());
  auto r2 = *fake.result("p2");
  EXPECT_FALSE(r2.status());
  EXPECT_EQ(r2.info(), "执行请求错误");
  EXPECT_EQ(r2.detail(), "未实现");
  auto r3 = *fake.result("p3");
  EXPECT_FALSE(r3.status());
  EXPECT_EQ(r3.info(), "boom");
  EXPECT_EQ(r3.detail(), "boom");

  std::lock_guard lk(svc->mu);
  ASSERT_EQ(svc->proxyCalls.size(), 2u);  // the request with bad headers never reached the service
  // The two calls ran on separate threads, so the GET request may be in either place.
  const auto& call = svc->proxyCalls[0].type == "GET" ? svc->proxyCalls[0] : svc->proxyCalls[1];
  EXPECT_EQ(call.body, "body");
  EXPECT_EQ(call.module, "Http代理");
  EXPECT_EQ(call.header.at("Accept"), (std::vector<std::string>{"a", "b"}));
}

// The streams send the identity as hexadecimal metadata, while the health call sends the same
// values as plain message fields.
TEST_F(LinkTest, StreamMetadataIsHexAndHealthCallCarriesIdentity) {
  fake.health.set_status(pb::HealthCheckResponse::NOT_SERVING);
  startServer();
  startLink(config());
  ASSERT_TRUE(eventually([&] { return link->StreamCount() == 2; }));
  // Several health answers must have passed before the checks below can show that NOT_SERVING did
  // not cause a rebuild.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(fake.mu);
    return fake.healthCalls >= 3;
  }));
  std::lock_guard lk(fake.mu);
  // Byte by byte: i 69, n 6e, s 73, t 74, - 2d, 1 31.
  EXPECT_EQ(fake.metadata["instanceid"], "696e73742d31");
  EXPECT_EQ(fake.metadata["projectid"], "7031");
  EXPECT_EQ(fake.metadata["id"], "7376632d31");
  EXPECT_EQ(fake.metadata["name"], "e69c8de58aa1e4b880");  // 服务一 in UTF-8
  EXPECT_EQ(fake.lastHealth.service(), "inst-1");
  EXPECT_EQ(fake.lastHealth.projectid(), "p1");
  EXPECT_EQ(fake.lastHealth.type(), "svc-1");
  // NOT_SERVING keeps the link: one stream of each kind, no rebuild.
  EXPECT_EQ(fake.startStreams, 1);
  // The line is written for SERVING only.
  EXPECT_EQ(sink->count("健康检查: 正常"), 0);
}

// Errors inside a SERVING answer are only logged and leave the link up, while SERVICE_UNKNOWN
// makes the client build it again.
TEST_F(LinkTest, ServingErrorsAreLoggedAndServiceUnknownRebuilds) {
  fake.health.set_status(pb::HealthCheckResponse::SERVING);
  auto* e1 = fake.health.add_errors();
  e1->set_code(pb::Error::Start);
  e1->set_message("启动失败");
  auto* e2 = fake.health.add_errors();
  // A value that codeName has no name for, so the log must show the bare number.
  e2->set_code(static_cast<pb::Error::ErrorCode>(7));
  e2->set_message("x");
  startServer();
  startLink(config());
  ASSERT_TRUE(eventually([&] { return sink->count("健康检查: code=7,错误=x") >= 1; }));
  EXPECT_GE(sink->count("健康检查: code=Start,错误=启动失败"), 1);

  {
    std::lock_guard lk(fake.mu);
    // Clear drops the two errors along with the status. The lock is needed now, because the server
    // is answering health calls meanwhile.
    fake.health.Clear();
    fake.health.set_status(pb::HealthCheckResponse::SERVICE_UNKNOWN);
  }
  ASSERT_TRUE(eventually([&] { return sink->count("健康检查: 服务端未找到本驱动服务") >= 1; }));
  // The link is built again: new streams are opened.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(fake.mu);
    return fake.startStreams >= 2;
  }));
}

// A Retry of 3 means four failed calls before the link is given up: attempts 1 to 4 are logged,
// never a fifth, and then the channel is made again.
TEST_F(LinkTest, UnreachableServiceIsRetriedThenRebuilt) {
  // Started and shut down only to learn a port on which nothing listens any more.
  startServer();
  int deadPort = port;
  server->Shutdown(std::chrono::system_clock::now());
  server.reset();
  port = deadPort;
  startLink(config());
  // With 1 s per call and 100 ms between calls, four attempts take at most about 4.4 s, well
  // inside the limit.
  ASSERT_TRUE(eventually([&] { return sink->count("健康检查: 健康检查第 4 次错误") >= 1; }, 30s));
  for (int n = 1; n <= 4; ++n) EXPECT_GE(sink->count(Format("健康检查: 健康检查第 %d 次错误", n)), 1);
  EXPECT_EQ(sink->count("健康检查: 健康检查第 5 次错误"), 0);
  // Logged once for each channel made, so a second line proves the rebuild.
  ASSERT_TRUE(eventually([&] { return sink->count("连接数据中转服务: 配置=") >= 2; }, 30s));
}

// The service is healthy but refuses every proxy stream, so only the stream count can reveal the
// trouble.
TEST_F(LinkTest, TooFewStreamsRebuildTheLink) {
  fake.health.set_status(pb::HealthCheckResponse::SERVING);
  fake.rejectProxy = true;
  startServer();
  startLink(config());
  // The refused stream is opened again and again and counts for a moment each time, so a check may
  // happen to see two; the long limit leaves room for a later one to see one.
  ASSERT_TRUE(eventually([&] { return sink->count("健康检查: 找到流数量不匹配,应为=2,实际为=1") >= 1; }, 30s));
  EXPECT_GE(sink->count("httpProxy: stream创建错误"), 1);
}

// Stop must wait for everything: when it returns, both streams are counted down and the health
// check has logged its end.
TEST_F(LinkTest, StopEndsTheLinkAndLogsTheSecondClose) {
  fake.health.set_status(pb::HealthCheckResponse::SERVING);
  startServer();
  startLink(config());
  ASSERT_TRUE(eventually([&] { return link->StreamCount() == 2; }));
  link->Stop();
  EXPECT_EQ(link->StreamCount(), 0);
  EXPECT_EQ(sink->count("停止连接"), 1);
  EXPECT_EQ(sink->count("健康检查: 停止"), 1);
  // Both Stop and the link thread close the channel. The first does the work and the second logs
  // this line, so exactly one is expected.
  EXPECT_EQ(sink->count("关闭grpc连接. "), 1);
  link.reset();
}

// Follows the two gauges through serving, not serving, serving again and stopped.
TEST_F(LinkTest, ItsStateAndStreamsShowInTheMetrics) {
  using metrics::testexposition::Current;
  fake.health.set_status(pb::HealthCheckResponse::SERVING);
  startServer();
  startLink(config());
  ASSERT_TRUE(eventually([&] { return Current("iec104_relay_link_up") == 1; }));
  ASSERT_TRUE(eventually([&] { return Current("iec104_relay_link_streams_open") == 2; }));

  // Answered but not serving: the link stays, yet it is not up.
  {
    std::lock_guard lk(fake.mu);
    fake.health.set_status(pb::HealthCheckResponse::NOT_SERVING);
  }
  ASSERT_TRUE(eventually([&] { return Current("iec104_relay_link_up") == 0; }));
  // Only the state changed: a health answer other than SERVING leaves both streams open.
  EXPECT_EQ(Current("iec104_relay_link_streams_open"), 2);
  {
    std::lock_guard lk(fake.mu);
    fake.health.set_status(pb::HealthCheckResponse::SERVING);
  }
  ASSERT_TRUE(eventually([&] { return Current("iec104_relay_link_up") == 1; }));

  link->Stop();
  // Can be read without polling, because Stop sets the state after the link thread has ended.
  EXPECT_EQ(Current("iec104_relay_link_up"), 0);
  EXPECT_EQ(Current("iec104_relay_link_streams_open"), 0);
  link.reset();
}

}  // namespace
}  // namespace relay::data_relay
