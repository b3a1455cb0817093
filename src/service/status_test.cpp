// The status page through the real diagnostics endpoint, over a running service with masters in
// different states.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/diagnostics.h"
#include "data_relay/diagnostics_server.h"
#include "data_relay/status_page.h"
#include "fixtures/log_capture.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Asdu;
using testsupport::Bytes;
using testsupport::Frame;
using testsupport::Hex;
using testsupport::RawMaster;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture builds the server but does not start it; a test calls Start with its own document.
// The status provider captures the fixture and asks the server for its tables only when called, so
// the page reflects the service at that moment.
class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::RegisterStatus("service", [this] { return server->StatusTables(); });
    // Port 0 lets the system pick a free port, so parallel runs don't collide. Binding comes
    // before the thread starts, because the tests read the chosen port from Port.
    ASSERT_FALSE(diagnostics.Bind("127.0.0.1", 0));
    serving = std::thread([this] { diagnostics.Serve(); });
  }
  void TearDown() override {
    // Stop ends Serve, without which the join would wait forever. The provider is removed last but
    // still before the members go, since its lambda holds a pointer to this fixture.
    diagnostics.Stop();
    serving.join();
    diag::UnregisterStatus("service");
  }

  nlohmann::json statusJson() {
    httplib::Client c("127.0.0.1", diagnostics.Port());
    auto res = c.Get("/status.json");
    // Without a response there is no status or body to read, so the exception ends the test with
    // the client's error text.
    if (!res) throw std::runtime_error(httplib::to_string(res.error()));
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return nlohmann::json::parse(res->body);
  }

  // Polls the page until `ok` holds for it (sessions are listed once their accept completed).
  nlohmann::json statusWhen(const std::function<bool(const nlohmann::json&)>& ok) {
    nlohmann::json j;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The page is fetched at least once. On timeout the last page is returned without a failure,
    // so callers assert the condition again and can print what they got.
    do {
      j = statusJson();
      if (ok(j)) return j;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return j;
  }

  // Members are destroyed in reverse order, so the log capture, declared first, outlives the
  // server and everything else that may log.
  fixtures::LogCapture logs;
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server = NewDriverIEC104Server();
  data_relay::DiagnosticsServer diagnostics;
  std::thread serving;
};

TEST_F(StatusPageTest, ListsTwoMastersInTheirStatesTheCommonAddressesAndTheQueue) {
  // Common address 1 gets two points and no command, common address 7 one point and one command;
  // the counts checked further down follow from this.
  const std::string doc = testsupport::ServiceDocument()
                              .profile("standard")
                              .tag(1, 1, 0, "t1", "r1", "on")
                              .tag(1, 9, 1, "t1", "r1", "level")
                              .tag(7, 13, 0, "t2", "r2", "flow")
                              .command(7, 0, "t2", "r2", "open")
                              .text();
  ASSERT_FALSE(server->Start(Context::Background(), *app, doc));
  // One value of common address 1, measured ten seconds ago.
  const nlohmann::json msg{
      {"tableId", "t1"}, {"tableDataId", "r1"}, {"time", nowMillis() - 10'000}, {"fields", {{"on", 1}}}};
  // deliver returns the number of handlers called, so a positive result proves that Start
  // subscribed to the queue.
  ASSERT_GT(mq->deliver("data/p1/t1/r1", msg.dump()), 0);

  // One master starts data transfer and interrogates common address 1; the other only connects.
  RawMaster started(server->ListenPort());
  ASSERT_EQ(started.startDataTransfer(testsupport::CommonAddresses(doc)), 2);
  // Type 0x64 is an interrogation, 0x01 says one object, cause 6 is activation and 1 is the common
  // address. The object address is three zero octets, and the qualifier 0x14 (20) asks for the
  // whole station.
  started.send(RawMaster::IFrame(0, 0, Asdu(0x64, 0x01, 6, 1, {0, 0, 0, 0x14})));
  // Reads on to the activation termination, cause 10, so that everything the interrogation
  // triggers has been sent before the counters are checked: 1 + 2 + 1 + 2 + 1 = 7 frames. The mask
  // 0x3F drops the test and negative bits, so 0x4A would also read as 10. The limit of 20 frames
  // keeps the loop finite.
  for (int i = 0; i < 20; ++i) {
    const Frame f = Frame::Parse(started.readFrame());
    if (f.isI && f.type == 0x64 && (f.cause & 0x3F) == 10) break;
  }
  // Connects only after the first master is done, which fixes the order of the two sessions on the
  // page.
  RawMaster idle(server->ListenPort());

  const auto j = statusWhen([](const nlohmann::json& s) { return s["sessions"].size() == 2; });
  ASSERT_EQ(j["sessions"].size(), 2u) << j.dump(2);
  const auto& first = j["sessions"][0];  // by connection time: the started master first
  const auto& second = j["sessions"][1];
  for (const auto* s : {&first, &second}) {
    EXPECT_EQ((*s)["profile"], "standard");
    EXPECT_TRUE((*s)["redundancyGroup"].is_null());
    EXPECT_EQ((*s)["k"], 12);
    EXPECT_EQ((*s)["w"], 8);
    EXPECT_EQ((*s)["eventsDropped"], 0);
    // rfind with position 0 is a prefix test; the port after the colon differs from run to run.
    // The time below is checked by length only, for the same reason.
    EXPECT_EQ((*s)["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << *s;
    EXPECT_EQ((*s)["connectedSince"].get<std::string>().size(), std::string("2026-12-17T01:02:03Z").size());
  }
  EXPECT_EQ(first["state"], "started");
  EXPECT_EQ(first["framesIn"], 2);  // STARTDT act and the interrogation
  // STARTDT con, the end of initialisation of common addresses 1 and 7, the confirmation, two data
  // frames (single points, normalised values), the termination.
  EXPECT_EQ(first["framesOut"], 7);
  EXPECT_EQ(second["state"], "stopped");
  // Connecting alone exchanges no frames, so a master that never sends STARTDT stays at zero both
  // ways.
  EXPECT_EQ(second["framesIn"], 0);
  EXPECT_EQ(second["framesOut"], 0);
  EXPECT_EQ(second["unacknowledgedSent"], 0);
  EXPECT_NE(first["address"], second["address"]);

  ASSERT_EQ(j["commonAddresses"].size(), 2u) << j.dump(2);
  const auto& ca1 = j["commonAddresses"][0];
  EXPECT_EQ(ca1["commonAddress"], 1);
  EXPECT_EQ(ca1["points"], 2);
  EXPECT_EQ(ca1["commands"], 0);
  // Only "on" was delivered; "level" counts as a point but has no value yet.
  EXPECT_EQ(ca1["withValue"], 1);
  EXPECT_EQ(ca1["notTopical"], 0);
  // The value was stamped ten seconds back; the bound of 9 leaves a second of slack. With a single
  // value, the newest and the oldest age are the same.
  EXPECT_GE(ca1["newestAgeSeconds"].get<double>(), 9.0);
  EXPECT_EQ(ca1["newestAgeSeconds"], ca1["oldestAgeSeconds"]);
  const auto& ca7 = j["commonAddresses"][1];
  EXPECT_EQ(ca7["commonAddress"], 7);
  EXPECT_EQ(ca7["points"], 1);
  EXPECT_EQ(ca7["commands"], 1);
  EXPECT_EQ(ca7["withValue"], 0);
  // With no value there is no age, and the page must say null rather than 0, which would read as
  // just measured.
  EXPECT_TRUE(ca7["newestAgeSeconds"].is_null());

  ASSERT_EQ(j["queue"].size(), 1u);
  EXPECT_EQ(j["queue"][0]["state"], "subscribed");
  EXPECT_EQ(j["queue"][0]["messages"], 1);
  EXPECT_TRUE(j["queue"][0]["lastMessage"].is_string());

  // The page itself: both masters with their states, nothing loaded from elsewhere.
  httplib::Client c("127.0.0.1", diagnostics.Port());
  auto page = c.Get("/status");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const auto& want :
       {first["address"].get<std::string>(), second["address"].get<std::string>(), std::string("<td>started</td>"),
        std::string("<td>stopped</td>"), std::string("<td>subscribed</td>")}) {
    EXPECT_NE(page->body.find(want), std::string::npos) << want;
  }
  for (const char* external : {"src=", "http://", "https://", "<link", "@import", "url("}) {
    EXPECT_EQ(page->body.find(external), std::string::npos) << external;
  }

  // A lost queue connection shows, and marks the value not topical; a master that leaves is gone.
  ASSERT_FALSE(server->Lost(*mq));
  idle.close();
  // Only the session's end needs polling: Lost has already returned, so its effects are expected
  // on the same page.
  const auto after = statusWhen([](const nlohmann::json& s) { return s["sessions"].size() == 1; });
  ASSERT_EQ(after["sessions"].size(), 1u);
  EXPECT_EQ(after["sessions"][0]["state"], "started");
  EXPECT_EQ(after["queue"][0]["state"], "lost");
  // Rises from 0 to 1, not to 2: the point without a value is not counted.
  EXPECT_EQ(after["commonAddresses"][0]["notTopical"], 1);
}

TEST(StatusPage, EscapesTextAndShowsEmptyCellsAsNone) {
  // The first table has one cell of each kind: text, integer, floating point, boolean and empty.
  // The second has a column but no rows.
  const std::vector<diag::Table> tables{
      {"things",
       "Things <&>",
       {"name", "count", "ratio", "flag", "empty"},
       {{std::string("<script>\"x\"\n</script>"), int64_t{3}, 1.5, true, diag::Value{}}}},
      {"nothing", "Nothing", {"a"}, {}},
  };
  // A fixed time makes generatedAt predictable: 1,800,000,000 seconds after the start of 1970 is
  // 08:00 UTC on 15 January 2027.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto j = nlohmann::json::parse(data_relay::StatusJson(tables, now));
  EXPECT_EQ(j["generatedAt"], "2027-01-15T08:00:00Z");
  // JSON must return the text unchanged, quotes and line break included; the HTML entities belong
  // to the page alone.
  EXPECT_EQ(j["things"][0]["name"], "<script>\"x\"\n</script>");
  EXPECT_EQ(j["things"][0]["count"], 3);
  EXPECT_EQ(j["things"][0]["ratio"], 1.5);
  EXPECT_EQ(j["things"][0]["flag"], true);
  EXPECT_TRUE(j["things"][0]["empty"].is_null());
  EXPECT_TRUE(j["nothing"].is_array() && j["nothing"].empty());

  const std::string html = data_relay::StatusHtml(tables, now);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // The searched text stops before the line break, so the test does not fix how that is rendered.
  EXPECT_NE(html.find("&lt;script&gt;&quot;x&quot;"), std::string::npos);
  EXPECT_NE(html.find("Things &lt;&amp;&gt;"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"none\">none</span>"), std::string::npos);
}

}  // namespace
}  // namespace relay::service
