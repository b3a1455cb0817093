/*
 * Feeds JSON documents to DecodeReceiveConfig and checks what arrives in the settings, tags and
 * commands, which documents are refused, and what the accessors derive from absent or partial
 * values. A decoded result is tested with ASSERT before it is dereferenced, because a failed
 * ASSERT leaves the test at once while EXPECT would run on. Two further tests cover neighbouring
 * records: the exact JSON text written for a CmdHandlerConfig, and the reading of LatestData. The
 * tests share no state and can run in any order.
 */
#include "entity/config.h"

#include <gtest/gtest.h>

#include "entity/command.h"
#include "entity/latest_data.h"

namespace relay::entity {
namespace {

// Keys match members in any letter case ("TABLEDATA" fills TableData, "tagId" fills Tagid), and
// the key "unknown" is skipped with its nested object instead of failing the document.
TEST(ReceiveConfig, DecodesADocumentWithAnyKeyCase) {
  auto cfg = DecodeReceiveConfig(R"({
    "port": 2404, "expire": 30, "unknown": {"x": 1},
    "setting": [{
      "rtu": 1,
      "tags": [{"type": 1, "addr": 0, "table": {"id": "t1", "name": "Table"},
                "TABLEDATA": {"id": "r1"}, "tagId": {"id": "on", "name": "On"}}],
      "commands": [{"type": 46, "addr": 2, "table": {"id": "t1"}, "tableData": {"id": "r1"},
                    "commandName": {"id": "c1", "name": "close"}}]
    }, {"rtu": 2}]
  })");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Port, 2404);
  EXPECT_EQ(cfg->Expire, 30);
  ASSERT_EQ(cfg->Setting.size(), 2u);
  const auto& s = cfg->Setting[0];
  EXPECT_EQ(s.Rtu, 1);
  ASSERT_EQ(s.Tags.size(), 1u);
  EXPECT_EQ(s.Tags[0].Table, (GeneralIDName{"t1", "Table"}));
  EXPECT_EQ(s.Tags[0].TableData.ID, "r1");
  EXPECT_EQ(s.Tags[0].Tagid, (GeneralIDName{"on", "On"}));
  ASSERT_EQ(s.Commands.size(), 1u);
  EXPECT_EQ(s.Commands[0].Type, 46);
  EXPECT_EQ(s.Commands[0].Addr, 2);
  EXPECT_EQ(s.Commands[0].CommandName.Name, "close");
  // The second block gives only its rtu, so its lists stay empty.
  EXPECT_TRUE(cfg->Setting[1].Tags.empty());
}

TEST(ReceiveConfig, RejectsMalformedDocuments) {
  // Besides text that is no JSON, a value of the wrong kind is refused at any depth: a port or rtu
  // given as text, or a single object where the list of settings belongs.
  for (const char* doc :
       {"", "not json", R"({"port": "2404"})", R"({"setting": [{"rtu": "1"}]})", R"({"setting": {"rtu": 1}})"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(DecodeReceiveConfig(doc));
  }
}

TEST(ReceiveConfig, MissingKeysLeaveZeroes) {
  auto cfg = DecodeReceiveConfig("{}");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Port, 0);
  EXPECT_TRUE(cfg->Setting.empty());
  EXPECT_EQ(cfg->Profile, "");
}

TEST(ReceiveConfig, ProfileAndInterrogationGroups) {
  auto cfg = DecodeReceiveConfig(R"({"profile": "standard", "setting": [{"rtu": 1, "tags": [
      {"type": 1, "addr": 0, "group": 3}, {"type": 1, "addr": 1}]}]})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Profile, "standard");
  EXPECT_EQ(cfg->Setting[0].Tags[0].Group, 3);
  // A tag without a group reads as 0, while a group written as text fails the whole document.
  EXPECT_EQ(cfg->Setting[0].Tags[1].Group, 0);
  EXPECT_FALSE(DecodeReceiveConfig(R"({"setting": [{"rtu": 1, "tags": [{"group": "3"}]}]})"));
}

// Command points: their type (46 when absent, a time-tagged type naming its plain one), how
// they are selected and their scale; a misspelt selection rule fails the document rather than
// leaving the point open to a direct execute.
TEST(ReceiveConfig, CommandPointsTypesSelectionAndScale) {
  auto cfg = DecodeReceiveConfig(R"({"setting": [{"rtu": 1, "commands": [
      {"addr": 0}, {"type": 45, "addr": 1, "select": "required"}, {"type": 61, "addr": 2, "scale": 250},
      {"type": 51, "addr": 3, "select": "optional"}, {"type": 13, "addr": 4}]}]})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& c = cfg->Setting[0].Commands;
  EXPECT_EQ(c[0].PlainType(), 46);
  EXPECT_FALSE(c[0].SelectRequired());
  EXPECT_EQ(c[0].FullScale(), CommandStruct::kDefaultScale);
  EXPECT_EQ(c[1].PlainType(), 45);
  EXPECT_TRUE(c[1].SelectRequired());
  // Type 61 is the time-tagged form of 48, so both name the same plain type.
  EXPECT_EQ(c[2].PlainType(), 48);
  EXPECT_EQ(c[2].FullScale(), 250);
  // Writing "optional" gives the same answer as leaving the key out, as c[0] does.
  EXPECT_FALSE(c[3].SelectRequired());
  EXPECT_EQ(c[4].PlainType(), 13) << "no command type: filed as written, and no command of a master reaches it";

  // The selection rule is matched by exact letter case, unlike the keys. The error text names the
  // point by rtu and addr so that it can be found in a long document.
  auto bad = DecodeReceiveConfig(R"({"setting": [{"rtu": 1, "commands": [{"addr": 3, "select": "Required"}]}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "command point rtu=1 addr=3: select \"Required\" is neither required nor optional");
}

// A point's band is its absolute deadband, or its percentage of the full scale; neither (or
// nonsense) leaves it to its type.
TEST(ReceiveConfig, DeadbandsAndCycles) {
  auto cfg = DecodeReceiveConfig(R"({"setting": [{"rtu": 1, "tags": [
      {"type": 9, "addr": 0, "deadband": 12.5, "deadbandPercent": 50, "cycle": 2},
      {"type": 11, "addr": 1, "scale": 2000, "deadbandPercent": 1.5, "cycle": 0.5},
      {"type": 13, "addr": 2, "deadbandPercent": 1},
      {"type": 13, "addr": 3, "deadband": -4},
      {"type": 13, "addr": 4}]}]})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& tags = cfg->Setting[0].Tags;
  // The absolute deadband wins: 12.5 is taken as it stands and the 50 percent beside it plays no
  // part.
  EXPECT_DOUBLE_EQ(tags[0].Band(), 12.5);
  EXPECT_DOUBLE_EQ(tags[0].Cycle, 2);
  // 1.5 percent of the scale 2000 is 2000 * 1.5 / 100 = 30.
  EXPECT_DOUBLE_EQ(tags[1].Band(), 30);
  EXPECT_DOUBLE_EQ(tags[1].Cycle, 0.5);
  // Without a scale the percentage is taken of the default one.
  EXPECT_DOUBLE_EQ(tags[2].Band(), TagStruct::kDefaultScale / 100);
  // A negative deadband counts as none, so the result is below 0 just as for the next tag, which
  // sets nothing.
  EXPECT_LT(tags[3].Band(), 0);
  EXPECT_LT(tags[4].Band(), 0);
  EXPECT_FALSE(DecodeReceiveConfig(R"({"setting": [{"rtu": 1, "tags": [{"cycle": "2s"}]}]})"));
}

TEST(CmdHandlerConfig, EncodesEveryMemberWithEmptyOnesEmpty) {
  CmdHandlerConfig c;
  c.Table = "t1";
  c.TableData = "r1";
  c.Name = "close";
  c.Params = std::map<std::string, json::Value>{{"controlType", 2}};
  auto text = json::Marshal(c);
  ASSERT_TRUE(text) << text.error().text();
  // The whole text is compared, so member order, spelling ("Tag" with its capital) and empty forms
  // are all fixed: unset strings appear as "", and members such as tableDataIds and signatures as
  // null.
  EXPECT_EQ(
      *text,
      R"({"table":"t1","tableData":"r1","commandType":"","name":"close","params":{"controlType":2},)"
      R"("tableId":"","tableDataIds":null,"query":"","type":"","delayTime":0,)"
      R"("command":{"name":"","tableId":"","tableDataId":"","type":"","retry":0,"params":null,"paramsScript":""},)"
      R"("Tag":{"id":"","value":null},"signatures":null,"authorizers":null})");
}

TEST(LatestData, DecodesKeysInAnyCase) {
  std::vector<LatestData> out;
  // Unmarshal returns an error, so a false result means success.
  ASSERT_FALSE(json::Unmarshal(
      std::string_view(R"([{"ID":"r1","TAGID":"p","tableid":"t","time":5,"value":1.5,"off":true},{"id":7}])"), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "r1");
  EXPECT_EQ(out[0].TagID, "p");
  EXPECT_EQ(out[0].TableID, "t");
  EXPECT_EQ(out[0].Value, 1.5);
  EXPECT_TRUE(out[0].Off);
  // ID holds any JSON value, so the number 7 stays a number and is not turned into text.
  EXPECT_TRUE(out[1].ID.is_number());
}

}  // namespace
}  // namespace relay::entity
