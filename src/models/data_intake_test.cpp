#include "models/data_intake.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "metrics/test_exposition.h"

namespace relay::models {
namespace {

class Lines : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class DataIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = logger::Default();
    sink = std::make_shared<Lines>();
    logger::Config c;
    c.Level = 5;
    c.Format = "json";
    logger::SetDefault(logger::NewLogger(c, sink));
  }
  void TearDown() override { logger::SetDefault(previous); }

  std::optional<GeneralTagInfo> get(const std::string& p, const std::string& t, const std::string& r,
                                      const std::string& f) {
    return cache.Get(p)->Get(t)->Get(r)->GetTag(f);
  }
  bool logged(std::string_view text) {
    for (const auto& l : sink->all()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  logger::Logger previous;
  std::shared_ptr<Lines> sink;
  ProjectCacheData cache;
};

const std::vector<std::string> kTopic{"data", "p1", "t1", "r1"};

TEST_F(DataIntake, StoresEveryConvertibleFieldUnderTheTopicIds) {
  recDataHandle(cache, 4, kTopic,
                R"({"tableId":"other","tableDataId":99,"time":1000,"source":"s",
                    "fields":{"temp":21.5,"on":true,"text":"12.5","word":"abc","nothing":null,
                              "obj":{"a":1},"arr":[1]}})");
  EXPECT_EQ(get("p1", "t1", "r1", "temp"), std::optional<GeneralTagInfo>(GeneralTagInfo{"r1", "temp", "t1", 1000, 21.5, false}));
  EXPECT_EQ(get("p1", "t1", "r1", "on"), std::optional<GeneralTagInfo>(GeneralTagInfo{"r1", "on", "t1", 1000, 1, false}));
  EXPECT_EQ(get("p1", "t1", "r1", "text").value().Value, 12.5);
  for (const char* skipped : {"word", "nothing", "obj", "arr"}) {
    EXPECT_FALSE(get("p1", "t1", "r1", skipped).has_value()) << skipped;
  }
  EXPECT_FALSE(get("p1", "other", "r1", "temp").has_value());
  EXPECT_TRUE(sink->all().empty()) << "a skipped field is not logged";
}

TEST_F(DataIntake, DropsATopicOfAnotherLength) {
  recDataHandle(cache, 4, {"data", "p1", "t1"}, R"({"time":1,"fields":{"temp":1}})");
  EXPECT_TRUE(logged("解析topic失败，topic长度为3不等于4"));
  EXPECT_FALSE(get("data", "p1", "t1", "temp").has_value());
}

TEST_F(DataIntake, DropsPayloadsThatAreNotMessages) {
  // A number beyond a double (from any publisher on the broker) is dropped like any bad payload.
  for (const char* payload : {"not json", R"({"time":"late","fields":{"temp":1}})", R"([1,2])",
                              R"({"time":1,"fields":{"temp":1e400}})"}) {
    SCOPED_TRACE(payload);
    recDataHandle(cache, 4, kTopic, payload);
    EXPECT_TRUE(logged("接收的数据解序列化失败:"));
    EXPECT_FALSE(get("p1", "t1", "r1", "temp").has_value());
  }
}

TEST_F(DataIntake, LastHandledMessageWinsWhateverItsTime) {
  recDataHandle(cache, 4, kTopic, R"({"time":2000,"fields":{"temp":1}})");
  recDataHandle(cache, 4, kTopic, R"({"time":1000,"fields":{"temp":2}})");
  auto v = get("p1", "t1", "r1", "temp");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Value, 2);
  EXPECT_EQ(v->Time, 1000);
}

TEST_F(DataIntake, CountsDecodedAndDroppedMessagesByReason) {
  using metrics::testexposition::Current;
  const char* kDropped = "iec104_relay_queue_messages_dropped_total";
  const char* kDecoded = "iec104_relay_queue_messages_decoded_total";
  struct Case {
    std::vector<std::string> parts;
    const char* payload;
    const char* dropReason;  // null: decoded
  } cases[] = {
      {kTopic, R"({"time":1,"fields":{"temp":1}})", nullptr},
      {kTopic, R"({"time":1,"fields":{"word":"abc"}})", nullptr},  // decoded, nothing numeric stored
      {{"data", "p1", "t1"}, R"({"time":1,"fields":{"temp":1}})", "topic"},
      {kTopic, "not json", "payload"},
      {kTopic, R"({"time":1,"fields":{"temp":1e400}})", "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const double decoded = Current(kDecoded);
    const double topic = Current(kDropped, {{"reason", "topic"}});
    const double payload = Current(kDropped, {{"reason", "payload"}});
    recDataHandle(cache, 4, c.parts, c.payload);
    const std::string reason = c.dropReason ? c.dropReason : "";
    EXPECT_EQ(Current(kDecoded), decoded + (c.dropReason ? 0 : 1));
    EXPECT_EQ(Current(kDropped, {{"reason", "topic"}}), topic + (reason == "topic" ? 1 : 0));
    EXPECT_EQ(Current(kDropped, {{"reason", "payload"}}), payload + (reason == "payload" ? 1 : 0));
  }
}

TEST_F(DataIntake, RecordIdMayHoldTheSeparator) {
  recDataHandle(cache, 4, {"data", "p1", "t1", "r/extra"}, R"({"time":1,"fields":{"temp":3}})");
  EXPECT_EQ(get("p1", "t1", "r/extra", "temp").value().ID, "r/extra");
}

// The change report: new values and other values are changes, a repeated value is not; a value
// marked not topical (the queue's connection was lost) becomes a change again when it comes back,
// even unchanged, and is stored topical. Nothing is reported for a message that changes nothing.
TEST_F(DataIntake, ReportsWhatChangedTheCache) {
  std::vector<std::vector<GeneralTagInfo>> reports;
  std::vector<int64_t> arrivals;
  ChangeSink sink = [&](std::vector<GeneralTagInfo>& changed, int64_t arrival) {
    reports.push_back(changed);
    arrivals.push_back(arrival);
  };
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  recDataHandle(cache, 4, kTopic, R"({"fields":{"a":1,"b":"x","c":2},"time":5})", sink);
  recDataHandle(cache, 4, kTopic, R"({"fields":{"a":1,"c":2},"time":6})", sink);
  recDataHandle(cache, 4, kTopic, R"({"fields":{"a":1,"c":3},"time":7})", sink);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[0].size(), 2u);
  EXPECT_EQ(reports[0][0], (GeneralTagInfo{"r1", "a", "t1", 5, 1, false}));
  EXPECT_EQ(reports[0][1].TagID, "c");
  ASSERT_EQ(reports[1].size(), 1u);
  EXPECT_EQ(reports[1][0], (GeneralTagInfo{"r1", "c", "t1", 7, 3, false}));
  EXPECT_GE(arrivals[0], before);
  EXPECT_EQ(get("p1", "t1", "r1", "a")->Time, 7);  // a repeat is still stored

  auto marked = cache.MarkNotTopical("p1");
  ASSERT_EQ(marked.size(), 2u);
  for (const auto& m : marked) EXPECT_TRUE(m.NotTopical) << m.TagID;
  EXPECT_TRUE(get("p1", "t1", "r1", "a")->NotTopical);
  EXPECT_TRUE(cache.MarkNotTopical("p1").empty());  // already marked: no change
  EXPECT_TRUE(cache.MarkNotTopical("p2").empty());

  recDataHandle(cache, 4, kTopic, R"({"fields":{"a":1},"time":8})", sink);
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_EQ(reports[2].size(), 1u);
  EXPECT_FALSE(reports[2][0].NotTopical);
  EXPECT_FALSE(get("p1", "t1", "r1", "a")->NotTopical);
  EXPECT_TRUE(get("p1", "t1", "r1", "c")->NotTopical);
}

}  // namespace
}  // namespace relay::models
