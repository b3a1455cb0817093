/*
 * Checks the document pipeline without a server: pairs built by hand go through format detection,
 * decoding, merging and reference resolution, each stage tested on its own. The last test covers
 * the range end computed for prefix reads.
 */
#include "etcd/document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::etcd {
namespace {

using config::Json;

TEST(KeyFormatTest, TextAfterTheLastDotOfTheLastPathElement) {
  EXPECT_EQ(KeyFormat("/norvex/config/dev.json"), "json");
  EXPECT_EQ(KeyFormat("/norvex/config/dev.json.bak"), "bak");
  EXPECT_EQ(KeyFormat("/norvex/config.d/dev"), "");
  EXPECT_EQ(KeyFormat("a.b\\c"), "");
  EXPECT_EQ(KeyFormat("plain"), "");
}

TEST(DecodeKeyTest, EveryFormat) {
  struct Case {
    std::string key, value;
    Json want;
  };
  // The last two rows have no extension and show that the key splits at dots, not slashes:
  // "/c/dev" stays one member name, while "/c/a.b/dev" is cut into "/c/a" and "b/dev".
  const Case cases[] = {
      {"/c/dev.json", R"({"etcd": {"username": "u"}})", Json::parse(R"({"etcd": {"username": "u"}})")},
      {"/c/dev.yaml", "mq:\n  type: kafka\n  port: 5\n", Json::parse(R"({"mq": {"type": "kafka", "port": 5}})")},
      {"/c/dev.xml", "<config><mq><type>rabbit</type></mq><e>a</e><e>b</e></config>",
       Json::parse(R"({"mq": {"type": "rabbit"}, "e": ["a", "b"]})")},
      {"/c/dev.x-www-form-urlencoded", "project=p%201&list=a&list=b+c",
       Json::parse(R"({"project": "p 1", "list": ["a", "b c"]})")},
      {"/c/dev", "raw", Json::parse(R"({"/c/dev": "raw"})")},
      {"/c/a.b/dev", "raw", Json::parse(R"({"/c/a": {"b/dev": "raw"}})")},
  };
  for (const auto& c : cases) {
    auto r = DecodeKey(KeyValue{c.key, c.value});
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.key;
  }
}

TEST(DecodeKeyTest, Failures) {
  struct Case {
    std::string key, value, error;
  };
  const Case cases[] = {
      {"/c/dev.json.bak", "{}", "unsupported key: /c/dev.json.bak format: bak"},
      {"/c/dev.json", "[1]", "json value of key /c/dev.json is not a map"},
      {"/c/dev.proto", "\x0a\x01x", "key /c/dev.proto: a proto value carries no schema to decode into a map"},
  };
  for (const auto& c : cases) {
    auto r = DecodeKey(KeyValue{c.key, c.value});
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The rest of a syntax error's text comes from the parsing library, so these checks pin just a
  // fragment or the "xml: " prefix.
  auto bad = DecodeKey(KeyValue{"/c/dev.json", "{"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  auto badXml = DecodeKey(KeyValue{"/c/dev.xml", "<a><b></a>"});
  ASSERT_FALSE(badXml.has_value());
  EXPECT_EQ(badXml.error().text().rfind("xml: ", 0), 0u) << badXml.error().text();
}

// The second key's "Etcd.Username" lands on the existing "etcd.username" and keeps the first
// spelling. dialTimeout survives because the merge goes into the nested map instead of replacing
// it.
TEST(BuildDocumentTest, LaterKeysOverrideMemberByMember) {
  auto r = BuildDocument({
      {"/c/dev.json", R"({"etcd": {"username": "a", "dialTimeout": 5}, "project": "p"})"},
      {"/c/dev.json/z.json", R"({"Etcd": {"Username": "b"}, "mq": {"type": "kafka"}})"},
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"etcd": {"username": "b", "dialTimeout": 5}, "project": "p",
                                 "mq": {"type": "kafka"}})"));
}

TEST(ResolveReferencesTest, PathsFallbacksAndBlanks) {
  Json doc = Json::parse(R"({
    "etcd": {"username": "root", "port": 2379},
    "a": "${etcd.username}",
    "b": "${ ETCD.Username }-x",
    "c": "${missing.path:abc}",
    "d": "${missing.path}",
    "e": "${etcd.port}/${ etcd.username : zz }",
    "f": ["${etcd.username}", 1],
    "g": "${unclosed"
  })");
  // In "e" the number 2379 is written as text, and the blanks around the path are ignored. The
  // fallback " zz" goes unused because the path holds a value. The number in "f" keeps its type.
  Json r = ResolveReferences(doc);
  EXPECT_EQ(r["a"], "root");
  EXPECT_EQ(r["b"], "root-x");
  EXPECT_EQ(r["c"], "abc");
  EXPECT_EQ(r["d"], "");
  EXPECT_EQ(r["e"], "2379/root");
  EXPECT_EQ(r["f"], Json::parse(R"(["root", 1])"));
  EXPECT_EQ(r["g"], "${unclosed");
}

// The end is exclusive, so "/a/c" bounds the keys starting with "/a/b". A 0xff byte cannot be
// incremented: it is dropped and the "a" before it becomes "b". For an empty prefix the result is
// one zero byte, which etcd reads as no upper bound.
TEST(PrefixRangeEndTest, IncrementsTheLastByte) {
  EXPECT_EQ(PrefixRangeEnd("/a/b"), "/a/c");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixRangeEnd(""), std::string(1, '\0'));
}

}  // namespace
}  // namespace relay::etcd
