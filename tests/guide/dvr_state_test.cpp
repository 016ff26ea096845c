// The recorders' states: saved and restored, and the status list.
#include "guide/dvr_state.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace std::chrono;

// The stored cursor of 57 comes back as 0 after the round trip. The run count of 90 and both times
// come back exactly as stored.
TEST(DvrStates, SavedAndRestoredWithCursorAtZero) {
  guide::DvrStates states;
  // The trailing 250 microseconds make the exact equality check on run_start below fail if saving
  // drops sub-second precision.
  const base::TimePoint st =
      sys_days(year(2024) / 1 / 14) + hours(20) + minutes(30) + microseconds(250);
  states.Put("192.168.1.30", {57, st, st + minutes(12) + seconds(5), 90});
  // This recorder has no run times at all. It must still save STATE_ST, as the number 0.0 rather
  // than null or a missing member.
  states.Put("192.168.1.9", {3, std::nullopt, std::nullopt, 0});
  const auto saved = states.SavedRecorderStates();
  // Members and their order, recorders in the order first met.
  EXPECT_EQ(saved.begin().key(), "192.168.1.30");
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved["192.168.1.30"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"STATE_LI", "STATE_RC", "STATE_ST", "STATE_LU"}));
  // STATE_ST must be a JSON float, not text or an integer, even when the start falls on a whole
  // second.
  EXPECT_TRUE(saved["192.168.1.30"]["STATE_ST"].is_number_float());
  EXPECT_EQ(saved["192.168.1.9"]["STATE_ST"], 0.0);

  // Through the settings file's text and back.
  const auto text = saved.dump();
  testsupport::LogCapture log;
  guide::DvrStates restored;
  restored.RestoreRecorderStates(nlohmann::ordered_json::parse(text));
  // Restoring logs a line naming each recorder. The two leading spaces and the LS tag are part of
  // the text matched here.
  EXPECT_TRUE(log.Mentions("  LS: DVR 192.168.1.30"));
  const auto all = restored.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "192.168.1.30");
  EXPECT_EQ(all[0].second.cursor, 0);
  EXPECT_EQ(all[0].second.run_requests, 90);
  EXPECT_EQ(all[0].second.run_start, st);
  EXPECT_EQ(all[0].second.last_request, st + minutes(12) + seconds(5));
  // A saved STATE_ST of 0.0 restores as no start time at all, not as the epoch.
  EXPECT_FALSE(all[1].second.run_start.has_value());

  // Entries that lack members or are not objects do not stop the restore.
  restored.RestoreRecorderStates(nlohmann::ordered_json::parse(
      R"({"10.0.0.1": {"STATE_RC": 4}, "10.0.0.2": "junk", "10.0.0.3": {"STATE_ST": "x"}})"));
  ASSERT_EQ(restored.size(), 3u);
  // STATE_RC alone is enough to set the run count. The members that are absent take their empty
  // values.
  EXPECT_EQ(restored.Get("10.0.0.1").run_requests, 4);
  // A STATE_ST holding text instead of a number leaves the start unset rather than failing the
  // restore.
  EXPECT_FALSE(restored.Get("10.0.0.3").run_start.has_value());
}

// The recorders are 7 days 23 hours and 8 days old. With a window of 7, the first is kept and the
// second dropped, so the window counts whole days.
TEST(DvrStates, StatusListsRecentRecorders) {
  guide::DvrStates states;
  const base::TimePoint now = sys_days(year(2024) / 1 / 20) + hours(12);
  states.Put("10.0.0.1",
             {12, now - days(7) - hours(23) - minutes(10), now - days(7) - hours(23), 90});
  states.Put("10.0.0.2", {0, now - days(8) - hours(1), now - days(8), 3});
  const auto st7 = states.RecorderStatus(7, now);
  EXPECT_TRUE(st7.contains("10.0.0.1"));
  EXPECT_FALSE(st7.contains("10.0.0.2"));
  // A window of 0 lists every recorder, however old.
  EXPECT_EQ(states.RecorderStatus(0, now).size(), 2u);
  const auto& e = st7["10.0.0.1"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  // These key spellings, including RequstNum, Last_Rqst and the leading underscores of __Elapsed,
  // are part of the status format and must stay exactly as written.
  EXPECT_EQ(keys, (std::vector<std::string>{"ListIndex", "RequstNum", "FirstRqst", "Last_Rqst",
                                            "__Elapsed"}));
  EXPECT_EQ(e["ListIndex"], 12);
  EXPECT_EQ(e["RequstNum"], 90);
  // The run lasted from 7d23h10m to 7d23h before now, which is ten minutes. It is shown as minutes
  // and seconds with an s suffix.
  EXPECT_EQ(e["__Elapsed"], "10:00s");
}

}  // namespace
