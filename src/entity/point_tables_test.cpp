/*
 * Checks the point tables from single entries up to a filled configuration. Identity matters as
 * much as content: pointers are compared to show that Get returns the same level again and that
 * Find returns what Get made. Sizes are compared to show which calls add levels. One test runs
 * threads against the same tables to exercise the creation of missing levels.
 */
#include "entity/point_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace relay::entity {
namespace {

// Table and record are fixed, so the field name alone tells which entry survived.
TagStruct tag(int64_t type, int64_t addr, std::string field) {
  TagStruct t;
  t.Type = type;
  t.Addr = addr;
  t.Table.ID = "t1";
  t.TableData.ID = "r1";
  t.Tagid.ID = std::move(field);
  return t;
}

TEST(PointTables, LookupCreatesLevelsOnceAndKeepsThem) {
  RTUCacheData tables;
  auto types = tables.Get(7);
  EXPECT_EQ(types, tables.Get(7));
  auto points = types->Get(1);
  EXPECT_EQ(points, tables.Get(7)->Get(1));
  EXPECT_TRUE(points->GetTags().empty());
  EXPECT_TRUE(points->GetCommands().empty());
  EXPECT_NE(types, tables.Get(8));
}

// What masters ask for must not grow the tables: a look-up of a missing address or type finds
// nothing and leaves the sizes as they were.
TEST(PointTables, FindNeverAdds) {
  RTUCacheData tables;
  tables.Get(1)->Get(1)->SetTag(0, tag(1, 0, "a"));
  // One tag is stored first, so that there is a level for the lookups below to miss beside.
  const TableSize before = tables.Size();
  for (int64_t rtu : {0, 2, 65535}) EXPECT_EQ(tables.Find(rtu), nullptr) << rtu;
  EXPECT_EQ(tables.Find(1, 9), nullptr);
  EXPECT_EQ(tables.Find(2, 1), nullptr);
  ASSERT_NE(tables.Find(1, 1), nullptr);
  EXPECT_EQ(tables.Find(1, 1), tables.Get(1)->Get(1));
  const TableSize after = tables.Size();
  EXPECT_EQ(after.rtus, before.rtus);
  EXPECT_EQ(after.tags, before.tags);
}

TEST(PointTables, EntriesAreCopiesAndLastWriteWins) {
  DeviceCacheData d;
  TagStruct t = tag(1, 3, "a");
  d.SetTag(3, t);
  // Changing the caller's object afterwards must not reach the stored entry.
  t.Tagid.ID = "changed after store";
  EXPECT_EQ(d.GetTag(3).value().Tagid.ID, "a");
  d.SetTag(3, tag(1, 3, "b"));
  EXPECT_EQ(d.GetTag(3).value().Tagid.ID, "b");
  EXPECT_FALSE(d.GetTag(4).has_value());
  d.DelTag(3);
  EXPECT_FALSE(d.GetTag(3).has_value());

  CommandStruct c;
  c.CommandName.Name = "close";
  d.SetCommand(0, c);
  auto got = d.GetCommand(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CommandName.Name, "close");
  d.DelCommand(0);
  EXPECT_TRUE(d.GetCommands().empty());
}

TEST(PointTables, TypeTableSetAndDel) {
  TypeCacheData types;
  auto mine = std::make_shared<DeviceCacheData>();
  types.Set(9, mine);
  EXPECT_EQ(types.Get(9), mine);
  types.Del(9);
  // `mine` is still held here, so a new table cannot reuse its address and the comparison is
  // reliable.
  EXPECT_NE(types.Get(9), mine);
}

TEST(PointTables, ConcurrentLookupsOfAMissingLevelShareOne) {
  RTUCacheData tables;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<DeviceCacheData>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own slot of `seen`, which needs no lock and is read after the joins.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) tables.Get(round)->Get(round % 3);
      // Round 42 asks for type 42 % 3 = 0, so type 1 under address 42 is first created by this
      // line, with the threads competing for it.
      seen[i] = tables.Get(42)->Get(1);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(PointTables, FillFollowsDocumentOrderTagsBeforeCommands) {
  ReceiveConfig cfg;
  SettingStruct a;
  a.Rtu = 1;
  // Two tags share type 1 and address 0, and the later one must win.
  a.Tags = {tag(1, 0, "first"), tag(9, 5, "norm"), tag(1, 0, "second"), tag(3, 2, "unused type")};
  CommandStruct cmd;
  cmd.Type = 46;
  cmd.Addr = 0;
  cmd.CommandName.Name = "open";
  a.Commands = {cmd};
  SettingStruct b;
  b.Rtu = 70000;  // stored although no 16-bit common address reaches it
  b.Tags = {tag(15, 4, "counter")};
  cfg.Setting = {a, b};

  RTUCacheData tables;
  FillTables(tables, cfg);
  // `auto` drops the reference, so this is a copy of the map.
  auto singles = tables.Get(1)->Get(1)->GetTags();
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_EQ(singles.at(0).Tagid.ID, "second");
  EXPECT_EQ(tables.Get(1)->Get(9)->GetTags().at(5).Tagid.ID, "norm");
  EXPECT_EQ(tables.Get(1)->Get(3)->GetTags().size(), 1u);
  EXPECT_EQ(tables.Get(1)->Get(46)->GetCommands().at(0).CommandName.Name, "open");
  EXPECT_EQ(tables.Get(70000)->Get(15)->GetTags().at(4).Tagid.ID, "counter");
  auto size = tables.Size();
  EXPECT_EQ(size.rtus, 2u);
  // Three places remain in the first block, (1, 0), (9, 5) and (3, 2), and one in the second.
  EXPECT_EQ(size.tags, 4u);  // the replaced single point counts once
  EXPECT_EQ(size.commands, 1u);
  EXPECT_TRUE(tables.Get(2)->Get(1)->GetTags().empty());
  EXPECT_EQ(tables.Size().rtus, 3u);  // the lookup created a level
}

}  // namespace
}  // namespace relay::entity
