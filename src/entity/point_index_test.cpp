#include "entity/point_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::entity {
namespace {

TagStruct tag(int64_t type, int64_t addr, std::string record, std::string field, double scale = 0) {
  TagStruct t;
  t.Type = type;
  t.Addr = addr;
  t.Table.ID = "t1";
  t.TableData.ID = std::move(record);
  t.Tagid.ID = std::move(field);
  t.Scale = scale;
  return t;
}

// A live value finds every point configured for it, in every common address and type; the
// replacement rule of the point tables holds (the later entry at one address wins, and the
// earlier entry's value no longer maps there).
TEST(PointIndex, MapsLiveValuesToTheirConfiguredPoints) {
  ReceiveConfig cfg;
  cfg.Setting.push_back({1,
                         {tag(1, 0, "r1", "on"), tag(9, 3, "r1", "temp", 1000), tag(9, 4, "r1", "temp"),
                          tag(1, 1, "r2", "old"), tag(1, 1, "r2", "new")},
                         {}});
  cfg.Setting.push_back({2, {tag(13, 0, "r1", "temp", -5)}, {}});
  const PointIndex index(cfg);

  auto temp = index.Find("t1", "r1", "temp");
  ASSERT_EQ(temp.size(), 3u);
  EXPECT_EQ(temp[0], (PointRef{1, 9, 3, 1000}));
  EXPECT_EQ(temp[1], (PointRef{1, 9, 4, TagStruct::kDefaultScale}));
  EXPECT_EQ(temp[2], (PointRef{2, 13, 0, TagStruct::kDefaultScale}));  // a negative scale is not one

  ASSERT_EQ(index.Find("t1", "r2", "new").size(), 1u);
  EXPECT_TRUE(index.Find("t1", "r2", "old").empty());
  struct Miss {
    const char *table, *record, *field;
  };
  for (const auto& m : std::vector<Miss>{
           {"t1", "r1", "nothing"}, {"t2", "r1", "on"}, {"t1", "r1on", ""}, {"t1r1", "", "on"}, {"", "", ""}}) {
    EXPECT_TRUE(index.Find(m.table, m.record, m.field).empty()) << m.table << "/" << m.record << "/" << m.field;
  }
  EXPECT_EQ(index.size(), 3u);
}

// The index keeps its own names: it outlives the configuration and survives a move.
TEST(PointIndex, OwnsItsNames) {
  auto cfg = std::make_unique<ReceiveConfig>();
  for (int i = 0; i < 50; ++i) {
    cfg->Setting.push_back(
        {i, {tag(1, i, "a record id long enough to leave small-string storage " + std::to_string(i), "f")}, {}});
  }
  PointIndex index(*cfg);
  cfg.reset();
  PointIndex moved(std::move(index));
  for (int i = 0; i < 50; ++i) {
    auto found = moved.Find("t1", "a record id long enough to leave small-string storage " + std::to_string(i), "f");
    ASSERT_EQ(found.size(), 1u) << i;
    EXPECT_EQ(found[0].rtu, i);
  }
}

}  // namespace
}  // namespace relay::entity
