/*
 * Checks the public conversions end to end: text into records, maps and Values, values back into
 * text, and copies that do both. Three small record types serve as destinations, and many
 * expectations compare complete output or error texts, so a change in wording or number format
 * shows up here. The tests are independent except through the process-wide slots, which JsonSlots
 * replaces and has to put back.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace relay::json {
namespace {

// Error texts contain the record's and members' JSON names, such as "DataMessage.time", so
// renaming either here breaks the expected strings.
struct DataMessage {
  std::string TableID;
  Value DataID;
  std::map<std::string, Value> Fields;
  std::string Source;
  int64_t Time = 0;
  RELAY_JSON_NAMED(TableID, "tableId", DataID, "tableDataId", Fields, "fields", Source, "source", Time, "time")
};

// Its JSON keys are the member names as written, so input spelled "level" or "tags" reaches them
// through the case-insensitive match. The uint8_t member gives the range tests a narrow target.
struct Inner {
  uint8_t Level = 0;
  std::vector<std::string> Tags;
  RELAY_JSON(Level, Tags)
};

// Name starts as "keep" so that tests can tell an untouched member from one that was decoded. Opt
// and Ptr are the two members left out of the text when empty.
struct Outer {
  std::string Name = "keep";
  Inner In;
  std::optional<int> Opt;
  std::shared_ptr<Inner> Ptr;
  double Ratio = 0;
  bool On = false;
  RELAY_JSON_NAMED(Name, "name", In, "in", Opt, "opt,omitempty", Ptr, "ptr,omitempty", Ratio, "ratio", On, "on")
};

TEST(JsonUnmarshal, LiveDataMessageMatchesKeysWithoutCaseAndStoresNumbersAsDoubles) {
  DataMessage m;
  const std::string text =
      R"({"TABLEID":"t1","tableDataId":7,"fields":{"temp":21,"on":true,"name":"x","nested":[1,{"a":2}]},)"
      R"("unknown":{"deep":[1,2]},"Source":"s","time":1700000000000})";
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success. The text also
  // contains a key in other case and one that matches no member and is skipped.
  ASSERT_FALSE(Unmarshal(text, m));
  EXPECT_EQ(m.TableID, "t1");
  // The parser reads 7 as an integer; it is a double here only because numbers in untyped Values
  // are converted.
  EXPECT_TRUE(m.DataID.is_number_float());
  EXPECT_EQ(m.DataID.get<double>(), 7.0);
  EXPECT_EQ(m.Source, "s");
  EXPECT_EQ(m.Time, 1700000000000);
  ASSERT_EQ(m.Fields.size(), 4u);
  EXPECT_TRUE(m.Fields["temp"].is_number_float());
  EXPECT_EQ(m.Fields["temp"].get<double>(), 21.0);
  EXPECT_EQ(m.Fields["on"], Value(true));
  EXPECT_EQ(m.Fields["name"], Value("x"));
  // The conversion has to reach numbers inside arrays and inside objects within them.
  EXPECT_TRUE(m.Fields["nested"][0].is_number_float());
  EXPECT_TRUE(m.Fields["nested"][1]["a"].is_number_float());
}

TEST(JsonUnmarshal, OctetPayloads) {
  const std::string text = R"({"tableId":"t9","time":2})";
  const std::vector<unsigned char> payload(text.begin(), text.end());
  DataMessage m;
  // A byte vector converts to std::span and so selects the overload that reinterprets the bytes as
  // text.
  ASSERT_FALSE(Unmarshal(payload, m));
  EXPECT_EQ(m.TableID, "t9");
  EXPECT_EQ(m.Time, 2);
}

TEST(JsonUnmarshal, ExactKeyWinsOverCaseInsensitiveOne) {
  DataMessage m;
  // "TableId" sorts before "tableId", so a case-insensitive scan alone would find "folded" first.
  ASSERT_FALSE(Unmarshal(R"({"TableId":"folded","tableId":"exact"})", m));
  EXPECT_EQ(m.TableID, "exact");
}

TEST(JsonUnmarshal, TypedIntegersKeepFullPrecision) {
  DataMessage m;
  // 2^53 + 1 has no exact double. Passing through one would yield 9007199254740992, so typed
  // integers must be read from the parsed number directly.
  ASSERT_FALSE(Unmarshal(R"({"time":9007199254740993})", m));
  EXPECT_EQ(m.Time, 9007199254740993);
  // Written as a float but integral, so toInt64 accepts it.
  ASSERT_FALSE(Unmarshal(R"({"time":5.0})", m));
  EXPECT_EQ(m.Time, 5);
}

TEST(JsonUnmarshal, MismatchesNameTheFieldAndTheRestIsStillDecoded) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Every case also carries a good "source" that must arrive despite the mismatch. The last one is
  // a float of 1e19, above the int64 limit of about 9.22e18 yet below 1e21, so the message shows
  // it in plain digits.
  const std::vector<Case> cases = {
      {R"({"time":1.5,"source":"s"})", "json: cannot unmarshal number 1.5 into field DataMessage.time of type int64"},
      {R"({"time":"12","source":"s"})", "json: cannot unmarshal string into field DataMessage.time of type int64"},
      {R"({"tableId":3,"source":"s"})",
       "json: cannot unmarshal number 3 into field DataMessage.tableId of type string"},
      {R"({"fields":[1],"source":"s"})",
       "json: cannot unmarshal array into field DataMessage.fields of type map[string]any"},
      {R"({"time":1e19,"source":"s"})",
       "json: cannot unmarshal number 10000000000000000000 into field DataMessage.time of type int64"},
  };
  for (const auto& c : cases) {
    DataMessage m;
    m.Time = 42;
    Error err = Unmarshal(c.text, m);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), c.error) << c.text;
    EXPECT_EQ(m.Source, "s") << c.text;
  }
}

TEST(JsonUnmarshal, NestedRecordsRangesAndPointers) {
  Outer o;
  // Opt and Ptr are empty beforehand, so decoding has to create what they hold.
  ASSERT_FALSE(Unmarshal(R"({"in":{"level":3,"tags":["a","b"]},"opt":4,"ptr":{"Level":9},"ratio":0.5,"ON":true})", o));
  EXPECT_EQ(o.Name, "keep");
  EXPECT_EQ(o.In.Level, 3);
  EXPECT_EQ(o.In.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.Opt, 4);
  ASSERT_TRUE(o.Ptr);
  EXPECT_EQ(o.Ptr->Level, 9);
  EXPECT_EQ(o.Ratio, 0.5);
  EXPECT_TRUE(o.On);

  // 300 is a valid integer but does not fit uint8_t. The path uses the declared name "Level", not
  // the input's spelling, and the member keeps the 3 from the first decode.
  Error err = Unmarshal(R"({"in":{"level":300}})", o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number 300 into field Outer.in.Level of type uint8");
  EXPECT_EQ(o.In.Level, 3);
  err = Unmarshal(R"({"in":{"level":-1}})", o);
  ASSERT_TRUE(err);
  EXPECT_EQ(o.In.Level, 3);
}

TEST(JsonUnmarshal, NullLeavesScalarsAndRecordsAndEmptiesContainers) {
  Outer o;
  o.Opt = 1;
  o.Ptr = std::make_shared<Inner>();
  o.In.Tags = {"x"};
  o.Ratio = 2;
  // Every member is given a non-default value first, so the checks can separate null leaving a
  // scalar alone from null emptying an optional, a pointer or a vector.
  ASSERT_FALSE(Unmarshal(R"({"name":null,"ratio":null,"opt":null,"ptr":null,"in":{"tags":null}})", o));
  EXPECT_EQ(o.Name, "keep");
  EXPECT_EQ(o.Ratio, 2);
  EXPECT_FALSE(o.Opt);
  EXPECT_FALSE(o.Ptr);
  EXPECT_TRUE(o.In.Tags.empty());
  // A null document counts as a null record and changes no member.
  ASSERT_FALSE(Unmarshal("null", o));
  EXPECT_EQ(o.Name, "keep");
}

TEST(JsonUnmarshal, MalformedInputChangesNothing) {
  // Includes a complete object followed by stray text: it must fail as a whole, without storing
  // "t".
  for (std::string text : {"", "{", "{\"tableId\":\"t\"} x", "nul", "{\"tableId\":'t'}"}) {
    DataMessage m;
    m.TableID = "before";
    Error err = Unmarshal(text, m);
    ASSERT_TRUE(err) << text;
    // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
    // parser's wording is left open.
    EXPECT_EQ(err.text().rfind("json: parse error", 0), 0u) << err.text();
    EXPECT_EQ(m.TableID, "before");
  }
}

TEST(JsonUnmarshal, NumbersBeyondADoubleAreAnErrorNotAnException) {
  // Both lie beyond the largest double, about 1.8e308. The parser raises this as out_of_range, not
  // as a syntax error, whether the number is meant for an untyped or an integer member.
  for (std::string text : {R"({"time":1,"fields":{"v":1e400}})", R"({"time":-2e308})"}) {
    DataMessage m;
    Error err = Unmarshal(text, m);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.text().rfind("json: number overflow parsing", 0), 0u) << err.text();
  }
}

TEST(JsonUnmarshal, UntypedDestinationsHoldDoubles) {
  Value v;
  ASSERT_FALSE(Unmarshal(R"([1, -2, 18446744073709551615, {"a": [3]}])", v));
  EXPECT_TRUE(v[0].is_number_float());
  EXPECT_TRUE(v[1].is_number_float());
  // The expected literal rounds to 2^64 just as the decoded number does, so the two compare equal.
  EXPECT_EQ(v[2].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE(v[3]["a"][0].is_number_float());

  // The existing entry survives because a map destination is added to, hence two entries.
  std::map<std::string, Value> m{{"old", 1}};
  ASSERT_FALSE(Unmarshal(R"({"n": 2})", m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m["n"].is_number_float());
}

TEST(JsonUnmarshal, DeepNestingIntoValueDoesNotExhaustTheStack) {
  // Far deeper than recursion could be relied on to go. Parsing and number conversion must cope
  // with it, while encoding must stop at its own limit and report an error.
  const int depth = 100000;
  std::string text(depth, '[');
  text += "1";
  text.append(depth, ']');
  Value v;
  ASSERT_FALSE(Unmarshal(text, v));
  auto out = Marshal(v);
  // A Result is true on success, the opposite of an Error, so this demands a failure.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "json: unsupported value: nested deeper than 1000 levels");
}

TEST(JsonUnmarshal, IntegerKeyedMaps) {
  std::map<int, std::string> m;
  ASSERT_FALSE(Unmarshal(R"({"10":"a","9":"b"})", m));
  EXPECT_EQ(m, (std::map<int, std::string>{{9, "b"}, {10, "a"}}));
  // The offending key is reported as a number, and as "value" because no record is involved. The
  // map is unchanged afterwards, as the next expectation shows.
  Error err = Unmarshal(R"({"x":"a"})", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number x into value of type int32");
  // Keys are sorted as texts, as every encoded object's keys are.
  EXPECT_EQ(Marshal(m).value(), R"({"10":"a","9":"b"})");
}

TEST(JsonMarshal, RecordsInDeclarationOrderMapsSorted) {
  DataMessage m;
  m.TableID = "t1";
  m.DataID = "r1";
  m.Fields = {{"temp", 21.5}, {"on", true}, {"name", "x"}};
  m.Source = "s";
  m.Time = 1700000000000;
  EXPECT_EQ(
      Marshal(m).value(),
      R"({"tableId":"t1","tableDataId":"r1","fields":{"name":"x","on":true,"temp":21.5},"source":"s","time":1700000000000})");

  // Sorting is by byte, which puts "A" (0x41) ahead of "a" (0x61).
  std::unordered_map<std::string, int> u{{"b", 2}, {"a", 1}, {"c", 3}, {"A", 0}};
  EXPECT_EQ(Marshal(u).value(), R"({"A":0,"a":1,"b":2,"c":3})");

  Outer o;
  EXPECT_EQ(Marshal(o).value(), R"({"name":"keep","in":{"Level":0,"Tags":[]},"ratio":0,"on":false})");
  // An optional holding 0 and a pointer to a default Inner are not empty, so omitempty keeps both.
  o.Opt = 0;
  o.Ptr = std::make_shared<Inner>();
  EXPECT_EQ(Marshal(o).value(),
            R"({"name":"keep","in":{"Level":0,"Tags":[]},"opt":0,"ptr":{"Level":0,"Tags":[]},"ratio":0,"on":false})");
}

TEST(JsonMarshal, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* text;
  };
  // Covers both edges of the plain range: 1e20 is written out and 1e21 is not, 0.000001 is still
  // plain and 1e-7 is not. 1.7e-300 checks that a three-digit exponent is left whole.
  for (const Case& c :
       {Case{5, "5"}, Case{-0.5, "-0.5"}, Case{21.5, "21.5"}, Case{1e21, "1e+21"}, Case{1e20, "100000000000000000000"},
        Case{1e-7, "1e-7"}, Case{0.000001, "0.000001"}, Case{1.7e-300, "1.7e-300"}, Case{0, "0"}}) {
    EXPECT_EQ(Marshal(c.v).value(), c.text);
  }
  EXPECT_EQ(Marshal(0.1f).value(), "0.1");
  EXPECT_EQ(Marshal(Value(3.0)).value(), "3");
  EXPECT_EQ(Marshal(std::numeric_limits<uint64_t>::max()).value(), "18446744073709551615");
  // int8_t is a character type in C++, but has to be written as a number.
  EXPECT_EQ(Marshal(int8_t{-128}).value(), "-128");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number comes second, so a failure inside an array must still fail the whole call
    // after "1" has been written.
    auto r = Marshal(std::vector<double>{1, bad});
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(Marshal(std::nan("")).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(-std::numeric_limits<double>::infinity()).error().text(), "json: unsupported value: -Inf");
}

TEST(JsonMarshal, StringsEscapedAndInvalidUtf8Replaced) {
  EXPECT_EQ(Marshal(std::string("a\"b\\c\n\t\x01")).value(), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(Marshal(std::string("温度 ok")).value(), "\"温度 ok\"");
  // 0xFF can never start a sequence, and E6 B8 is a three-byte sequence cut short. Each of the
  // three bytes gets its own replacement.
  EXPECT_EQ(Marshal(std::string("x\xff"
                                "y\xe6\xb8"))
                .value(),
            R"("x\ufffdy\ufffd\ufffd")");
  // These three bytes are valid UTF-8 for U+2028, which is escaped all the same.
  EXPECT_EQ(Marshal(std::string("\xe2\x80\xa8")).value(), R"("\u2028")");
  const char* none = nullptr;
  EXPECT_EQ(Marshal(none).value(), "null");
  // What the encoder writes, the decoder reads back.
  std::string back;
  ASSERT_FALSE(Unmarshal(Marshal(std::string("a\"\x01温")).value(), back));
  EXPECT_EQ(back, "a\"\x01温");
}

TEST(JsonConcurrency, ConversionsFromManyThreadsShareNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. Each thread writes only its own element
    // of a vector sized beforehand, so the counters need no lock.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = R"({"tableId":"t)" + std::to_string(t) + R"(","fields":{"v":)" + std::to_string(i) +
                                 R"(},"time":)" + std::to_string(i) + "}";
        DataMessage m;
        // A true Error means the decode failed; the round is not counted and the final comparison
        // with kRounds catches it.
        if (Unmarshal(text, m)) continue;
        auto back = Marshal(m);
        if (m.TableID == "t" + std::to_string(t) && m.Time == i && m.Fields["v"].get<double>() == i && back) ++good[t];
      }
    });
  }
  // Joining first makes the threads' writes visible to the checks.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << t;
}

// Slots are plain function pointers and cannot capture, so the count lives outside the test.
int customCalls = 0;
// Counts the call, then delegates, so results stay those of the standard decoder.
Error countingUnmarshal(std::string_view data, const Decodable& dst) {
  ++customCalls;
  return StdUnmarshal(data, dst);
}
Result<std::string> refusingMarshal(const Encodable&) { return Fail(errs::New("refused")); }

TEST(JsonSlots, ReplacedSlotsServeEveryConversion) {
  SetUnmarshal(&countingUnmarshal);
  SetMarshal(&refusingMarshal);
  DataMessage m;
  EXPECT_FALSE(Unmarshal(R"({"tableId":"t"})", m));
  EXPECT_EQ(customCalls, 1);
  Value dst;
  // Marshal refuses first, so Unmarshal is not reached and customCalls stays at 1.
  Error err = CopyByJson(&dst, m);
  // Restored before the assertions: a failing ASSERT_TRUE returns from the test and would leave
  // the replacements in place for whatever runs next.
  SetUnmarshal(nullptr);
  SetMarshal(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unable to marshal src: refused");
  EXPECT_TRUE(Marshal(m));
  EXPECT_FALSE(Unmarshal(R"({})", m));
  EXPECT_EQ(customCalls, 1);
}

TEST(JsonCopyByJson, FourErrors) {
  DataMessage dst;
  DataMessage src;
  EXPECT_EQ(CopyByJson(nullptr, src).text(), "dst cannot be nil");
  // With two nulls only the overload taking a null dst can be chosen, since D cannot be deduced
  // from nullptr.
  EXPECT_EQ(CopyByJson(nullptr, nullptr).text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, nullptr).text(), "src cannot be nil");

  std::vector<double> bad{std::nan("")};
  EXPECT_EQ(CopyByJson(&dst, bad).text(), "unable to marshal src: json: unsupported value: NaN");

  // Encodes without trouble as an object; the mismatch arises only when "time" is decoded into the
  // int64_t member.
  std::map<std::string, Value> wrong{{"time", "soon"}};
  EXPECT_EQ(CopyByJson(&dst, wrong).text(),
            "unable to unmarshal into dst: json: cannot unmarshal string into field DataMessage.time of type int64");
  // A typed null pointer selects the general overload, which checks it at run time, after src has
  // been encoded. Hence a different text from the literal nullptr above.
  DataMessage* nowhere = nullptr;
  EXPECT_EQ(CopyByJson(nowhere, src).text(), "unable to unmarshal into dst: json: Unmarshal(nil *DataMessage)");
}

TEST(JsonCopyByJson, TypedEmptySourceChangesNothing) {
  DataMessage dst;
  dst.TableID = "t";
  dst.Time = 3;
  // Unlike a literal nullptr, a typed empty pointer is no error: it encodes as null, and null
  // leaves a record unchanged.
  const DataMessage* empty = nullptr;
  EXPECT_FALSE(CopyByJson(&dst, empty));
  std::shared_ptr<DataMessage> none;
  EXPECT_FALSE(CopyByJson(&dst, none));
  EXPECT_EQ(dst.TableID, "t");
  EXPECT_EQ(dst.Time, 3);
}

TEST(JsonCopyByJson, RecordIntoKeyValueMapUsesJsonNamesAndDoubles) {
  DataMessage src;
  src.TableID = "t1";
  src.Time = 1000;
  src.Fields = {{"n", Value(3)}};
  std::map<std::string, Value> dst;
  ASSERT_FALSE(CopyByJson(&dst, src));
  // All five members are written, including the empty Source and the null DataID, because none of
  // them is marked omitempty.
  ASSERT_EQ(dst.size(), 5u);
  EXPECT_EQ(dst["tableId"], Value("t1"));
  EXPECT_TRUE(dst["tableDataId"].is_null());
  EXPECT_TRUE(dst["time"].is_number_float());
  EXPECT_EQ(dst["time"].get<double>(), 1000.0);
  EXPECT_TRUE(dst["fields"]["n"].is_number_float());

  // And back: the doubles go into the integer member because they are integral.
  DataMessage again;
  ASSERT_FALSE(CopyByJson(&again, dst));
  EXPECT_EQ(again.Time, 1000);
  EXPECT_EQ(again.TableID, "t1");
}

}  // namespace
}  // namespace relay::json
