// The values files, the shipped examples and the random walk.
#include "sim_options.h"

#include <set>

#include <gtest/gtest.h>

#include "entity/config.h"
#include "live_publisher.h"

namespace relay::sim {
namespace {

TEST(ValuesFileTest, KeysSplitAtTheFirstSlashAndValuesKeepTheirKind) {
  // Only the first slash separates table from record, so "t2/x/y" gives table "t2" and record
  // "x/y". A record with no fields is accepted.
  Values v = ParseValues(R"({"t1/r1": {"a": 1, "b": 2.5, "c": true}, "t2/x/y": {}})", "test");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v["t1/r1"].table, "t1");
  EXPECT_EQ(v["t1/r1"].record, "r1");
  // The kind is checked directly because nlohmann's equality treats 1 and 1.0 as equal, so
  // comparing values would miss an integer turned into a double.
  EXPECT_TRUE(v["t1/r1"].fields["a"].is_number_integer());
  EXPECT_TRUE(v["t1/r1"].fields["c"].is_boolean());
  EXPECT_EQ(v["t2/x/y"].table, "t2");
  EXPECT_EQ(v["t2/x/y"].record, "x/y");

  // In order: a top level that is not an object, an empty table, an empty record, a record that is
  // not an object, then null, array and string field values.
  for (const char* bad : {"[]", R"({"/r": {}})", R"({"t/": {}})", R"({"t/r": 5})", R"({"t/r": {"a": null}})",
                          R"({"t/r": {"a": [1]}})", R"({"t/r": {"a": "1"}})"}) {
    EXPECT_THROW(ParseValues(bad, "test"), UsageError) << bad;
  }
}

// The demo's files: the gateway accepts the service document, and every configured point has a
// value in latest.json, so a general interrogation is answered in full before any live data.
TEST(ExamplesTest, ServiceDocumentIsAcceptedAndEveryPointHasALatestValue) {
  const std::string dir = PLATFORM_SIM_EXAMPLES;
  auto doc = entity::DecodeReceiveConfig(ReadWholeFile(dir + "/service.json", "service.json"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Port, 2404);
  const Values latest = ParseValues(ReadWholeFile(dir + "/latest.json", "latest.json"), "latest.json");
  const Values live = ParseValues(ReadWholeFile(dir + "/live.json", "live.json"), "live.json");

  std::set<int64_t> types;
  int commands = 0;
  for (const auto& s : doc->Setting) {
    // Declared per setting, so an address may recur under another type or another Rtu, but a
    // (type, address) pair may not repeat within one setting.
    std::set<std::pair<int64_t, int64_t>> addrs;
    for (const auto& t : s.Tags) {
      types.insert(t.Type);
      EXPECT_TRUE(addrs.emplace(t.Type, t.Addr).second) << "rtu " << s.Rtu << " addr " << t.Addr;
      auto rec = latest.find(t.Table.ID + "/" + t.TableData.ID);
      // This must be an ASSERT, since the next line dereferences the iterator.
      ASSERT_NE(rec, latest.end()) << t.Table.ID << "/" << t.TableData.ID;
      EXPECT_TRUE(rec->second.fields.count(t.Tagid.ID)) << t.Tagid.ID;
    }
    for (const auto& c : s.Commands) {
      EXPECT_EQ(c.Type, 46);
      EXPECT_FALSE(c.CommandName.Name.empty());
      ++commands;
    }
  }
  EXPECT_EQ(types, (std::set<int64_t>{1, 9, 15}));
  EXPECT_EQ(commands, 2);
  // Live records are configured points too, so their changes show at the master.
  for (const auto& [key, rec] : live) EXPECT_TRUE(latest.count(key)) << key;
}

TEST(WalkStepTest, EachKindStaysItsKind) {
  // The fixed seed makes the walk repeatable, so a failing step can be reproduced.
  std::mt19937 rng(7);
  nlohmann::json b = true;
  b = WalkStep(b, true, rng);
  EXPECT_EQ(b, false);
  EXPECT_EQ(WalkStep(b, true, rng), true);

  nlohmann::json i = 100;
  nlohmann::json n = 0.9;
  nlohmann::json f = 230.0;
  for (int k = 0; k < 2000; ++k) {
    const int64_t before = i.get<int64_t>();
    // The result is fed back in while the second argument stays at the starting value. An integer
    // moves by exactly 1 each step, so it never stands still.
    i = WalkStep(i, 100, rng);
    ASSERT_TRUE(i.is_number_integer());
    ASSERT_EQ(std::abs(i.get<int64_t>() - before), 1);
    n = WalkStep(n, 0.9, rng);
    ASSERT_GE(n.get<double>(), -1.0);
    ASSERT_LE(n.get<double>(), 1.0);
    const double fb = f.get<double>();
    f = WalkStep(f, 230.0, rng);
    // The bound is 1% of the value before the step: from 230.0 at most 2.3 either way. The 1e-9
    // absorbs floating-point rounding.
    ASSERT_LE(std::abs(f.get<double>() - fb), std::abs(fb) * 0.01 + 1e-9);
  }
}

TEST(SetLineTest, ReadsOneChangeAndRefusesAnythingElse) {
  const SetLine s = ParseSetLine("set substation feeder1 breaker_on true");
  EXPECT_EQ(s.table, "substation");
  EXPECT_EQ(s.record, "feeder1");
  EXPECT_EQ(s.field, "breaker_on");
  EXPECT_EQ(s.value, nlohmann::json(true));
  EXPECT_EQ(ParseSetLine("  set t r f -12.5 ").value, nlohmann::json(-12.5));
  // Covers a missing value, an extra word, a wrong verb, a bare word, a quoted string, null and an
  // empty line.
  for (const char* bad :
       {"set t r f", "set t r f 1 2", "put t r f 1", "set t r f abc", "set t r f \"1\"", "set t r f null", ""}) {
    EXPECT_THROW(ParseSetLine(bad), UsageError) << bad;
  }
}

}  // namespace
}  // namespace relay::sim
