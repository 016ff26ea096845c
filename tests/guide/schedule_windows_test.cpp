// Schedule windows and the recorders' request state.
#include <set>

#include <gtest/gtest.h>

#include "guide/schedule_windows.hpp"
#include "support/guide_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono;
using testsupport::AiringTimeText;
using testsupport::FixtureBase;

// One airing as the recorder received it; ordered by time, then channel, then title so that
// multisets of them can be compared.
struct Sent {
  std::string channel, time, title;
  bool operator<(const Sent& o) const {
    return std::tie(time, channel, title) < std::tie(o.time, o.channel, o.title);
  }
  bool operator==(const Sent&) const = default;
};

class Windows : public ::testing::Test {
 protected:
  // The build time is set three hours before the fixture's base; the barker copy shows that time.
  Windows() : gd_(dir_.path()) {
    gd_.SetSchedule(std::make_shared<guide::ProgramSchedule>(testsupport::FixtureSchedule()));
    gd_.SetLastBuiltTime(FixtureBase() - hours(3));
  }

  // Asks for the window [base + from, + minutes) and returns what was sent.
  std::vector<Sent> Ask(minutes from, int length, bool inprogress,
                        const std::string& ip = "192.168.1.20", const std::string& barker = "") {
    guide::WindowQuery q;
    q.startdate = AiringTimeText(FixtureBase() + from);
    q.duration = length;
    q.inprogress = inprogress;
    q.TOR = "Sat 05-02 09:30";
    q.BarkerChan = barker;
    // Each request advances the clock by 20 s, so two consecutive requests log "Elapsed= 00:20s".
    now_ += seconds(20);
    // 99999 is echoed as ServiceId in the reply.
    const std::string text = guide::GetLinearSchedule(gd_, q, ip, now_, 99999);
    last_ = nlohmann::json::parse(text);
    std::vector<Sent> out;
    for (const auto& a : last_["LinearScheduleResult"]["Schedule"]["Airings"]) {
      out.push_back({a["Channel"], a["AiringTime"], a["Title"]});
    }
    return out;
  }

  // What the schedule holds in [base + from, + length), plus, when asked,
  // the airings running at its start.
  std::vector<Sent> Expect(minutes from, int length, bool running) {
    const auto sched = gd_.Schedule();
    // This is the window start in seconds. Airings starting in [ws, we) count, and with `running`,
    // so do those that started earlier and end after ws; a zero-length airing gives s + 0 > ws
    // false and never counts as running.
    const int64_t ws = floor<seconds>(FixtureBase() + from).time_since_epoch().count();
    const int64_t we = ws + length * 60;
    std::vector<Sent> out;
    for (size_t i = 0; i < sched->size(); ++i) {
      const auto& a = (*sched)[i];
      const int64_t s = sched->StartSecs(i);
      if ((s >= ws && s < we) || (running && s < ws && s + a.Duration * 60 > ws)) {
        out.push_back({a.Chan().Channel, a.AiringTime.str(), a.Title.str()});
      }
    }
    return out;
  }

  // Returns the index of the first airing at or after the time, using the schedule's order by
  // start.
  size_t FirstAt(minutes from) {
    const auto sched = gd_.Schedule();
    const int64_t t = floor<seconds>(FixtureBase() + from).time_since_epoch().count();
    size_t i = 0;
    while (i < sched->size() && sched->StartSecs(i) < t) ++i;
    return i;
  }

  // The request state is kept per recorder IP.
  guide::DvrState State(const std::string& ip = "192.168.1.20") { return gd_.Recorders().Get(ip); }

  testsupport::TempDir dir_;
  guide::GuideData gd_;
  // Four hours before the base, so the first request is one hour after the build time.
  base::TimePoint now_ = FixtureBase() - hours(4);
  nlohmann::json last_;
};

TEST_F(Windows, InProgressThenNextWindow) {
  testsupport::LogCapture log;
  // 16:00 for 240 minutes: what runs at 16:00 and what starts before 20:00.
  const auto first = Ask(hours(4), 240, true);
  EXPECT_EQ(first, Expect(hours(4), 240, true));
  EXPECT_FALSE(first.empty());
  // After the window the cursor rests on the first airing at 20:00, the first one not sent.
  EXPECT_EQ(State().cursor,
            static_cast<int64_t>(FirstAt(hours(8))));  // rests on the 20:00 airing
  EXPECT_EQ(State().run_requests, 1);
  EXPECT_TRUE(log.Mentions("LS:GLS First Request at: "));
  EXPECT_TRUE(log.Mentions("LS:GLS:Searching for 2020-05-02T16:00:00Z. InProgessFlag=1..."));

  // 20:00, not in progress: steps back one place (not sent), sends from 20:00.
  const auto next = Ask(hours(8), 240, false);
  EXPECT_EQ(next, Expect(hours(8), 240, false));
  EXPECT_FALSE(log.Mentions("Rollback"));
  EXPECT_EQ(State().run_requests, 2);
  EXPECT_TRUE(log.Mentions("LS:GLS:Request complete! " + std::to_string(next.size()) +
                           " Listings. LI=" + std::to_string(State().cursor) +
                           " RequestCount=2, Elapsed= 00:20s\n"));
  // The message carries the request's window.
  const auto& s = last_["LinearScheduleResult"]["Schedule"];
  EXPECT_EQ(s["StartDate"], "2020-05-02T20:00:00Z");
  EXPECT_EQ(s["Duration"], 240);
  EXPECT_EQ(s["ServiceId"], 99999);
  EXPECT_EQ(s["TimeZones"][0]["Offset"], -300);
}

// The cursor has moved past 14:00, so asking for 14:00 rolls it back to one place before the first
// 14:00 airing.
TEST_F(Windows, EarlierWindowRollsBackAndRepeatsGiveTheSame) {
  Ask(hours(0), 240, true);
  Ask(hours(4), 240, false);
  const int64_t before = State().cursor;
  testsupport::LogCapture log;
  const auto again = Ask(hours(2), 60, false);
  EXPECT_EQ(again, Expect(hours(2), 60, false));
  const int64_t back_to = static_cast<int64_t>(FirstAt(hours(2))) - 1;
  EXPECT_TRUE(log.Mentions("LS:GLS:**** Request before current ListIndex(" +
                           std::to_string(before) + "). Rollback to ListIndex(" +
                           std::to_string(back_to) + ")."));
  // The same window twice without in progress.
  EXPECT_EQ(Ask(hours(2), 60, false), again);
}

TEST_F(Windows, FirstRequestWithoutInProgressStartsAtZero) {
  testsupport::LogCapture log;
  EXPECT_EQ(Ask(hours(1), 60, false), Expect(hours(1), 60, false));
  // A first request without inprogress has no run start yet, so one is set and the run counted as
  // started.
  EXPECT_TRUE(log.Mentions("LS:GLS Unexpected unitialized Start Time.  Setting to UTC now!"));
  EXPECT_TRUE(State().run_start.has_value());
  EXPECT_EQ(State().run_requests, 1);
}

TEST_F(Windows, RunningAiringsOnlyInProgressAndNeverZeroLength) {
  // 12:45: the 47.1 airing of 12:30 (30 min) runs; the zero-length one at
  // 12:30 does not.
  const auto in = Ask(minutes(45), 60, true);
  EXPECT_EQ(in, Expect(minutes(45), 60, true));
  const Sent running{"47.1", "2020-05-02T12:30:00Z", ""};
  size_t at_1230 = 0;
  for (const auto& s : in) at_1230 += s.channel == "47.1" && s.time == running.time;
  EXPECT_EQ(at_1230, 1u);  // of the two 47.1 airings at 12:30, only the 30-minute one

  const auto out = Ask(minutes(45), 60, false);
  EXPECT_EQ(out, Expect(minutes(45), 60, false));
  for (const auto& s : out) EXPECT_GE(s.time, "2020-05-02T12:45:00Z");
}

TEST_F(Windows, BackToBackRunDeliversEveryAiringOnce) {
  struct Run {
    minutes start;
    int length;
  };
  // Whole hours from the first airing; windows starting mid-airing; short windows.
  for (const Run r : {Run{hours(0), 240}, Run{minutes(45), 60}, Run{minutes(10), 30}}) {
    SCOPED_TRACE(r.length);
    std::multiset<Sent> got;
    bool first = true;
    // Only the first window of each run asks for in-progress airings; the windows together must
    // give every airing from the start through hour 14 exactly once.
    for (auto t = r.start; t < hours(14); t += minutes(r.length)) {
      for (auto& s : Ask(t, r.length, first)) got.insert(s);
      first = false;
    }
    const auto want = Expect(r.start, 14 * 60, true);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, std::multiset<Sent>(want.begin(), want.end()));
  }
}

TEST_F(Windows, OutOfDataAndFinalRequestLines) {
  Ask(hours(0), 240, true);
  testsupport::LogCapture log;
  // Ninety one-minute windows past the end of the data each get an empty reply, adding 90 requests
  // to the first one.
  for (int i = 2; i <= 91; ++i) Ask(hours(12) + minutes(i), 1, false);
  EXPECT_EQ(log.CountContaining(
                "LS:GLS:Tovo is out of data. Sending empty response to DVR (192.168.1.20)!\n"),
            90u);
  EXPECT_EQ(log.CountContaining(
                "LS:GLS:That appears to be the final request for DVR (192.168.1.20)! Elapsed "
                "Time 29:40s\n"),
            1u);
  EXPECT_EQ(State().run_requests, 91);
  EXPECT_EQ(last_["LinearScheduleResult"]["Schedule"]["Airings"].size(), 0u);
}

TEST_F(Windows, BarkerChannelCarriesTheUpdateNotice) {
  // Airings on channel 27.1 carry the update notice "Updated " plus TOR as their title; no other
  // channel does.
  const auto sent = Ask(hours(0), 240, true, "192.168.1.20", "27.1");
  size_t on_barker = 0;
  for (const auto& s : sent) {
    if (s.channel == "27.1") {
      ++on_barker;
      EXPECT_EQ(s.title, "Updated Sat 05-02 09:30");
    } else {
      EXPECT_NE(s.title.rfind("Updated", 0), 0u);
    }
  }
  EXPECT_GT(on_barker, 0u);
  const std::string built = base::LocalTimeStr(FixtureBase() - hours(3), false, true, false).text;
  for (const auto& a : last_["LinearScheduleResult"]["Schedule"]["Airings"]) {
    if (a["Channel"] == "27.1") {
      EXPECT_EQ(a["Copy"], "Schedule downloaded from SD on " + built +
                               ". This DVR Last Updated on Sat 05-02 09:30");
    }
  }
  // Readers of the schedule see the notice on the airings that were sent,
  // and only on those.
  const auto sched = gd_.Schedule();
  size_t shown = 0;
  for (size_t i = 0; i < sched->size(); ++i) {
    // AiringAsShown applies the notice only to the airings that were sent on the barker channel.
    const auto a = gd_.AiringAsShown(*sched, i);
    if (a.Title == "Updated Sat 05-02 09:30") {
      ++shown;
      EXPECT_EQ(a.Chan().Channel, "27.1");
    }
  }
  EXPECT_EQ(shown, on_barker);

  // They stay on those airings in every later answer: after the barker
  // channel changed, and in chunked answers.
  const auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("\"Updated Sat 05-02 09:30\""); at != std::string::npos;
         at = text.find("\"Updated Sat 05-02 09:30\"", at + 1)) {
      ++n;
    }
    return n;
  };
  // A different recorder with no barker channel still sees the notice on the same airings.
  Ask(hours(0), 240, true, "192.168.1.21", "");
  EXPECT_EQ(count(last_.dump()), on_barker);
  guide::WindowQuery q;
  q.startdate = AiringTimeText(FixtureBase());
  q.duration = 240;
  q.inprogress = true;
  q.TOR = "Sat 05-02 10:30";
  // The chunked answer for a third recorder carries the notice just as often.
  const auto piece =
      guide::GetChunkedLinearSchedule(gd_, gd_.Schedule(), nlohmann::ordered_json::array(), q,
                                      99999, "192.168.1.22", 0, 240, true, now_);
  EXPECT_EQ(count(piece.text), on_barker);

  // A new schedule starts without them.
  gd_.SetSchedule(std::make_shared<guide::ProgramSchedule>(testsupport::FixtureSchedule()));
  const auto fresh = gd_.Schedule();
  for (size_t i = 0; i < fresh->size(); ++i) EXPECT_EQ(gd_.BarkerFor(*fresh, i), nullptr);
}

TEST_F(Windows, CursorStaysInBoundsWhenTheScheduleShrinks) {
  Ask(hours(0), 240, true);
  Ask(hours(4), 240, false);
  Ask(hours(8), 240, false);
  ASSERT_GT(State().cursor, 20);
  // Rebuilt with two hours only; the recorder goes on without a new run.
  gd_.SetSchedule(
      std::make_shared<guide::ProgramSchedule>(testsupport::FixtureSchedule(FixtureBase(), 2)));
  // After the shrink, requests still answer from the new schedule, and the cursor stays within its
  // size.
  EXPECT_EQ(Ask(hours(1), 60, false), Expect(hours(1), 60, false));
  EXPECT_EQ(Ask(hours(12), 60, false), std::vector<Sent>{});
  EXPECT_LE(State().cursor, static_cast<int64_t>(gd_.Schedule()->size()));
}

}  // namespace
