/*
 * Checks the formatter's output against literal strings, so a changed marker, separator or blank
 * shows up as a failure. The sample types cover different ways to be printable: listed members, a
 * String() method, a dump() method and an enum's number. Correct uses sit in one table, while
 * mistakes in the format, error wrapping and Join have tests of their own.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace relay {
namespace {

// The two defaults differ, so printing the members in the wrong order would be noticed.
struct Counters {
  int Send = 3;
  int Recv = 5;
  RELAY_FIELDS(Send, Recv)
};

// Nesting a record and a vector shows that the plus flag travels inwards: Seq keeps its member
// names under %+v.
struct Session {
  std::string Addr = "127.0.0.1:2404";
  Counters Seq;
  std::vector<int> Points{1, 2};
  RELAY_FIELDS(Addr, Seq, Points)
};

struct Kind {
  std::string String() const { return "float"; }
};

// Without a String() method the enum prints as its underlying number, here 2.
enum class Color { Red = 2 };

// formatValue has to test for dump() before it tests for a range; the other way round this would
// print [1].
struct Doc {
  std::string dump() const { return R"({"a":1})"; }
  std::vector<int> items{1};  // a document is also a range; its text wins
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

TEST(Format, VerbsOnTheirKinds) {
  const std::vector<uint8_t> octets{0x68, 0x04, 0x0B, 0x00};
  const std::array<uint8_t, 2> arr{0xAB, 0x01};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("a %s b", "x"), "a x b"},
      {Format("%s", std::string("中文")), "中文"},
      {Format("%d/%d", -7, uint64_t{18446744073709551615u}), "-7/18446744073709551615"},
      {Format("%v %v %v", 21.5, 1.0, true), "21.5 1 true"},
      {Format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Format("%X", octets), "68040B00"},
      {Format("[% X]", octets), "[68 04 0B 00]"},
      {Format("% X", arr), "AB 01"},
      {Format("%X", 255), "FF"},
      {Format("%X", std::string("\x01\xff")), "01FF"},
      {Format("%v", octets), "[104 4 11 0]"},
      {Format("%v", Counters{}), "{3 5}"},
      {Format("%+v", Counters{}), "{Send:3 Recv:5}"},
      {Format("%+v", Session{}), "{Addr:127.0.0.1:2404 Seq:{Send:3 Recv:5} Points:[1 2]}"},
      {Format("%+v", std::make_shared<Counters>()), "&{Send:3 Recv:5}"},
      {Format("%v", std::shared_ptr<Counters>()), "<nil>"},
      {Format("%v", std::optional<int>()), "<nil>"},
      {Format("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Format("%v %s", Kind{}, Kind{}), "float float"},
      {Format("%v", Color::Red), "2"},
      {Format("%v", Doc{}), R"({"a":1})"},
      {Format("%v", std::chrono::seconds(600)), "10m0s"},
      {Format("%v", std::chrono::milliseconds(250)), "250ms"},
      {Format("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Format("100%%"), "100%"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports all the wrong entries.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A verb that does not fit still consumes its argument, which is why "%q" with 1 yields no EXTRA
// marker.
TEST(Format, MistakesPrintVisibleMarkers) {
  EXPECT_EQ(Format("%d", "abc"), "%!d(abc)");
  EXPECT_EQ(Format("%s", 5), "%!s(5)");
  EXPECT_EQ(Format("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Format("%d", 1, "x"), "1%!(EXTRA x)");
  EXPECT_EQ(Format("%q", 1), "%!q(1)");
  EXPECT_EQ(Format("%w", "not an error"), "%!w(not an error)");
  EXPECT_EQ(Format("tail %"), "tail %!(NOVERB)");
}

TEST(Format, ErrorsAndWrapping) {
  Error cause = errs::New("connection refused");
  EXPECT_EQ(Format("%v|%s|%w", cause, cause, cause), "connection refused|connection refused|connection refused");
  EXPECT_EQ(Format("%v", Error()), "<nil>");

  Error e = errs::Errorf("再次启动实时数据订阅错误: %w", cause);
  EXPECT_EQ(e.text(), "再次启动实时数据订阅错误: connection refused");
  EXPECT_TRUE(errs::Is(e, cause));
  // Errors compare by pointer, so this proves that Errorf kept the same error object and not
  // merely its text.
  EXPECT_EQ(e.cause(), cause);

  Error plain = errs::Errorf("x %s", "y");
  EXPECT_FALSE(plain.cause());

  Error stacked = errs::WithStack(cause);
  EXPECT_EQ(stacked.text(), "connection refused");
  EXPECT_NE(Format("%+v", stacked), "connection refused");  // the call stack follows the text
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(Format("%+v", stacked).rfind("connection refused\n", 0), 0u);
}

TEST(Format, JoinSeparatesOperandsByOneBlank) {
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join("a", 5, 1.5), "a 5 1.5");
}

}  // namespace
}  // namespace relay
