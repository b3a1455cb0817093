/*
 * Checks how live data messages reach the cache, from two sides. The fixture tests push payloads
 * through recDataHandle and look at the cache, the captured log lines, the counters and the change
 * reports. The PlainMessage tests call readPlainMessage alone and hold what it accepts against
 * json::StdUnmarshal. The default logger, the JSON decoder and the counters belong to the process:
 * the first two are reset after use, and the counters are compared as differences.
 */
#include "models/data_intake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "logger/logger.h"
#include "metrics/test_exposition.h"
#include "numberx/numberx.h"

namespace relay::models {
namespace {

// Keeps log lines in memory. The mutex covers writer and reader, and all() hands out a copy so
// that a caller can walk the lines without holding the lock.
class Lines : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    // Copies the text, since the view need not outlive the call.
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
    // Must be read before SetDefault replaces it, because TearDown puts this logger back.
    previous = logger::Default();
    sink = std::make_shared<Lines>();
    logger::Config c;
    c.Level = 5;
    c.Format = "json";
    logger::SetDefault(logger::NewLogger(c, sink));
  }
  void TearDown() override { logger::SetDefault(previous); }

  // Also works for ids that were never stored: the chain still yields a record, and the missing
  // tag comes back as nullopt.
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
  // Shared with the logger, so the fixture can still read the lines after handing the sink over.
  std::shared_ptr<Lines> sink;
  ProjectCacheData cache;
};

// Four parts, matching the expected length of 4 passed below. Only the last three are used as ids.
const std::vector<std::string> kTopic{"data", "p1", "t1", "r1"};

TEST_F(DataIntake, StoresEveryConvertibleFieldUnderTheTopicIds) {
  // The object and array values make readPlainMessage give up, so this message goes through the
  // configured decoder and its GetFloat loop.
  recDataHandle(cache, 4, kTopic,
                R"({"tableId":"other","tableDataId":99,"time":1000,"source":"s",
                    "fields":{"temp":21.5,"on":true,"text":"12.5","word":"abc","nothing":null,
                              "obj":{"a":1},"arr":[1]}})");
  EXPECT_EQ(get("p1", "t1", "r1", "temp"),
            std::optional<GeneralTagInfo>(GeneralTagInfo{"r1", "temp", "t1", 1000, 21.5, false}));
  EXPECT_EQ(get("p1", "t1", "r1", "on"),
            std::optional<GeneralTagInfo>(GeneralTagInfo{"r1", "on", "t1", 1000, 1, false}));
  EXPECT_EQ(get("p1", "t1", "r1", "text").value().Value, 12.5);
  for (const char* skipped : {"word", "nothing", "obj", "arr"}) {
    EXPECT_FALSE(get("p1", "t1", "r1", skipped).has_value()) << skipped;
  }
  // The body says "other", but the table id comes from the topic alone.
  EXPECT_FALSE(get("p1", "other", "r1", "temp").has_value());
  EXPECT_TRUE(sink->all().empty()) << "a skipped field is not logged";
}

TEST_F(DataIntake, DropsATopicOfAnotherLength) {
  recDataHandle(cache, 4, {"data", "p1", "t1"}, R"({"time":1,"fields":{"temp":1}})");
  EXPECT_TRUE(logged("解析topic失败，topic长度为3不等于4"));
  // These are the ids the last three parts would give if the length were not checked first.
  EXPECT_FALSE(get("data", "p1", "t1", "temp").has_value());
}

// The 1e400 payload has the plain shape, but from_chars reports it out of range, so the direct
// reader passes it on and the decoder's error drops it.
TEST_F(DataIntake, DropsPayloadsThatAreNotMessages) {
  // A number beyond a double (from any publisher on the broker) is dropped like any bad payload.
  for (const char* payload :
       {"not json", R"({"time":"late","fields":{"temp":1}})", R"([1,2])", R"({"time":1,"fields":{"temp":1e400}})"}) {
    SCOPED_TRACE(payload);
    recDataHandle(cache, 4, kTopic, payload);
    EXPECT_TRUE(logged("接收的数据解序列化失败:"));
    EXPECT_FALSE(get("p1", "t1", "r1", "temp").has_value());
  }
}

// Without a change sink each field goes through SetTag, which replaces the entry without comparing
// times: the later call leaves value 2 with the older time 1000.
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
    // Earlier tests in the same process may have raised these counters, so each case reads them
    // first and checks the difference.
    const double decoded = Current(kDecoded);
    const double topic = Current(kDropped, {{"reason", "topic"}});
    const double payload = Current(kDropped, {{"reason", "payload"}});
    recDataHandle(cache, 4, c.parts, c.payload);
    const std::string reason = c.dropReason ? c.dropReason : "";
    // Counts messages, not fields: the "abc" message stores nothing and still adds 1.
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
  // Hides the fixture's log sink of the same name. The report is copied because the vector is a
  // local of recDataHandle and ends with that call.
  ChangeSink sink = [&](std::vector<GeneralTagInfo>& changed, int64_t arrival) {
    reports.push_back(changed);
    arrivals.push_back(arrival);
  };
  // Truncated to milliseconds just as recDataHandle does with its arrival time, so the two can be
  // compared with >=.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Field b does not convert, so the first report holds a and c, in name order. The second message
  // repeats both values and makes no call, and the third changes only c: three messages, two
  // reports.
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

  // The value is still 1, as before the marking, so only the lost topicality makes this a change.
  recDataHandle(cache, 4, kTopic, R"({"fields":{"a":1},"time":8})", sink);
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_EQ(reports[2].size(), 1u);
  EXPECT_FALSE(reports[2][0].NotTopical);
  EXPECT_FALSE(get("p1", "t1", "r1", "a")->NotTopical);
  // The mark is cleared per tag: c was not in the last message and stays marked.
  EXPECT_TRUE(get("p1", "t1", "r1", "c")->NotTopical);
}

// What the standard decoder makes of a payload: whether it decodes, the time and the converted
// fields in name order.
struct Standard {
  bool ok = false;
  int64_t time = 0;
  std::vector<std::pair<std::string, double>> fields;
};
// Calls StdUnmarshal directly, so an installed decoder cannot shift the yardstick, and converts
// with the same GetFloat that recDataHandle uses on its decoder path.
Standard standardRead(std::string_view payload) {
  Standard out;
  DataMessage msg;
  // A set error means refusal, and the result goes back with ok still false.
  if (json::StdUnmarshal(payload, json::Decodable(msg))) return out;
  out.ok = true;
  out.time = msg.Time;
  for (const auto& [name, raw] : msg.Fields) {
    if (auto v = numberx::GetFloat(raw)) out.fields.emplace_back(name, *v);
  }
  return out;
}

// The direct reading of plain messages must give exactly what the standard decoder gives, and
// take nothing the standard decoder refuses or reads otherwise.
void expectSameAsStandard(std::string_view payload, const PlainMessage& plain) {
  const Standard want = standardRead(payload);
  ASSERT_TRUE(want.ok) << "read a payload the standard decoder refuses: " << payload;
  EXPECT_EQ(plain.Time, want.time) << payload;
  // Fatal, because the loop below indexes both lists by the same position.
  ASSERT_EQ(plain.Fields.size(), want.fields.size()) << payload;
  for (size_t i = 0; i < want.fields.size(); ++i) {
    EXPECT_EQ(plain.Fields[i].Name, want.fields[i].first) << payload;
    const double got = plain.Fields[i].Value, exp = want.fields[i].second;
    // NaN never equals itself, so the text "nan" needs its own test.
    EXPECT_TRUE(got == exp || (std::isnan(got) && std::isnan(exp))) << payload << ": " << got << " vs " << exp;
    // Equality treats -0.0 and 0.0 as the same, so the sign is compared apart. The number -0.0
    // keeps its sign through from_chars, while -0 is read as an integer and becomes plain 0.
    EXPECT_EQ(std::signbit(got), std::signbit(exp)) << payload;
  }
}

TEST(PlainMessage, ReadsThePlainShapeAsTheStandardDecoderDoes) {
  // Includes the edges of what is read directly: integers of 18 digits, the smallest double
  // 5e-324, and "1e400" as a text, which goes to GetFloat and so cannot make the reader refuse the
  // message.
  const char* plainOnes[] = {
      R"({"time":1765800000000,"fields":{"v":12,"s":1}})",
      R"({"tableId":"t1","tableDataId":"r1","fields":{"temp":21.5,"on":true,"off":false,"name":"x"},"source":"s","time":1700000000000})",
      R"( { "fields" : { "b" : -0.0 , "a" : 1e3 , "c":"12.5", "d":null, "e":"abc", "f":" 1", "g":"+4", "h":"nan" } , "time" : -5 } )",
      R"({"fields":{"big":123456789012345678,"neg":-123456789012345678,"tiny":5e-324,"frac":0.1,"exp":1.5E+2,"z":0}})",
      R"({"fields":{"x":-0,"y":"0x10","w":"1e400"},"time":null,"tableId":null,"source":null,"tableDataId":7})",
      R"({"tableDataId":null,"fields":null})",
      R"({"tableDataId":false})",
      "{}",
      "\t{\"fields\":{}}\r\n",
  };
  for (const char* payload : plainOnes) {
    SCOPED_TRACE(payload);
    PlainMessage plain;
    // Fatal, since the output is unspecified after a refusal and must not be compared.
    ASSERT_TRUE(readPlainMessage(payload, plain));
    expectSameAsStandard(payload, plain);
  }
}

TEST(PlainMessage, LeavesEverythingElseToTheStandardDecoder) {
  // Refusal does not mean the payload is invalid, only that the direct reader does not take it.
  // Views rather than C strings, because the last entry counts a trailing NUL as its 19th byte,
  // which done() does not skip as white space.
  const std::string_view others[] = {
      "",
      "null",
      "[]",
      "not json",
      R"({"time":1,"fields":{"v":1}} x)",
      R"({"time":1,})",
      R"({"time":"late","fields":{"v":1}})",  // wrong kind: an error
      R"({"time":1.5})",
      R"({"time":1e3})",                   // not written as an integer
      R"({"time":12345678901234567890})",  // longer than read here
      R"({"Time":1,"fields":{"v":1}})",    // another spelling of a name
      R"({"time":1,"time":2})",            // a repeated key
      R"({"fields":{"v":1,"v":2}})",       // a repeated field
      R"({"fields":{"v":1e400}})",         // out of a double's range
      R"({"fields":{"v":1e-400}})",        // below it
      R"({"fields":{"v":{"a":1}}})",
      R"({"fields":{"v":[1]}})",
      R"({"fields":[]})",
      R"({"fields":1})",
      R"({"fields":{"v":"a\"b"}})",
      "{\"fields\":{\"\xe6\xb8\xa9\":1}}",  // escapes, non-ASCII names
      R"({"fields":{"v":01}})",
      R"({"fields":{"v":1.}})",
      R"({"fields":{"v":.5}})",
      R"({"fields":{"v":+1}})",
      R"({"tableId":1})",
      R"({"source":true})",
      R"({"tableDataId":{"a":1}})",
      R"({"tableDataId":1.5})",
      R"({"other":1})",
      std::string_view("{\"fields\":{\"v\":1}}\0", 19),
  };
  for (std::string_view payload : others) {
    SCOPED_TRACE(payload);
    PlainMessage plain;
    EXPECT_FALSE(readPlainMessage(payload, plain));
  }
}

// Random edits of plain messages: whatever is still read directly must be read exactly as the
// standard decoder reads it.
TEST(PlainMessage, EditedMessagesAreReadDirectlyOnlyWhenTheOutcomeIsTheSame) {
  const std::string seeds[] = {
      R"({"time":1765800000000,"fields":{"v":12,"s":1}})",
      R"({"tableId":"t1","tableDataId":"r1","fields":{"temp":21.5,"on":true,"name":"x"},"source":"s","time":17})",
      R"({"fields":{"a":-0.5e-3,"b":"7","c":null,"d":false},"time":-1})",
  };
  // JSON punctuation, digits, letters of the literals and a backslash, so that edits often land
  // close to valid JSON.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 tfnrul\\xa";
  // A fixed seed, with plain remainders instead of a library distribution, gives the same payloads
  // on every run.
  std::mt19937 rng(20261216);
  size_t readDirectly = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string payload = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // One position past the end is allowed so that an insertion can append. Erasing and
      // replacing skip that position and leave the payload as it is.
      const size_t at = rng() % (payload.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < payload.size()) payload.erase(at, 1);
          break;
        case 1: payload.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default:
          if (at < payload.size()) payload[at] = alphabet[rng() % alphabet.size()];
      }
    }
    PlainMessage plain;
    // A refusal is a permitted outcome for any edit; only accepted payloads have something to
    // prove.
    if (!readPlainMessage(payload, plain)) continue;
    ++readDirectly;
    expectSameAsStandard(payload, plain);
    // A fatal assertion in the helper leaves only the helper, so the loop has to stop itself at
    // the first failing payload.
    if (::testing::Test::HasFailure()) return;
  }
  // Without this floor, a reader that refused everything would pass.
  EXPECT_GT(readDirectly, 1000u) << "the edits should leave many messages plain";
}

// A decoder installed in place of the standard one sees every message.
TEST_F(DataIntake, AReplacedDecoderDecodesEveryMessage) {
  static int calls = 0;
  // The static outlives the test body, so a repeated run in the same process has to start from 0
  // again.
  calls = 0;
  json::SetUnmarshal([](std::string_view data, const json::Decodable& dst) {
    ++calls;
    return json::StdUnmarshal(data, dst);
  });
  // This payload is plain and would normally be read directly. With another decoder installed,
  // StandardUnmarshal() must turn false for the call to be counted.
  recDataHandle(cache, 4, kTopic, R"({"time":3,"fields":{"temp":4}})");
  // Reset before the checks, so that later tests do not run with this decoder.
  json::SetUnmarshal(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(get("p1", "t1", "r1", "temp"),
            std::optional<GeneralTagInfo>(GeneralTagInfo{"r1", "temp", "t1", 3, 4, false}));
}

}  // namespace
}  // namespace relay::models
