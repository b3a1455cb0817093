/*
 * Checks the configuration decoder in both directions: duration texts are parsed and formatted, a
 * record is encoded and decoded back, and JSON literals are decoded into the two sample records.
 * An Error converts to true when it holds a failure, so ASSERT_FALSE around Decode means success.
 * Several tests decode repeatedly into one Outer; absent keys leave members alone, so the order of
 * those steps matters. Error texts are compared whole, wording included.
 */
#include "config/decode.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace relay::config {
namespace {

using namespace std::chrono_literals;

struct Inner {
  int64_t Port = 0;
  std::chrono::nanoseconds RequestTime{};
  // The names listed here become the keys that Encode writes and Decode looks up.
  RELAY_FIELDS(Port, RequestTime)
};

// Its members cover text, boolean, unsigned, float, list, map, optional and nested record, each a
// separate branch in Decode. A member missing from RELAY_FIELDS would be neither read nor written.
struct Outer {
  std::string InstanceID;
  bool Enable = false;
  uint32_t Level = 4;
  double Ratio = 0;
  std::vector<std::string> Endpoints;
  std::map<std::string, std::string> Metadata;
  // The 32-bit inner type sets the range: 2147483648 is one above its maximum and must fail.
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  Inner DataRelayGrpc;
  RELAY_FIELDS(InstanceID, Enable, Level, Ratio, Endpoints, Metadata, Partition, AutoCommit, DataRelayGrpc)
};

TEST(ParseDurationTest, AcceptsUnitsAndRejectsBareNumbers) {
  struct Case {
    const char* text;
    // Empty marks a row that must fail; only then is error read, so it may be null in the other
    // rows.
    std::optional<std::chrono::nanoseconds> want;
    const char* error;
  };
  // The bytes C2 B5 are the micro sign in UTF-8. In the failing rows the message quotes the whole
  // input, not just the part that was refused.
  const Case cases[] = {
      {"5s", 5s, nullptr},
      {"600s", 600s, nullptr},
      {"1m30s", 90s, nullptr},
      {"1.5h", 90min, nullptr},
      {"300ms", 300ms, nullptr},
      {"2us", 2us, nullptr},
      {"2\xC2\xB5s", 2us, nullptr},
      {"7ns", 7ns, nullptr},
      {"-2s", -2s, nullptr},
      {".5s", 500ms, nullptr},
      {"0", 0s, nullptr},
      {"600", std::nullopt, "missing unit in duration \"600\""},
      {"5x", std::nullopt, "unknown unit \"x\" in duration \"5x\""},
      {"", std::nullopt, "invalid duration \"\""},
      {"s", std::nullopt, "invalid duration \"s\""},
      {"1.s5", std::nullopt, "missing unit in duration \"1.s5\""},
      {"+-5s", std::nullopt, "invalid duration \"+-5s\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    if (c.want) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not
      // touched on a successful result.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(FormatDurationTest, ShortestTextThatReadsBackExactly) {
  // The largest unit that divides the value evenly wins: 120s gives "2m", but 90s and 3601s are
  // not whole minutes and stay in seconds.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0"},  {15s, "15s"}, {1500ms, "1500ms"}, {90s, "90s"}, {120s, "2m"},
      {2h, "2h"}, {-2s, "-2s"}, {2us, "2us"},       {7ns, "7ns"}, {3601s, "3601s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, d) << text;
  }
}

TEST(EncodeTest, ARecordDecodesBackFromItsTree) {
  Outer in;
  in.InstanceID = "i1";
  in.Enable = true;
  in.Level = 5;
  in.Ratio = 0.25;
  in.Endpoints = {"10.0.0.1:2379", "10.0.0.2:2379"};
  in.Metadata = {{"zone", "a"}};
  in.Partition = 3;
  // Aggregate initialisation follows declaration order, Port then RequestTime, so reordering the
  // members of Inner would break this line.
  in.DataRelayGrpc = {9232, 10s};
  const Json tree = Encode(in);
  // On a const tree, operator[] cannot insert a missing key, so the names must exist and match the
  // member spelling exactly, case included.
  EXPECT_EQ(tree["DataRelayGrpc"]["RequestTime"], "10s");
  EXPECT_EQ(tree["Endpoints"], Json::array({"10.0.0.1:2379", "10.0.0.2:2379"}));
  EXPECT_TRUE(tree["AutoCommit"].is_null());

  Outer out;
  out.AutoCommit = true;  // an empty optional encodes as null, which empties it
  ASSERT_FALSE(Decode(tree, out));
  EXPECT_EQ(out.InstanceID, in.InstanceID);
  EXPECT_EQ(out.Enable, in.Enable);
  EXPECT_EQ(out.Level, in.Level);
  // Exact comparison works because the double is stored in the tree as a number and never passes
  // through text.
  EXPECT_EQ(out.Ratio, in.Ratio);
  EXPECT_EQ(out.Endpoints, in.Endpoints);
  EXPECT_EQ(out.Metadata, in.Metadata);
  EXPECT_EQ(out.Partition, in.Partition);
  EXPECT_EQ(out.AutoCommit, std::nullopt);
  EXPECT_EQ(out.DataRelayGrpc.Port, 9232);
  EXPECT_EQ(out.DataRelayGrpc.RequestTime, 10s);
}

TEST(DecodeTest, LenientScalarConversions) {
  // Each row decodes one JSON value into one member and checks the result.
  Outer o;
  ASSERT_FALSE(Decode(Json::parse(R"({"instanceId": 42, "enable": "true", "level": "5", "ratio": "0.25"})"), o));
  EXPECT_EQ(o.InstanceID, "42");
  EXPECT_TRUE(o.Enable);
  EXPECT_EQ(o.Level, 5u);
  EXPECT_DOUBLE_EQ(o.Ratio, 0.25);

  // 7.0 parses as a float and is accepted for an integer because it is whole; the error table
  // below has 1.5 refused.
  ASSERT_FALSE(Decode(Json::parse(R"({"instanceId": true, "enable": 0, "level": 7.0, "ratio": 3})"), o));
  EXPECT_EQ(o.InstanceID, "true");
  EXPECT_FALSE(o.Enable);
  EXPECT_EQ(o.Level, 7u);
  EXPECT_DOUBLE_EQ(o.Ratio, 3);

  ASSERT_FALSE(Decode(Json::parse(R"({"enable": "T", "level": "0x10"})"), o));
  EXPECT_TRUE(o.Enable);
  EXPECT_EQ(o.Level, 16u);

  // The step before left true and 16, so false and 0 here prove that empty texts are converted and
  // not skipped like absent keys.
  ASSERT_FALSE(Decode(Json::parse(R"({"enable": "", "level": ""})"), o));
  EXPECT_FALSE(o.Enable);
  EXPECT_EQ(o.Level, 0u);
}

TEST(DecodeTest, DurationsFromTextsAndNanosecondNumbers) {
  Outer o;
  ASSERT_FALSE(Decode(Json::parse(R"({"dataRelayGrpc": {"requestTime": "10s"}})"), o));
  EXPECT_EQ(o.DataRelayGrpc.RequestTime, 10s);
  // A bare JSON number counts as nanoseconds, whereas the text "600" is refused for lack of a
  // unit.
  ASSERT_FALSE(Decode(Json::parse(R"({"dataRelayGrpc": {"requestTime": 600}})"), o));
  EXPECT_EQ(o.DataRelayGrpc.RequestTime, 600ns);
}

TEST(DecodeTest, ListsFromArraysCommaTextsAndSingleValues) {
  Outer o;
  ASSERT_FALSE(Decode(Json::parse(R"({"endpoints": "a:2379, b:2379"})"), o));
  EXPECT_EQ(o.Endpoints, (std::vector<std::string>{"a:2379", "b:2379"}));
  ASSERT_FALSE(Decode(Json::parse(R"({"endpoints": ["x:1"]})"), o));
  EXPECT_EQ(o.Endpoints, (std::vector<std::string>{"x:1"}));
  // The number first becomes a one-element list, then its item is decoded as text, giving "5".
  ASSERT_FALSE(Decode(Json::parse(R"({"endpoints": 5})"), o));
  EXPECT_EQ(o.Endpoints, (std::vector<std::string>{"5"}));
  // The list still holds "5" from the previous step, so an empty result shows that it was
  // replaced.
  ASSERT_FALSE(Decode(Json::parse(R"({"endpoints": ""})"), o));
  EXPECT_TRUE(o.Endpoints.empty());
}

TEST(DecodeTest, MembersMatchWithoutCaseAndAbsentKeysKeepValues) {
  Outer o;
  o.Level = 4;
  o.DataRelayGrpc.Port = 9232;
  // The nested record is decoded in place, so Port survives when only requestTime is given. Map
  // keys keep their case, as "Zone" shows, and "unknown" is ignored because the lookup runs from
  // members to keys.
  ASSERT_FALSE(Decode(Json::parse(R"({"INSTANCEID": "i1", "DataRelayGRPC": {"requestTime": "5s"},
                                       "metadata": {"Zone": "a"}, "partition": "3", "unknown": 1})"),
                      o));
  EXPECT_EQ(o.InstanceID, "i1");
  EXPECT_EQ(o.Level, 4u);
  EXPECT_EQ(o.DataRelayGrpc.Port, 9232);
  EXPECT_EQ(o.DataRelayGrpc.RequestTime, 5s);
  EXPECT_EQ(o.Metadata, (std::map<std::string, std::string>{{"Zone", "a"}}));
  EXPECT_EQ(o.Partition, 3);
  EXPECT_FALSE(o.AutoCommit.has_value());
  // Null empties the 3 stored by the first decode.
  ASSERT_FALSE(Decode(Json::parse(R"({"partition": null, "autoCommit": "false"})"), o));
  EXPECT_FALSE(o.Partition.has_value());
  // An empty optional does not equal false, so this also proves that a value is present.
  EXPECT_EQ(o.AutoCommit, false);
}

TEST(DecodeTest, ErrorsNameTheKeyAndTheValue) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Keys appear as the tree spells them, hence both dataRelayGrpc and DataRelayGrpc. 4294967296 is
  // 2^32, one more than Level can hold.
  const Case cases[] = {
      {R"({"dataRelayGrpc": {"port": "abc"}})",
       "cannot decode key \"dataRelayGrpc.port\" value \"abc\" as integer: invalid syntax"},
      {R"({"DataRelayGrpc": {"requestTime": "600"}})",
       "cannot decode key \"DataRelayGrpc.requestTime\" value \"600\" as duration: missing unit in duration \"600\""},
      {R"({"dataRelayGrpc": {"requestTime": true}})",
       "cannot decode key \"dataRelayGrpc.requestTime\" value \"true\" as duration"},
      {R"({"level": -1})", "cannot decode key \"level\" value \"-1\" as unsigned integer: negative"},
      {R"({"level": 4294967296})",
       "cannot decode key \"level\" value \"4294967296\" as unsigned integer: out of range"},
      {R"({"level": 1.5})", "cannot decode key \"level\" value \"1.5\" as unsigned integer: not a whole number"},
      {R"({"enable": "yes"})", "cannot decode key \"enable\" value \"yes\" as boolean"},
      {R"({"ratio": "x"})", "cannot decode key \"ratio\" value \"x\" as number"},
      {R"({"instanceId": {"a": 1}})", "cannot decode key \"instanceId\" value \"{\"a\":1}\" as text"},
      {R"({"metadata": "a=b"})", "cannot decode key \"metadata\" value \"a=b\" as map"},
      {R"({"partition": "2147483648"})",
       "cannot decode key \"partition\" value \"2147483648\" as integer: out of range"},
      {R"({"dataRelayGrpc": 5})", "cannot decode key \"dataRelayGrpc\" value \"5\" as record"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one failure from influencing the next.
    Outer o;
    Error e = Decode(Json::parse(c.doc), o);
    ASSERT_TRUE(e) << c.doc;
    EXPECT_EQ(e.text(), c.error) << c.doc;
  }
}

TEST(DecodeTest, ListItemErrorsNameTheIndex) {
  std::vector<int> v;
  // Item 0 decodes to 1 and item 1 fails, so the index is appended to the key passed in:
  // "ports[1]".
  Error e = Decode(Json::parse(R"(["1", "x"])"), v, "ports");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "cannot decode key \"ports[1]\" value \"x\" as integer: invalid syntax");
}

}  // namespace
}  // namespace relay::config
