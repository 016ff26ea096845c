// The snapshot files of the guide data.
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "guide/description.hpp"
#include "guide/guide_data.hpp"
#include "guide/program_extras.hpp"
#include "guide/snapshots.hpp"
#include "support/guide_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// Saves the fixture channel list, schedule and program cache, checks the file name each snapshot
// constant maps to, then loads each back by its explicit type and compares it with what was saved.
TEST(Snapshot, GuideDataReadsBackEqual) {
  TempDir dir;
  const auto list = testsupport::FixtureServiceList();
  const auto sched = testsupport::FixtureSchedule();
  const auto cache = testsupport::FixtureProgramCache();
  testsupport::LogCapture log;
  EXPECT_TRUE(base::SaveSnapshot(list, guide::kChannelsSnapshot, dir.path()));
  EXPECT_TRUE(base::SaveSnapshot(sched, guide::kScheduleSnapshot, dir.path()));
  EXPECT_TRUE(base::SaveSnapshot(cache, guide::kCacheSnapshot, dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "ServicesList.pkl"));
  EXPECT_TRUE(fs::exists(dir.path() / "ProgramSched.pkl"));
  EXPECT_TRUE(fs::exists(dir.path() / "ProgramCache.pkl"));
  // The save log line is matched with its two leading spaces and with the count taken from
  // sched.size(), so a change to the message text or to the counted unit fails here.
  EXPECT_TRUE(
      log.Mentions("  Saving ProgramSched to disk (" + std::to_string(sched.size()) + " items)"));

  // The result is tested as a bool and then dereferenced, so the ASSERT has to come first: a
  // failed load ends the test instead of dereferencing an empty result.
  const auto list2 = base::LoadSnapshot<guide::ServiceList>(guide::kChannelsSnapshot, dir.path());
  ASSERT_TRUE(list2);
  EXPECT_EQ(*list2, list);
  const auto sched2 =
      base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path());
  ASSERT_TRUE(sched2);
  // The airings are compared and so is the start time each index reports, so a load that restores
  // the airing fields but not the seconds derived from them still fails.
  EXPECT_EQ(sched2->airings(), sched.airings());
  for (size_t i = 0; i < sched.size(); ++i) EXPECT_EQ(sched2->StartSecs(i), sched.StartSecs(i));
  // Airings of one channel share their channel fields again.
  EXPECT_EQ((*sched2)[0].channel.get(), (*sched2)[4].channel.get());
  const auto cache2 = base::LoadSnapshot<guide::ProgramCache>(guide::kCacheSnapshot, dir.path());
  ASSERT_TRUE(cache2);
  EXPECT_TRUE(*cache2 == cache);
  EXPECT_TRUE(
      log.Mentions("  ProgramCache Loaded from disk (" + std::to_string(cache.size()) + " items)"));
  // Details come back as received, with their md5.
  const std::string id = sched[0].ProgramId.str();
  // The cached details are JSON as received, so the first airing's title is found under
  // titles[0].title120; the fixture gives every program an md5 of "md5-" followed by its id.
  EXPECT_EQ(cache2->Get(id)->at("titles")[0]["title120"], sched[0].Title.str());
  EXPECT_EQ(cache2->Md5(id), "md5-" + id);
}

// An empty object makes SaveSnapshot return false and log that there is nothing to save, without
// touching the file already on disk.
TEST(Snapshot, EmptyObjectIsNotWrittenAndOldFileStays) {
  TempDir dir;
  testsupport::LogCapture log;
  // The return value is ignored because this save only sets up the earlier file that must survive.
  base::SaveSnapshot(testsupport::FixtureServiceList(), guide::kChannelsSnapshot, dir.path());
  EXPECT_FALSE(base::SaveSnapshot(guide::ServiceList{}, guide::kChannelsSnapshot, dir.path()));
  EXPECT_TRUE(log.Mentions("  ServicesList - Nothing to Save."));
  const auto back = base::LoadSnapshot<guide::ServiceList>(guide::kChannelsSnapshot, dir.path());
  ASSERT_TRUE(back);
  // 4 is the fixture list's size, so the file read back is the first save and not an empty one.
  EXPECT_EQ(back->size(), 4u);
}

// Each damaged file replaces the schedule snapshot, and the load must then return nothing and log
// exactly one line that starts with the exception prefix and names the expected cause.
TEST(Snapshot, BadFilesAreReportedAndSkipped) {
  TempDir dir;
  base::SaveSnapshot(testsupport::FixtureSchedule(), guide::kScheduleSnapshot, dir.path());
  std::string good;
  // These good bytes are the base that the damaged cases below are made from.
  ASSERT_TRUE(base::ReadFile(dir.path() / "ProgramSched.pkl", good));

  struct Case {
    const char* what;
    std::string content;
    const char* error;
  };
  std::string flipped = good;
  // XOR with 0x40 flips one bit of the middle byte. A 1000-byte file, for example, changes at byte
  // 500, well past the header, so the checksum is what catches it.
  flipped[flipped.size() / 2] ^= 0x40;
  std::string other_kind = good;  // a cache snapshot renamed: right format, wrong object
  {
    // A second temp folder keeps the cache save from landing beside the schedule file in dir; its
    // bytes overwrite other_kind, and the folder goes away at the closing brace.
    TempDir d2;
    base::SaveSnapshot(testsupport::FixtureProgramCache(), guide::kCacheSnapshot, d2.path());
    ASSERT_TRUE(base::ReadFile(d2.path() / "ProgramCache.pkl", other_kind));
  }
  // Changed or trimmed contents (the last 100 bytes cut off) fail the checksum, bytes without the
  // expected header fail the format check, and a valid cache file fails on its type name.
  const std::vector<Case> cases = {
      {"one bit flipped", flipped, "checksum"},
      {"cut short", good.substr(0, good.size() - 100), "checksum"},
      {"empty file", "", "not a Tovo snapshot"},
      {"a foreign file", "\x80\x04\x95 some pickle from elsewhere", "not a Tovo snapshot"},
      {"another kind", other_kind, "expected 'ls.ProgramSchedule'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    // The write goes through WriteFileAtomic so each case fully replaces the previous one; err is
    // printed only if the write itself fails.
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "ProgramSched.pkl", c.content, &err)) << err;
    // A fresh capture for each case means Lines() holds only this load's output, which is why
    // exactly one line can be demanded.
    testsupport::LogCapture log;
    EXPECT_FALSE(base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path()));
    ASSERT_EQ(log.Lines().size(), 1u);
    // An rfind from position 0 that returns 0 is a starts-with test on the logged line.
    EXPECT_EQ(log.Lines()[0].rfind("  ProgramSched Exception. Err=", 0), 0u) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find(c.error), std::string::npos) << log.Lines()[0];
  }

  // A newer version of the same kind is refused, not misread.
  {
    // Apart from its version of 99, the header is well formed, so only the version check can
    // refuse this file.
    std::string payload;
    base::SnapWriter w(payload);
    w.U64(0);
    w.U64(0);
    base::WriteSnapshotFile(dir.path() / "ProgramSched.pkl", "ls.ProgramSchedule", 99, 0, payload);
    testsupport::LogCapture log;
    EXPECT_FALSE(base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path()));
    EXPECT_TRUE(log.Mentions("version 99 not supported"));
  }
  // A well-formed container whose payload lies about its items.
  {
    // The header and the payload agree on a million items, but no airing records follow. The
    // loader has to compare the claim with the bytes actually present.
    std::string payload;
    base::SnapWriter w(payload);
    w.U64(0);        // channels
    w.U64(0);        // texts
    w.U64(1000000);  // a million airings announced, none there
    base::WriteSnapshotFile(dir.path() / "ProgramSched.pkl", "ls.ProgramSchedule",
                            base::SnapshotCodec<guide::ProgramSchedule>::kVersion, 1000000,
                            payload);
    testsupport::LogCapture log;
    EXPECT_FALSE(base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path()));
    EXPECT_TRUE(log.Mentions("item count beyond the data"));
  }
  // An airing that names a text the table does not have.
  {
    // The payload is written by hand in encoding order: the channel count, a one-entry text table,
    // one airing of fixed-width fields, and then eight U32 refs into the text table. The fourth
    // ref is 7, but the only valid index is 0.
    std::string payload;
    base::SnapWriter w(payload);
    w.U64(0);  // channels
    w.U64(1);  // texts
    w.Str("EP1");
    w.U64(1);  // airings
    w.U32(0xFFFFFFFFu);
    w.I64(99999);
    w.I64(30);
    w.U8(0);
    for (uint32_t ref : {0u, 0u, 0u, 7u, 0u, 0u, 0u, 0u}) w.U32(ref);
    base::WriteSnapshotFile(dir.path() / "ProgramSched.pkl", "ls.ProgramSchedule",
                            base::SnapshotCodec<guide::ProgramSchedule>::kVersion, 1, payload);
    testsupport::LogCapture log;
    EXPECT_FALSE(base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path()));
    EXPECT_TRUE(log.Mentions("airing refers to an unknown text"));
  }
  // A cached program last used at a time the clock cannot hold.
  {
    // A well-formed one-entry cache (id, details, md5) whose final I64 last-used time is a value
    // the loader rejects.
    std::string payload;
    base::SnapWriter w(payload);
    w.U64(1);
    w.Str("EP1");
    w.Str("{}");
    w.Str("md5");
    w.I64(-72057594037927936);
    base::WriteSnapshotFile(dir.path() / "ProgramCache.pkl", "ls.ProgramCache",
                            base::SnapshotCodec<guide::ProgramCache>::kVersion, 1, payload);
    testsupport::LogCapture log;
    EXPECT_FALSE(base::LoadSnapshot<guide::ProgramCache>(guide::kCacheSnapshot, dir.path()));
    EXPECT_TRUE(log.Mentions("bad last-used time"));
  }
  // With the file gone, the load reports the full path as not found instead of logging an
  // exception.
  fs::remove(dir.path() / "ProgramSched.pkl");
  testsupport::LogCapture log;
  EXPECT_FALSE(base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path()));
  EXPECT_TRUE(log.Mentions((dir.path() / "ProgramSched.pkl").string() +
                           " file not found. Nothing loaded."));
}

// The fixture schedule with extras for each of its programs.
guide::ProgramSchedule ScheduleWithExtras() {
  // Gives each fixture airing facts that vary with its position n, so that field combinations
  // differ. For example, n=0 has no air date, half of the airing text as its description, no
  // entry, season "0" and episode "?", while n=1 has an air date, its own "About" text, an entry,
  // season "1", episode "1" and a director.
  const guide::ProgramSchedule plain = testsupport::FixtureSchedule();
  guide::ProgramExtras::Builder b;
  int n = 0;
  for (const auto& a : plain.airings()) {
    guide::ProgramFacts f;
    f.air_date = n % 2 ? "2019-09-01" : "";
    // Every other description is the end of the airing's text, as when the
    // recorder text puts prefixes before it.
    const std::string_view copy = a.Copy.view();
    // For an airing text of 20 bytes, substr(10) keeps its last 10 bytes.
    f.long_desc = n % 2 ? "About " + a.ProgramId.str() : std::string(copy.substr(copy.size() / 2));
    f.has_entry = n % 3 != 0;
    f.season = std::to_string(n % 4);
    f.episode = n % 5 ? std::to_string(n) : "?";
    f.genres = {"Drama"};
    f.cast = {"Ana L\xc3\xb3pez", "Sam Lee"};
    if (n % 2) f.directors = {"Sam Lee"};
    // The airing text is passed to Add so the builder can tell when the description lies inside
    // that text; the test below checks this through SharesDescription.
    b.Add(a.ProgramId, f, a.Copy);
    ++n;
  }
  // The schedule keeps the same airings and holds the extras as a shared const object.
  return guide::ProgramSchedule(plain.airings(),
                                std::make_shared<const guide::ProgramExtras>(b.Finish()));
}

TEST(Snapshot, ProgramExtrasReadBackAndShareTheAiringsTexts) {
  TempDir dir;
  const guide::ProgramSchedule sched = ScheduleWithExtras();
  // The guard makes sure the schedule really carries extras, so the round trip below is not
  // trivially empty.
  ASSERT_FALSE(sched.extras().empty());
  ASSERT_TRUE(base::SaveSnapshot(sched, guide::kScheduleSnapshot, dir.path()));
  const auto back =
      base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->airings(), sched.airings());
  EXPECT_EQ(testsupport::ExtrasText(back->extras()), testsupport::ExtrasText(sched.extras()));
  // A program id is one block for its airings and its extras.
  const auto& a = (*back)[0];
  // SameBlock checks identity of storage, not text equality, so the loaded id and the extras id
  // must come from one place.
  EXPECT_TRUE(back->extras().Find(a.ProgramId)->program_id.SameBlock(a.ProgramId));
  // A description that stands in the airing's text is a part of it again.
  size_t shared = 0;
  for (const auto& e : back->extras().entries()) {
    // Only the odd-n entries begin with "About ", so find(...) != 0 marks the even-n ones, whose
    // description was cut from the airing text.
    const bool in_copy = e.description().find("About ") != 0;
    // The same expectation is checked on the original extras, so sharing must both be built and be
    // restored by the load.
    EXPECT_EQ(e.SharesDescription(), in_copy) << e.program_id;
    EXPECT_EQ(sched.extras().Find(e.program_id)->SharesDescription(), in_copy) << e.program_id;
    shared += in_copy;
  }
  // The second check reads as at most the original ByteSize, since shared descriptions are not
  // stored twice.
  EXPECT_GT(shared, 0u);
  EXPECT_LT(back->extras().ByteSize(), sched.extras().ByteSize() + 1);
}

TEST(Snapshot, AnEarlierScheduleVersionLoadsWithoutExtras) {
  TempDir dir;
  // A version 2 payload is the airings part alone: the current encoding of a
  // schedule without extras, less its empty extras section (three counts).
  const guide::ProgramSchedule plain = testsupport::FixtureSchedule();
  std::string payload;
  base::SnapWriter w(payload);
  // This encodes with the current codec, so the payload ends with the empty extras section of a
  // schedule that has no extras.
  base::SnapshotCodec<guide::ProgramSchedule>::Encode(plain, w);
  // 24 bytes are three 8-byte counts. Asserting that they are all zero confirms the tail is
  // exactly that section before it is cut off.
  ASSERT_EQ(payload.substr(payload.size() - 24), std::string(24, '\0'));
  payload.resize(payload.size() - 24);
  // The file is written with version 2 and the airing count, so the loader has to read it as an
  // airings-only payload.
  base::WriteSnapshotFile(dir.path() / "ProgramSched.pkl", "ls.ProgramSchedule", 2, plain.size(),
                          payload);
  const auto back =
      base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->airings(), plain.airings());
  EXPECT_TRUE(back->extras().empty());

  // Version 3 without its section, or a section with refs beyond its tables,
  // is refused.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // good is the current-version encoding of a schedule with extras, the base for the damaged
  // reference case.
  std::string good;
  {
    base::SnapWriter w3(good);
    base::SnapshotCodec<guide::ProgramSchedule>::Encode(ScheduleWithExtras(), w3);
  }
  // Overwrites the four bytes that start from_end bytes before the end with v in host byte order;
  // from_end of 4 means the last U32.
  const auto at_end = [](std::string& p, size_t from_end, uint32_t v) {
    std::memcpy(p.data() + p.size() - from_end, &v, 4);
  };
  // The "no section" case writes the trimmed version 2 payload under the current version, so the
  // reader expects extras and runs out of data. The other case sets the last ref to a large index
  // that no table has.
  const std::vector<Case> cases = {
      {"no section", [](std::string&) {}, "cut short"},
      {"a name beyond the table", [&](std::string& p) { at_end(p, 4, 0x7FFFFFFF); },
       "unknown text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case name picks the base payload: the trimmed one for the missing section, the full one
    // otherwise.
    std::string p = c.what == std::string("no section") ? payload : good;
    c.damage(p);
    base::WriteSnapshotFile(dir.path() / "ProgramSched.pkl", "ls.ProgramSchedule",
                            base::SnapshotCodec<guide::ProgramSchedule>::kVersion, plain.size(), p);
    testsupport::LogCapture log;
    EXPECT_FALSE(base::LoadSnapshot<guide::ProgramSchedule>(guide::kScheduleSnapshot, dir.path()));
    EXPECT_TRUE(log.Mentions(c.error)) << (log.Lines().empty() ? "" : log.Lines()[0]);
  }
}

TEST(Snapshot, StartupLoadsTakeFileTimeAsBuildTime) {
  TempDir dir;
  testsupport::WriteFixtureSnapshots(dir.path());
  // Moving both files 30 hours back makes their time clearly different from now, so LastBuiltTime
  // must come from the file and not from the clock.
  const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(dir.path() / "ProgramSched.pkl", mtime);
  fs::last_write_time(dir.path() / "ServicesList.pkl", mtime);
  base::TimePoint file_time;
  ASSERT_TRUE(base::FileTimeUtc(dir.path() / "ProgramSched.pkl", file_time));

  guide::GuideData gd(dir.path());
  EXPECT_TRUE(gd.LoadChannelsSnapshot());
  // LoadScheduleSnapshots fills both the schedule and the program cache, as the two size checks
  // below show.
  EXPECT_TRUE(gd.LoadScheduleSnapshots());
  EXPECT_EQ(gd.Channels()->size(), 4u);
  EXPECT_EQ(gd.Schedule()->size(), testsupport::FixtureSchedule().size());
  EXPECT_EQ(gd.ProgramsCache().size(), testsupport::FixtureProgramCache().size());
  EXPECT_EQ(gd.LastBuiltTime(), file_time);

  const auto info = gd.ChannelsBuildInfo();
  // The build info shows the file time through LocalTimeStr(file_time, true), the same format as
  // LastBuild in the build record.
  EXPECT_EQ(info["Services List"]["BuildTime"], base::LocalTimeStr(file_time, true).text);
  EXPECT_EQ(info["Services List"]["Channels"], 4);
  const auto st = gd.BuildRecord().Map();
  EXPECT_EQ(st["LastBuild"], base::LocalTimeStr(file_time, true).text);
  EXPECT_EQ(st["BuildTime"], "Schedule loaded from disk.");
  EXPECT_EQ(st["SchdStart"], "2020-05-02T12:00:00Z");
  // The schedule end is expected to be the AiringTime of the last airing, not that airing's end.
  EXPECT_EQ(st["SchedEnds"], gd.Schedule()->airings().back().AiringTime);
  EXPECT_NE(st["ProgSched"].get<std::string>().find(" items ("), std::string::npos);

  // Nothing on disk: nothing changes.
  TempDir empty;
  // With no files in the folder, both loads return false while Channels() and Schedule() still
  // return usable empty objects and the build info keeps an empty "Services List" entry.
  guide::GuideData gd2(empty.path());
  EXPECT_FALSE(gd2.LoadChannelsSnapshot());
  EXPECT_FALSE(gd2.LoadScheduleSnapshots());
  EXPECT_TRUE(gd2.Channels()->empty());
  EXPECT_TRUE(gd2.Schedule()->empty());
  EXPECT_EQ(gd2.ChannelsBuildInfo().dump(), R"({"Services List":{}})");
  EXPECT_EQ(gd2.BuildRecord().Map()["LastBuild"], "");
}

}  // namespace
