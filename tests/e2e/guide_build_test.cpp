// The real program builds its guide from the fake guide-data service, then
// serves it to a recorder; a fault during a build leaves the old schedule
// served and a retry armed.
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gzip.hpp"
#include "clients/sd_client.hpp"
#include "support/fake_guide_service.hpp"
#include "support/guide_fixture.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testsupport::BodyOf;
using testsupport::FakeGuideService;
using testsupport::HttpGet;
using testsupport::Program;
using testsupport::StatusOf;

using testsupport::kProgramArgs;

std::string Settings(const FakeGuideService& svc) {
  json s = {{"TovoDoesDNS", false},
            {"CheckVersion", false},
            {"sdApiVersion", svc.base_url()},
            {"sdusername", "recorder-fan"},
            {"sdsha1pwd", clients::GetSha1Password("secret")},
            {"FirstBuildDelay", 1},
            {"IconType", 0},
            {"UseMyIcons", false},
            {"SaveSchedule", 2},
            {"PrependEpisode", true},
            {"MyLineups", svc.MyLineups()}};
  return s.dump(2);
}

// Waits until the program's output holds one of `texts`; returns which, or -1.
int WaitForOutput(const Program& p, const std::vector<std::string>& texts,
                  std::chrono::milliseconds limit = 60s) {
  int found = -1;
  testsupport::WaitUntil(
      [&] {
        const std::string out = p.Output();
        for (size_t i = 0; i < texts.size() && found < 0; ++i) {
          if (out.find(texts[i]) != std::string::npos) found = static_cast<int>(i);
        }
        return found >= 0;
      },
      limit, 50ms);
  return found;
}

// GET that waits while the program is still busy with its build (503).
std::string GetWhenReady(int port, const std::string& target) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string r = HttpGet(port, target);
  while (StatusOf(r) == 503 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    r = HttpGet(port, target);
  }
  return r;
}

std::string HourText(std::chrono::system_clock::time_point t) {
  return testsupport::AiringTimeText(std::chrono::floor<std::chrono::hours>(t));
}

TEST(GuideBuild, FirstBuildThenARecorderUpdate) {
  testsupport::FakeGuideOptions o;
  o.channels = 5;
  o.days = 2;
  FakeGuideService svc(o);
  Program p;
  p.WriteSettings(Settings(svc));
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();
  ASSERT_EQ(WaitForOutput(p, {"LS:BLS: Build Complete at", "THRD:BUILDER: BUILD FAILED"}), 0)
      << p.Output();
  // Lineup added to the account, channel list and schedule fetched, with the token.
  const auto lines = svc.http().RequestLines();
  const std::string v = FakeGuideService::kVersion;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "POST " + v + "/token"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PUT " + v + "/lineups/USA-OTA-53703"),
            lines.end());
  EXPECT_EQ(svc.ScheduleRequests(), svc.stations().size());
  // The token never reaches the log.
  EXPECT_EQ(p.Output().find(FakeGuideService::kToken), std::string::npos);

  // Service details: the lineup's channels.
  const auto details = GetWhenReady(p.port(), "/cmepg/servicedetails/99999");
  ASSERT_EQ(StatusOf(details), 200) << details.substr(0, 300);
  const std::string channels = base::GunzipDecompress(BodyOf(details));
  for (const auto& st : svc.stations()) {
    EXPECT_NE(channels.find(st.callsign), std::string::npos) << st.callsign;
  }

  // A run of windows from now on, like a recorder's update: every airing
  // that starts in them once, with the build's service id.
  const auto now = std::chrono::system_clock::now();
  std::multiset<std::string> seen;
  size_t new_plus = 0;
  for (int h = 0; h < 24; h += 4) {
    const auto r = GetWhenReady(
        p.port(),
        fmt::format("/cmepg/linearschedule/99999?startdate={}&duration=240{}",
                    HourText(now + std::chrono::hours(h)), h == 0 ? "&inprogress=true" : ""));
    ASSERT_EQ(StatusOf(r), 200) << r.substr(0, 300);
    const auto msg = json::parse(base::GunzipDecompress(BodyOf(r)));
    EXPECT_EQ(msg["LinearScheduleResult"]["Schedule"]["ServiceId"], 99999);
    for (const auto& a : msg["LinearScheduleResult"]["Schedule"]["Airings"]) {
      EXPECT_EQ(a["ServiceId"], 99999);
      EXPECT_FALSE(a["Title"].get<std::string>().empty());
      if (a["Copy"].get<std::string>().rfind("(New+)", 0) == 0) ++new_plus;
      seen.insert(a.dump());
    }
  }
  EXPECT_GT(seen.size(), 100u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(new_plus, 0u);

  EXPECT_EQ(p.Stop(SIGINT), 0) << p.Output();
  // The schedule and the cache were saved.
  EXPECT_TRUE(std::filesystem::exists(p.dir() / "ProgramSched.pkl"));
  EXPECT_TRUE(std::filesystem::exists(p.dir() / "ProgramCache.pkl"));
}

TEST(GuideBuild, FaultMidBuildKeepsTheOldScheduleAndArmsARetry) {
  testsupport::FakeGuideOptions o;
  o.channels = 4;
  o.days = 1;
  FakeGuideService svc(o);
  // Malformed JSON on the program details, cut off mid-answer.
  svc.SetDetailsFault(testsupport::FakeFault{0, 0ms, true});
  Program p;
  testsupport::WriteFixtureSnapshots(p.dir());
  p.WriteSettings(Settings(svc));
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();
  ASSERT_EQ(WaitForOutput(p, {"THRD:BUILDER: BUILD FAILED", "LS:BLS: Build Complete at"}), 0)
      << p.Output();
  const std::string out = p.Output();
  EXPECT_NE(out.find("LS:BLS: Error retreiving program details. Code(218)"), std::string::npos);
  EXPECT_NE(out.find("LS:BLS: Build Aborted at "), std::string::npos);
  EXPECT_NE(out.find("Build did not Complete. Error(BuildError.ProgramDetails)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("THRD:BUILDER: BUILD FAILED. Retrying at "), std::string::npos);

  // The saved schedule is still served, and the process lives on.
  const auto r = GetWhenReady(p.port(),
                              "/cmepg/linearschedule/99999?startdate=2020-05-02T12:00:00Z"
                              "&duration=240");
  ASSERT_EQ(StatusOf(r), 200) << r.substr(0, 300);
  const auto msg = json::parse(base::GunzipDecompress(BodyOf(r)));
  EXPECT_FALSE(msg["LinearScheduleResult"]["Schedule"]["Airings"].empty());
  EXPECT_EQ(p.Stop(SIGINT), 0) << p.Output();
}

}  // namespace
