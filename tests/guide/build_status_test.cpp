// The build status record: its operations and the order of its entries.
#include "guide/build_status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The status map starts with ten keys in a fixed order and DaysLimit absent; entries are then set
// through the operations and the key order checked again.
TEST(BuildStatus, OperationsAndEntryOrder) {
  guide::BuildStatus bs;
  // Map is read fresh on every call, so keys() reflects the record as it stands at that moment.
  auto keys = [&] {
    std::vector<std::string> k;
    const auto map = bs.Map();
    for (const auto& [key, v] : map.items()) k.push_back(key);
    return k;
  };
  const std::vector<std::string> base = {"BuilderAlive", "StartTime", "BuildTime", "LastBuild",
                                         "ProgCache",    "ProgSched", "SchdStart", "SchedEnds",
                                         "NextBuild",    "AutoBuild"};
  EXPECT_EQ(keys(), base);
  // BuilderAlive starts as the boolean false, while every other entry starts as an empty string.
  EXPECT_EQ(bs.Map()["BuilderAlive"], false);
  for (const auto& k : base) {
    if (k != "BuilderAlive") {
      EXPECT_EQ(bs.Map()[k], "") << k;
    }
  }
  // The size is shown to one decimal place, so 23.46 MB becomes "23.5 MB".
  bs.SetProgCache(5210, 23.46);
  EXPECT_EQ(bs.Map()["ProgCache"], "5210 items (23.5 MB)");
  // 0.0002 MB rounds to "0.0 MB"; zero items are still shown.
  bs.SetPrograms(0, 0.0002);
  EXPECT_EQ(bs.Map()["ProgSched"], "0 items (0.0 MB)");
  // A limit of 0 adds no DaysLimit key.
  bs.SetDaysLimit(0);
  EXPECT_FALSE(bs.Map().contains("DaysLimit"));
  // A nonzero limit passed to reset appends DaysLimit after the ten base keys.
  bs.reset(3, "Sat 05-02 12:00:00(UTC)", "Rebuilding... 0%");
  auto with_limit = base;
  with_limit.push_back("DaysLimit");
  EXPECT_EQ(keys(), with_limit);
  EXPECT_EQ(bs.Map()["DaysLimit"], 3);
  // reset with 0 keeps the earlier limit of 3 but still replaces StartTime.
  bs.reset(0, "later", "Rebuilding... 0%");
  EXPECT_EQ(bs.Map()["DaysLimit"], 3);
  EXPECT_EQ(bs.Map()["StartTime"], "later");
  // Setting existing entries leaves the key order unchanged.
  bs.SetNextBuild("Not Scheduled.");
  bs.SetAlive(true);
  EXPECT_EQ(keys(), with_limit);
  EXPECT_EQ(bs.Map()["BuilderAlive"], true);
}

}  // namespace
