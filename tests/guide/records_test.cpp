// The airing records' date-time texts.
#include "guide/records.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// Each case feeds one text to guide::ParseUtcSeconds; an offset is subtracted to reach UTC, so
// 18:00+02:00 and 11:30-0430 both give 16:00Z, and the last valid case works out as k1600 - 4 h +
// 8 min = 12:08Z.
TEST(Records, DateTimeTextForms) {
  constexpr int64_t k1600 = 1588435200;  // 2020-05-02T16:00:00Z
  const struct {
    const char* text;
    bool ok;
    int64_t secs;
  } cases[] = {
      {"2020-05-02T16:00:00Z", true, k1600},
      {"2020-05-02T16:00:00", true, k1600},
      {"2020-05-02 16:00:00Z", true, k1600},
      {"2020-05-02T16:00Z", true, k1600},
      {"2020-05-02T16:00:00.75Z", true, k1600},
      {"2020-05-02T18:00:00+02:00", true, k1600},
      {"2020-05-02T11:30:00-0430", true, k1600},
      {"2020-05-02T12:08Z", true, k1600 - 4 * 3600 + 8 * 60},
      {"2020-05-02", false, 0},
      {"2020-02-30T16:00:00Z", false, 0},
      {"2020-05-02T24:00:00Z", false, 0},
      {"2020-05-02T16:00:00.Z", false, 0},
      {"2020-05-02T16:00:00Zjunk", false, 0},
      {"2020-05-02Ttovo5.json", false, 0},
      {"yesterday", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 means a parse that reports success without writing would still fail the
    // comparison; failed cases leave secs unchecked.
    int64_t secs = -1;
    EXPECT_EQ(guide::ParseUtcSeconds(c.text, secs), c.ok);
    if (c.ok) {
      EXPECT_EQ(secs, c.secs);
    }
  }
}

}  // namespace
