/*
 * Checks the cache from single records up to whole projects: levels made on lookup, counts,
 * copying of values, slot stability, replacement of levels and concurrent use. The tests build
 * their own cache objects, so they share no state and can run in any order. The concurrent one
 * lets writers and readers loose on one record and joins them before it checks the outcome.
 */
#include "models/live_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace relay::models {
namespace {

TEST(LiveCache, LookupsCreateLevelsThatStay) {
  ProjectCacheData root;
  auto tables = root.Get("p1");
  EXPECT_EQ(tables, root.Get("p1"));
  auto records = tables->Get("t1");
  EXPECT_EQ(records, root.Get("p1")->Get("t1"));
  auto device = records->Get("r1");
  EXPECT_EQ(device, root.Get("p1")->Get("t1")->Get("r1"));
  // Asking a new record for a field yields no value instead of a default one.
  EXPECT_FALSE(device->GetTag("temp").has_value());
}

TEST(LiveCache, SizeCountsTablesRecordsAndValuesOfEveryProject) {
  ProjectCacheData root;
  EXPECT_EQ(root.Size().values, 0u);
  auto set = [&](const char* p, const char* t, const char* r, const char* field) {
    root.Get(p)->Get(t)->Get(r)->SetTag(field, GeneralTagInfo{r, field, t, 1, 1.0, false});
  };
  set("p1", "t1", "r1", "a");
  set("p1", "t1", "r1", "b");
  set("p1", "t1", "r2", "a");
  set("p1", "t2", "r1", "a");
  set("p2", "t1", "r1", "a");
  // The tables are p1/t1, p1/t2, p2/t1 and p2/t3, hence 4; the empty one adds no record. The
  // records are r1 and r2 in p1/t1, r1 in p1/t2 and r1 in p2/t1.
  root.Get("p2")->Get("t3");  // a lookup leaves an empty table
  auto n = root.Size();
  EXPECT_EQ(n.tables, 4u);
  EXPECT_EQ(n.records, 4u);
  EXPECT_EQ(n.values, 5u);
}

TEST(LiveCache, ValuesAreCopiedInAndOut) {
  DeviceCacheData d;
  GeneralTagInfo v{"r1", "temp", "t1", 1000, 21.5, false};
  d.SetTag("temp", v);
  v.Value = 99;
  auto got = d.GetTag("temp");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (GeneralTagInfo{"r1", "temp", "t1", 1000, 21.5, false}));
  d.DelTag("temp");
  EXPECT_FALSE(d.GetTag("temp").has_value());
}

// A slot taken before the field has a value reads the value once it comes, keeps reading the
// field through deletion and new values, and an empty slot counts as no value.
TEST(LiveCache, SlotsFollowTheirFieldWhateverHappensToIt) {
  DeviceCacheData d;
  d.SetTag("a", GeneralTagInfo{"r", "a", "t", 1, 1.0, false});
  // "a" took slot 0 when it was set, so "b" gets slot 1 here without a value, and Len stays 1.
  const uint32_t b = d.Slot("b");
  const uint32_t a = d.Slot("a");
  EXPECT_EQ(d.Slot("b"), b);
  EXPECT_NE(a, b);
  EXPECT_EQ(d.Len(), 1u);
  EXPECT_FALSE(d.GetTag("b").has_value());
  EXPECT_FALSE(DeviceCacheData::Reader(d)(b).has_value());

  EXPECT_TRUE(d.UpdateTag("b", GeneralTagInfo{"r", "b", "t", 2, 7.5, false}));
  // Fields made after the slots must not move them.
  for (int i = 0; i < 100; ++i) d.SetTag("x" + std::to_string(i), GeneralTagInfo{});
  {
    // The reader holds the record's shared lock, so its block has to end before MarkNotTopical
    // takes the exclusive lock on the same thread.
    DeviceCacheData::Reader read(d);
    ASSERT_TRUE(read(b).has_value());
    EXPECT_EQ(read(b)->Value, 7.5);
    EXPECT_EQ(read(a)->Value, 1.0);
  }
  std::vector<GeneralTagInfo> changed;
  d.MarkNotTopical(changed);
  // The 100 x fields plus a and b.
  EXPECT_EQ(changed.size(), 102u);
  EXPECT_TRUE(DeviceCacheData::Reader(d)(b)->NotTopical);

  d.DelTag("b");
  // The repeated delete must not lower the count again: 102 - 1 = 101.
  d.DelTag("b");
  EXPECT_EQ(d.Len(), 101u);
  EXPECT_FALSE(DeviceCacheData::Reader(d)(b).has_value());
  EXPECT_FALSE(d.GetReading("b").has_value());
  // Deleting cleared the earlier value, so this counts as a change.
  EXPECT_TRUE(d.UpdateTag("b", GeneralTagInfo{"r", "b", "t", 3, 8.0, false}));
  EXPECT_EQ(d.Slot("b"), b);
  EXPECT_EQ(DeviceCacheData::Reader(d)(b)->Value, 8.0);
  EXPECT_EQ(d.Len(), 102u);
}

TEST(LiveCache, SetAndDelReplaceLowerLevels) {
  TableCacheData tables;
  auto mine = std::make_shared<TableDataCacheData>();
  tables.Set("t", mine);
  EXPECT_EQ(tables.Get("t"), mine);
  tables.Del("t");
  // mine still holds the removed object, so its address cannot be reused and the inequality proves
  // that a new one was made.
  EXPECT_NE(tables.Get("t"), mine);

  TableDataCacheData records;
  auto dev = std::make_shared<DeviceCacheData>();
  records.Set("r", dev);
  EXPECT_EQ(records.Get("r"), dev);
  records.Del("r");
  EXPECT_NE(records.Get("r"), dev);
}

// Writers creating the same levels at once while readers look values up: every write lands in
// one shared level and every read sees either nothing or a whole value.
TEST(LiveCache, ConcurrentWritersAndReadersShareLevels) {
  ProjectCacheData root;
  constexpr int kWriters = 4;
  constexpr int kFields = 50;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kFields; ++i) {
        const std::string field = "f" + std::to_string(i);
        // Time and Value both carry the writer's number, so a reader that finds them different has
        // seen parts of two writes.
        root.Get("p")->Get("t")->Get("r")->SetTag(field, GeneralTagInfo{"r", field, "t", w, double(w), false});
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      // 200 reads go through the 50 fields four times.
      for (int i = 0; i < kFields * 4; ++i) {
        auto v = root.Get("p")->Get("t")->Get("r")->GetTag("f" + std::to_string(i % kFields));
        if (v && v->Time != static_cast<int64_t>(v->Value)) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  auto dev = root.Get("p")->Get("t")->Get("r");
  for (int i = 0; i < kFields; ++i) EXPECT_TRUE(dev->GetTag("f" + std::to_string(i)).has_value()) << i;
}

}  // namespace
}  // namespace relay::models
