/*
 * Tests the settings file code. UpgradeConfigFile fills in, converts and drops keys, and reports
 * through its result whether it made a change that counts; some restored keys leave that result
 * false. SaveSettingsFile writes through a temporary file and keeps numbered backups, and the old
 * file survives a failed write or a kill. ParseSettingsText and SettingsStore load broken or
 * hand-edited text without throwing. Each test works in its own TempDir and shares nothing with
 * the others.
 */
#include "base/settings_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/util.hpp"
#include "base/vendor.hpp"
#include "support/support.hpp"

namespace {

using base::Json;

// ReadFile's result is ignored here; a missing file shows up in the caller's parse or comparison
// instead.
std::string Slurp(const std::filesystem::path& p) {
  std::string s;
  base::ReadFile(p, s);
  return s;
}

TEST(UpgradeConfigFile, EmptyDocumentGetsEveryRuleWithItsValue) {
  Json doc = Json::object();
  // An empty object lacks every key, so every adding rule fires and the call reports a change.
  EXPECT_TRUE(base::UpgradeConfigFile(doc));
  // Values that differ from the default table.
  EXPECT_EQ(doc["FirstBuildDelay"], 2);
  EXPECT_EQ(doc["TovoDoesDNS"], false);
  EXPECT_EQ(doc["IconType"], 1);
  EXPECT_EQ(doc["MarkAsNew"][0][1], "Season or other Copy to match");
  EXPECT_EQ(doc["DnsHosts"][base::kVendorGuideHost], "*");
  // The placeholder offset must not survive: the upgrade writes a real offset into the first time
  // zone.
  EXPECT_NE(doc["TimeZones"][0]["Offset"], "???");
  // Keys the upgrade never adds.
  for (const char* k : {"sdusername", "sdsha1pwd", "PrependEpisode", "AppendCast", "LoggingLevel",
                        "LoggingFile", "VeruZoziPos", "debugToken", "DaysLimit", "LogHttpReq",
                        "SaveJson", "DVR_States", "MyLineups"}) {
    EXPECT_FALSE(doc.contains(k)) << k;
  }
}

TEST(UpgradeConfigFile, DirtyFlagPerRule) {
  // Start from a complete document and take one thing away at a time.
  Json full = base::DefaultSettings();
  // The first call may still change the defaults; the second must find nothing to do, so the full
  // document is the baseline every case starts from.
  base::UpgradeConfigFile(full);
  ASSERT_FALSE(base::UpgradeConfigFile(full));

  struct Case {
    const char* key;
    bool remove;  // false: add the key (for the rules that drop old keys)
    // The result UpgradeConfigFile must return after this one change.
    bool dirty;
  } cases[] = {
      {"UseMyIcons", true, true},      {"BarkerChan", true, true},
      {"SaveSchedule", true, true},    {"ChanFilter", false, true},
      {"LastSvcBuild", false, true},   {"LastSchdBuild", false, true},
      {"FixedBuildTime", false, true}, {"MarkAsNew", true, true},
      {"FirstBuildDelay", true, true}, {"IDE_Port", true, false},
      {"Server_Port", false, false},   {"ChunksEnabled", true, false},
      {"DnsHosts", true, true},        {"DisplayDVR", true, true},
      {"IconType", true, true},        {"TovoDoesDNS", true, true},
      {"Server_IP", true, true},       {"RebuildSecs", true, false},
      {"MGRnewSched", true, false},    {"AllowAnyZip", true, false},
      {"SDImSize", true, false},       {"SDImReduceGap", true, false},
      {"DefaultIcon", true, false},    {"SdIconTheme", true, false},
      {"TimeZones", true, false},
  };
  for (const auto& c : cases) {
    Json doc = full;
    if (c.remove) {
      doc.erase(c.key);
    } else {
      // The value 1 is enough for the dropping rule to remove the key.
      doc[c.key] = 1;
    }
    // Some rules restore a key without reporting a change, as with IDE_Port, RebuildSecs or
    // TimeZones.
    EXPECT_EQ(base::UpgradeConfigFile(doc), c.dirty) << c.key;
    // Either way the document ends as the full one: removed keys come back and added keys go.
    EXPECT_EQ(doc.contains(c.key), c.remove) << c.key;
  }
}

TEST(UpgradeConfigFile, OldFileConversions) {
  // Three old forms in one document: UseCMImages set with no IconType, a missing stb host entry,
  // and a placeholder time zone offset.
  Json doc = base::DefaultSettings();
  doc.erase("IconType");
  doc["UseCMImages"] = true;
  doc["DnsHosts"].erase(base::kVendorStbHost);
  doc["TimeZones"][0]["Offset"] = "???";
  EXPECT_TRUE(base::UpgradeConfigFile(doc));
  // UseCMImages true becomes IconType 2, and the old key is dropped.
  EXPECT_EQ(doc["IconType"], 2);
  EXPECT_FALSE(doc.contains("UseCMImages"));
  EXPECT_EQ(doc["DnsHosts"][base::kVendorStbHost], "0.0.0.0");
  // The placeholder becomes the local offset in minutes, stored as text.
  EXPECT_EQ(doc["TimeZones"][0]["Offset"],
            std::to_string(base::LocalTimeStr(base::Clock::now()).offset_minutes));
}

TEST(SaveSettingsFile, RotatesFiveBackupsAndKeepsOwnerOnly) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "tovo.json";
  // Seven saves: the file holds save 7, tovo1 to tovo5 hold saves 6 down to 2, and save 1 falls
  // off the end.
  for (int i = 1; i <= 7; ++i) {
    std::string err;
    ASSERT_TRUE(base::SaveSettingsFile(Json{{"save", i}, {"name", "caf\xc3\xa9"}}, file, &err))
        << err;
  }
  EXPECT_EQ(Json::parse(Slurp(file))["save"], 7);
  for (int i = 1; i <= 5; ++i) {
    const auto b = dir.path() / ("tovo" + std::to_string(i) + ".json");
    EXPECT_EQ(Json::parse(Slurp(b))["save"], 7 - i) << b;
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    // Each backup is readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tovo6.json"));
  EXPECT_EQ(Slurp(file), "{\n  \"save\": 7,\n  \"name\": \"caf\\u00e9\"\n}");
  // Nothing left over from the writes.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  // The settings file plus five backups: no temporary file is left behind.
  EXPECT_EQ(files, 6);
}

TEST(SaveSettingsFile, FailedWriteLeavesTheOldFile) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "tovo.json";
  ASSERT_TRUE(base::SaveSettingsFile(Json{{"save", 1}}, file, nullptr));
  // The temporary file cannot be created where a folder stands in its way.
  std::filesystem::create_directory(file.string() + ".tmp" + std::to_string(::getpid()));
  std::string err;
  EXPECT_FALSE(base::SaveSettingsFile(Json{{"save", 2}}, file, &err));
  EXPECT_EQ(Json::parse(Slurp(file))["save"], 1);
  // No backup appears either: the old file is not rotated away when the write fails.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tovo1.json"));
}

TEST(SettingsStore, LoadsHandEditedLatin1AndReadsDefaultsForMissingKeys) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "tovo.json")
      << "{\"BarkerChan\": \"caf\xe9\", \"RebuildSecs\": \"x\"}";
  base::SettingsStore s(dir.path() / "tovo.json");
  EXPECT_EQ(s.LoadOrCreate().kind, base::SettingsStore::Load::kLoaded);
  // The lone byte that is not valid UTF-8 is read as Latin-1 and comes back encoded as UTF-8.
  EXPECT_EQ(s.GetString("BarkerChan"), "caf\xc3\xa9");
  EXPECT_EQ(s.GetInt("RebuildSecs"), 82800);  // wrong type: the default
  EXPECT_EQ(s.GetInt("NetworkWait"), 60);     // missing: the default
}

TEST(SettingsStore, UnreadableTextsAreMalformedNotThrown) {
  struct Case {
    const char* text;
    const char* error_type;
  };
  // A trailing comma, a number beyond double range, an array at the top and empty text each give
  // kMalformed, with an error type and a message, instead of an exception.
  for (const Case& c : {Case{"{\"a\": 1,}", "JSONDecodeError"},
                        Case{"{\"RebuildSecs\": 6666666666666E666}", "JSONDecodeError"},
                        Case{"[1, 2]", "TypeError"}, Case{"", "JSONDecodeError"}}) {
    SCOPED_TRACE(c.text);
    base::Json doc;
    const auto r = base::ParseSettingsText(c.text, doc);
    EXPECT_EQ(r.kind, base::SettingsStore::Load::kMalformed);
    EXPECT_EQ(r.error_type, c.error_type);
    EXPECT_FALSE(r.error_text.empty());
  }
}

// Killing a process in the middle of saves never leaves a truncated settings file.
TEST(SaveSettingsFile, SurvivesKillAtAnyMoment) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "tovo.json";
  ASSERT_TRUE(base::SaveSettingsFile(base::DefaultSettings(), file, nullptr));
  for (int round = 0; round < 20; ++round) {
    // The child saves in an endless loop and ends only by the SIGKILL below; it never returns into
    // the test.
    const pid_t pid = ::fork();
    if (pid == 0) {
      nlohmann::ordered_json doc = base::DefaultSettings();
      for (int i = 0;; ++i) {
        doc["AutoSaveConfig"] = i;
        base::SaveSettingsFile(doc, file, nullptr);
      }
    }
    // The kill time grows by 0.7 ms each round, from 0.5 ms to 13.8 ms, so the kills land at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The settings file itself is always there and whole.
    std::string text;
    EXPECT_TRUE(base::ReadFile(file, text) && nlohmann::ordered_json::accept(text)) << round;
  }
}

}  // namespace
