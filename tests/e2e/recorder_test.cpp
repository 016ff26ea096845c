// A recorder's whole update against the real program, started on saved snapshots.
#include <signal.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gzip.hpp"
#include "guide/messages.hpp"
#include "support/guide_fixture.hpp"
#include "support/program.hpp"

namespace {

using testsupport::BodyOf;
using testsupport::HttpGet;
using testsupport::Program;
using testsupport::StatusOf;

using testsupport::kProgramArgs;
using testsupport::ReasonOf;

// The fixture snapshots are written before Start, so the program answers from them without
// building; the saved settings turn off DNS and the version check and set a barker channel.
TEST(Recorder, UpdatesFromSnapshotsEndToEnd) {
  Program p;
  testsupport::WriteFixtureSnapshots(p.dir());
  p.WriteSettings(R"({"TovoDoesDNS": false, "CheckVersion": false, "BarkerChan": "27.1"})");
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  // Services for any postal code: the same answer, uncompressed.
  const auto a = HttpGet(p.port(), "/cmepg/postalcode/53703/services");
  const auto b = HttpGet(p.port(), "/cmepg/postalcode/90210/services");
  ASSERT_EQ(StatusOf(a), 200);
  auto services = nlohmann::ordered_json::parse(BodyOf(a));
  // 99999 is the service id the later requests use.
  EXPECT_EQ(services["ServicesResult"]["Services"]["Service"]["ServiceId"], 99999);
  EXPECT_EQ(nlohmann::json::parse(BodyOf(b))["ServicesResult"]["Services"],
            nlohmann::json::parse(BodyOf(a))["ServicesResult"]["Services"]);

  // Service details: the saved channel list, gzip.
  const auto details = HttpGet(p.port(), "/cmepg/servicedetails/99999");
  ASSERT_EQ(StatusOf(details), 200);
  EXPECT_NE(details.find("Content-Encoding: gzip\r\n"), std::string::npos);
  const auto channels = nlohmann::json::parse(base::GunzipDecompress(BodyOf(details)));
  EXPECT_FALSE(channels.dump().empty());

  // Bad start dates.
  for (const char* q : {"", "?startdate=junk", "?startdate=1999-01-01T00:00:00Z"}) {
    const auto r = HttpGet(p.port(), std::string("/cmepg/linearschedule/99999") + q);
    EXPECT_EQ(StatusOf(r), 400) << q;
    EXPECT_EQ(ReasonOf(r), "Bad StartDate") << q;
  }

  // A run of windows delivers every airing of the schedule once.
  const auto sched = testsupport::FixtureSchedule();
  std::multiset<std::string> seen;
  // Three windows starting at hours 12, 16 and 20, each with duration 240; only the first asks for
  // inprogress=true, so airings already running at its start are included there.
  for (int h = 0; h < 12; h += 4) {
    const auto r = HttpGet(
        p.port(), fmt::format("/cmepg/linearschedule/99999?startdate=2020-05-02T{:02}:00:00Z"
                              "&duration=240{}",
                              12 + h, h == 0 ? "&inprogress=true" : ""));
    ASSERT_EQ(StatusOf(r), 200) << r.substr(0, 200);
    const auto msg = nlohmann::json::parse(base::GunzipDecompress(BodyOf(r)));
    for (const auto& airing : msg["LinearScheduleResult"]["Schedule"]["Airings"]) {
      // A multiset keeps duplicates, so an airing delivered in two windows raises the count above
      // the fixture's size.
      seen.insert(airing.dump());
    }
  }
  EXPECT_EQ(seen.size(), sched.size());
  EXPECT_EQ(p.Stop(SIGINT), 0);

  // The recorder's state is saved with the settings.
  const auto saved = nlohmann::json::parse(p.ReadFile("tovo.json"));
  // After shutdown the recorder's state is stored in the settings under the address it called
  // from.
  EXPECT_TRUE(saved["DVR_States"].contains("127.0.0.1")) << saved["DVR_States"].dump();
}

// With no snapshots and no build finished, both guide requests get 503 with the busy reason.
TEST(Recorder, BusyWithoutData) {
  Program p;
  p.WriteSettings(R"({"TovoDoesDNS": false, "CheckVersion": false})");
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();
  for (const char* target : {"/cmepg/servicedetails/99999",
                             "/cmepg/linearschedule/99999?startdate=2020-05-02T12:00:00Z"}) {
    const auto r = HttpGet(p.port(), target);
    EXPECT_EQ(StatusOf(r), 503) << target;
    EXPECT_EQ(ReasonOf(r), "Tovo is busy building the Schedule") << target;
  }
  EXPECT_EQ(p.Stop(SIGINT), 0);
}

}  // namespace
