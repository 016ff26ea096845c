/*
 * Keeps the program's settings document: a built-in default table, loading or creating the file,
 * completing older files, and saving with numbered backups. SettingsStore guards the live document
 * with mu_; readers get copies, and the typed getters fall back first to the default table's value
 * and then to the type's zero. LoadOrCreate fills the live document from disk, or writes the
 * defaults when the file is absent. UpgradeConfigFile adds, drops and repairs keys in a document
 * and reports whether it needs saving. Save copies the document under mu_ and writes it under
 * save_mu_, with SaveSettingsFile rotating the backups around the write.
 */
#include "base/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "base/default_hosts.hpp"
#include "base/json_writer.hpp"
#include "base/util.hpp"
#include "base/vendor.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

// Each row is [name, text to match, false]; only the second field of the first row differs between
// the default table and an upgrade.
Json MarkAsNewRows(const char* first_copy) {
  return Json::array({Json::array({"Show1", first_copy, false}),
                      Json::array({"Show2", "Season or other Copy to match", false}),
                      Json::array({"Show3", "NoComma after Last item in list", false})});
}

// Called once, through DefaultSettings. ordered_json keeps insertion order, so a new file lists
// its keys in this order. Get and the typed getters read missing keys from here, so a key's type
// here decides how an unusable stored value falls back.
Json MakeDefaults() {
  Json d = Json::object();
  d["sdusername"] = "";
  d["sdsha1pwd"] = "";
  d["sdApiVersion"] = "";
  d["Server_IP"] = "0.0.0.0";
  d["ThreadedHTTP"] = false;
  d["IDE_Port"] = 0;
  d["RebuildSecs"] = 82800;
  d["StaticBuildTime"] = "";
  d["SleepMonitor"] = true;
  d["WakeNotify"] = true;
  d["FirstBuildDelay"] = 30;
  d["BuildModeDelete"] = false;
  d["VerifyLineups"] = true;
  d["NetworkWait"] = 60;
  d["AutoSaveConfig"] = 2;
  d["BarkerChan"] = "";
  d["IconType"] = 1;
  d["CacheCMIcons"] = true;
  d["CacheSDIcons"] = true;
  d["SaveFsSDIcons"] = false;
  d["SDImSize"] = Json::array({72, 54});
  d["SDImResample"] = 3;
  // A null default: GetInt and GetBool on this key fall back to 0 and false when the stored value
  // is unusable.
  d["SDImReduceGap"] = nullptr;
  d["SdIconTheme"] = "dark";
  d["UpdateIconCache"] = false;
  d["UseMyIcons"] = true;
  d["DefaultIcon"] = "veruzozi.png";
  d["PrependEpisode"] = true;
  d["AppendCast"] = true;
  d["LoggingLevel"] = 20;
  d["LoggingFile"] = kLogFile;
  d["LogFileBytes"] = kLogFileBytes;
  d["LogFileCount"] = kLogFileBackups;
  d["AlertEmails"] = "";
  d["SmtpUser"] = "";
  d["SmtpPass"] = "";
  d["Tovo_Version"] = kTovoVersion;
  d["Tovo_NewVer"] = 0.0;
  d["CheckVersion"] = true;
  d["SaveSchedule"] = 2;
  d["Tovo_IP"] = "0.0.0.0";
  d["VeruZoziPos"] = 0;
  d["AllowAnyZip"] = true;
  d["TovoDoesDNS"] = true;
  d["TovoDelayDNS"] = true;
  d["ChunksEnabled"] = false;
  d["MGRnewSched"] = true;
  d["debugToken"] = "";
  d["DaysLimit"] = 0;
  d["DisplayDVR"] = 7;
  d["LogHttpReq"] = false;
  d["SaveJson"] = false;
  d["TimeZones"] = DefaultTimeZones();
  d["DnsHosts"] = DefaultDnsHosts();
  d["DVR_States"] = Json::object();
  d["MarkAsNew"] = MarkAsNewRows("Season S3 or other Copy to match");
  d["MyLineups"] = Json::array();
  return d;
}

// Latin-1 text (a file edited by hand in an old editor) as UTF-8.
std::string Latin1ToUtf8(std::string_view in) {
  // Each byte from 0x80 to 0xFF becomes two bytes, so the output is at most twice the input; the
  // reserve assumes mostly ASCII. Example: 0xE9 becomes 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Backup name i: "dir/tovo.json" with i = 2 gives "dir/tovo2.json", and i = 0 is the file itself.
// The directory is kept, so the backups sit beside the file.
fs::path Numbered(const fs::path& file, int i) {
  if (i == 0) return file;
  const fs::path stem = file.parent_path() / file.stem();
  return fs::path(stem.string() + std::to_string(i) + file.extension().string());
}

}  // namespace

// A function-local static is initialised once, even with concurrent first callers.
const Json& DefaultSettings() {
  static const Json defaults = MakeDefaults();
  return defaults;
}

Json DefaultTimeZones() {
  Json row = Json::object();
  row["StartDateTime"] = "2020-03-08T08:00:00Z";
  row["EndDateTime"] = "2020-11-01T07:00:00Z";
  row["Offset"] = "???";
  return Json::array({row});
}

// A static array, so the returned span stays valid for the whole run.
std::span<const char* const> PreservedSettings() {
  static constexpr const char* kKeys[] = {"sdsha1pwd", "Tovo_Version", "Tovo_IP", "debugToken",
                                          "DaysLimit", "LogHttpReq",   "SaveJson"};
  return kKeys;
}

bool UpgradeConfigFile(Json& doc) {
  // A document of another type (array, number, null) is replaced by an empty object, and the adds
  // below rebuild it.
  if (!doc.is_object()) doc = Json::object();
  bool dirty = false;
  auto missing = [&](const char* key) { return !doc.contains(key); };
  // Adds `key` with `value` when missing; `marks` says whether that dirties the file.
  auto add = [&](const char* key, Json value, bool marks) {
    if (missing(key)) {
      doc[key] = std::move(value);
      dirty = dirty || marks;
    }
  };
  // Removes obsolete keys; a key that is already absent leaves `dirty` as it is.
  auto drop = [&](const char* key, bool marks) {
    if (doc.contains(key)) {
      doc.erase(key);
      dirty = dirty || marks;
    }
  };

  // Keys added with marks false are filled in memory only; when nothing else changed, the file is
  // not rewritten just for them. New keys land at the end of the ordered document, in this order.
  add("UseMyIcons", true, true);
  add("BarkerChan", "", true);
  add("SleepMonitor", true, true);
  add("WakeNotify", true, true);
  add("VerifyLineups", true, true);
  add("SaveSchedule", 2, true);
  add("LogFileBytes", kLogFileBytes, true);
  add("LogFileCount", kLogFileBackups, true);
  drop("ChanFilter", true);
  add("Tovo_NewVer", 0.0, true);
  add("CheckVersion", true, true);
  drop("LastSvcBuild", true);
  drop("LastSchdBuild", true);
  add("ThreadedHTTP", false, true);
  add("StaticBuildTime", "", true);
  drop("FixedBuildTime", true);
  add("sdApiVersion", "", true);
  add("BuildModeDelete", false, true);
  add("AlertEmails", "", true);
  add("SmtpUser", "", true);
  add("SmtpPass", "", true);
  add("AutoSaveConfig", 2, true);
  add("MarkAsNew", MarkAsNewRows("Season or other Copy to match"), true);
  add("NetworkWait", 60, true);
  add("UpdateIconCache", false, true);
  add("FirstBuildDelay", 2, true);
  add("IDE_Port", 0, false);
  drop("Server_Port", false);
  add("ChunksEnabled", false, false);
  add("DnsHosts", DefaultDnsHosts(), true);
  // DnsHosts may exist with the wrong type, such as a text from a hand edit; it is reset whole to
  // the defaults. The vendor host entry is then ensured even in an existing table.
  if (!doc["DnsHosts"].is_object()) {
    doc["DnsHosts"] = DefaultDnsHosts();
    dirty = true;
  }
  if (!doc["DnsHosts"].contains(kVendorStbHost)) {
    doc["DnsHosts"][kVendorStbHost] = "0.0.0.0";
    dirty = true;
  }
  add("DisplayDVR", 7, true);
  // Replaces the older UseCMImages flag: true or a non-zero number gives IconType 2; missing,
  // false or a text gives 1. The old key is then removed. This runs only while IconType is absent,
  // so a file that has been upgraded once keeps its IconType.
  if (missing("IconType")) {
    const bool cm_images =
        JsonBool(doc.contains("UseCMImages") ? doc["UseCMImages"] : Json(), false);
    doc["IconType"] = cm_images ? 2 : 1;
    if (doc.contains("UseCMImages")) doc.erase("UseCMImages");
    dirty = true;
  }
  add("TovoDoesDNS", false, true);
  add("TovoDelayDNS", true, true);
  add("Server_IP", "0.0.0.0", true);
  add("RebuildSecs", 82800, false);
  add("MGRnewSched", true, false);
  add("AllowAnyZip", true, false);
  add("SaveFsSDIcons", false, false);
  add("SDImSize", Json::array({72, 54}), false);
  add("SDImResample", 3, false);
  add("SDImReduceGap", nullptr, false);
  add("CacheSDIcons", true, false);
  add("CacheCMIcons", true, false);
  add("DefaultIcon", "veruzozi.png", false);
  add("SdIconTheme", "dark", false);
  add("TimeZones", DefaultTimeZones(), false);
  Json& zones = doc["TimeZones"];
  if (zones.is_array() && !zones.empty() && zones[0].is_object() && zones[0].contains("Offset") &&
      zones[0]["Offset"] == "???") {
    zones[0]["Offset"] = std::to_string(LocalTimeStr(Clock::now()).offset_minutes);
  }
  return dirty;
}

bool IsSettingsFileName(std::string_view name) {
  // Names are built from kSettingsFile: i = 0 gives "tovo.json", and i = 3 gives "tovo3.json". A
  // temporary name must be longer than the name plus ".tmp", e.g. "tovo.json.tmpA1b2";
  // "tovo.json.tmp" alone does not match.
  const fs::path cfg(kSettingsFile);
  const std::string stem = cfg.stem().string(), ext = cfg.extension().string();
  for (int i = 0; i <= kSettingsBackups; ++i) {
    const std::string n = stem + (i ? std::to_string(i) : "") + ext;
    if (name == n) return true;
    // temporary files of a save in progress
    if (name.size() > n.size() + 4 && name.substr(0, n.size() + 4) == n + ".tmp") return true;
  }
  return false;
}

bool SaveSettingsFile(const Json& doc, const fs::path& file, std::string* error) {
  // The backups rotate only once the new text is safely on disk: drop the
  // oldest, move each one up, and link (not move) the current file to backup
  // 1, so that the settings file never goes missing.
  auto rotate = [&file] {
    ::unlink(Numbered(file, kSettingsBackups).c_str());
    // With 5 backups: tovo5 is deleted, then tovo4 moves to tovo5, down to tovo1 moving to tovo2.
    // Going from the oldest means no rename lands on a backup that has not moved yet. The access
    // check skips gaps.
    for (int i = kSettingsBackups - 1; i >= 1; --i) {
      const fs::path from = Numbered(file, i);
      if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), Numbered(file, i + 1).c_str());
    }
    if (::access(file.c_str(), F_OK) == 0) {
      const fs::path first = Numbered(file, 1);
      // After the link, tovo.json and tovo1 name one file. When the new file is renamed over
      // tovo.json, only that name changes, so tovo1 keeps the old contents.
      if (::link(file.c_str(), first.c_str()) != 0) {
        // A file system without hard links: fall back to a plain rename.
        ::rename(file.c_str(), first.c_str());
      }
    }
  };
  // Mode 0600 keeps the file owner-only; it holds sdsha1pwd and SmtpPass.
  return WriteFileAtomic(file, {DumpJson(doc, JsonLayout::kIndent2)}, error,
                         AtomicWrite{0600, rotate, true});
}

SettingsStore::LoadResult ParseSettingsText(const std::string& text, Json& doc) {
  using Load = SettingsStore::Load;
  SettingsStore::LoadResult r;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // Not only syntax: a number too large for a double is refused too.
    // Perhaps a hand edit saved in Latin-1: try that before giving up.
    bool ok = false;
    // Id 101 is nlohmann's parse_error for invalid text. Other exception ids, such as an
    // out-of-range number, are reported without the Latin-1 retry. When the retry also fails, the
    // first error's message is reported.
    if (e.id == 101) {
      try {
        doc = Json::parse(Latin1ToUtf8(text));
        ok = true;
      } catch (const Json::exception&) {
      }
    }
    if (!ok) {
      r.kind = Load::kMalformed;
      r.error_type = "JSONDecodeError";
      r.error_text = e.what();
      return r;
    }
  }
  // Valid JSON of another type, such as a list or a number, is refused, because every getter looks
  // keys up in an object.
  if (!doc.is_object()) {
    r.kind = Load::kMalformed;
    r.error_type = "TypeError";
    r.error_text = "settings file does not hold a JSON object";
    return r;
  }
  return r;
}

SettingsStore::LoadResult SettingsStore::LoadOrCreate() {
  LoadResult r;
  std::error_code ec;
  // When exists itself fails, for example on a directory without permission, it returns false, so
  // that case also takes the create path.
  if (!fs::exists(file_, ec)) {
    Json doc = DefaultSettings();
    std::string err;
    // A new file is written directly: there is nothing to rotate.
    if (!WriteFileAtomic(file_, DumpJson(doc, JsonLayout::kIndent2), &err, 0600)) {
      r.kind = Load::kMalformed;
      r.error_type = "OSError";
      r.error_text = err;
      return r;
    }
    // The live document is swapped in only after the file is written, so a failed create leaves
    // doc_ as it was.
    std::lock_guard lock(mu_);
    doc_ = std::move(doc);
    r.kind = Load::kCreated;
    return r;
  }
  std::string text;
  if (!ReadFile(file_, text)) {
    r.kind = Load::kMalformed;
    r.error_type = "OSError";
    // Example message: "[Errno 13] Permission denied: 'tovo.json'".
    r.error_text = fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), file_.string());
    return r;
  }
  Json doc;
  // Parsing happens outside the lock, so readers wait only for the move. A malformed file leaves
  // doc_ unchanged.
  r = ParseSettingsText(text, doc);
  if (r.kind == Load::kMalformed) return r;
  std::lock_guard lock(mu_);
  doc_ = std::move(doc);
  return r;
}

Json SettingsStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return doc_;
}

Json SettingsStore::Get(std::string_view key) const {
  {
    // The lock is released before the defaults are consulted, since the default table never
    // changes after it is built. A key absent from both gives a null Json.
    std::lock_guard lock(mu_);
    auto it = doc_.find(key);
    if (it != doc_.end()) return *it;
  }
  const auto& d = DefaultSettings();
  auto it = d.find(key);
  return it != d.end() ? *it : Json();
}

namespace {
Json DefaultOf(std::string_view key) {
  const auto& d = DefaultSettings();
  auto it = d.find(key);
  return it != d.end() ? *it : Json();
}
}  // namespace

bool SettingsStore::GetBool(std::string_view key) const {
  // Two-step fallback: an unusable stored value yields the default table's value, converted the
  // same way, and then the type's zero. For GetInt, RebuildSecs stored as "x" gives 82800, and an
  // unknown key stored as "x" gives 0.
  return JsonBool(Get(key), JsonBool(DefaultOf(key), false));
}
int64_t SettingsStore::GetInt(std::string_view key) const {
  return JsonInt(Get(key), JsonInt(DefaultOf(key), 0));
}
double SettingsStore::GetDouble(std::string_view key) const {
  return JsonDouble(Get(key), JsonDouble(DefaultOf(key), 0.0));
}
std::string SettingsStore::GetString(std::string_view key) const {
  return JsonString(Get(key), JsonString(DefaultOf(key), ""));
}

void SettingsStore::Set(std::string_view key, Json value) {
  std::lock_guard lock(mu_);
  // Creates or overwrites the key. Nothing reaches the disk until Save.
  doc_[std::string(key)] = std::move(value);
}

void SettingsStore::Erase(std::string_view key) {
  std::lock_guard lock(mu_);
  // Erasing a missing key does nothing. Afterwards Get returns the default table's value.
  doc_.erase(std::string(key));
}

void SettingsStore::Replace(Json doc) {
  std::lock_guard lock(mu_);
  doc_ = std::move(doc);
}

bool SettingsStore::Save(std::string* error) {
  // save_mu_ orders whole saves, and Snapshot holds mu_ only while copying. Set and Get are
  // therefore not blocked during the disk write, and changes made after the copy go into the next
  // save.
  std::lock_guard save_lock(save_mu_);
  return SaveSettingsFile(Snapshot(), file_, error);
}

}  // namespace base
