// The settings document "tovo.json": defaults, load/create, upgrade of older
// files, and the save with its five backups.
#pragma once

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/setting_values.hpp"

namespace base {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTovoVersion = "V1.40 2024-Jan-14";
inline constexpr const char* kSettingsFile = "tovo.json";
inline constexpr int kSettingsBackups = 5;
inline constexpr const char* kLogFile = "tovolog.txt";
inline constexpr int kLogFileBytes = 250000;
inline constexpr int kLogFileBackups = 3;

// The default document, keys in table order.
const Json& DefaultSettings();
// The default one-row time-zone list.
Json DefaultTimeZones();
// Keys the settings page cannot change.
std::span<const char* const> PreservedSettings();

// Completes and cleans `doc` in place; true when the file should be saved.
bool UpgradeConfigFile(Json& doc);

// Rotates the backups (name1 newest .. name5 oldest) and writes `doc` indented
// by 2 as plain ASCII, owner-only. The new file is written beside the old one
// and renamed into place, so a crash never leaves a truncated settings file.
bool SaveSettingsFile(const Json& doc, const std::filesystem::path& file, std::string* error);

// True for "tovo.json", "tovo1.json".."tovo5.json" (and their temporary files).
bool IsSettingsFileName(std::string_view file_name);

// The live document behind one small lock. Readers copy what they need.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

  enum class Load { kLoaded, kCreated, kMalformed };
  struct LoadResult {
    Load kind = Load::kLoaded;
    std::string error_type;  // for kMalformed
    std::string error_text;
  };
  // Loads the file, or creates it from the defaults when missing.
  LoadResult LoadOrCreate();

  const std::filesystem::path& file() const { return file_; }

  Json Snapshot() const;
  // A key's value; the default table's value when the key is missing.
  Json Get(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetDouble(std::string_view key) const;
  std::string GetString(std::string_view key) const;

  void Set(std::string_view key, Json value);
  void Erase(std::string_view key);
  void Replace(Json doc);
  // Runs `fn` on the live document under the lock.
  template <typename Fn>
  auto Update(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(doc_);
  }

  // Saves the live document with rotation. Saves never overlap.
  bool Save(std::string* error = nullptr);

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::mutex save_mu_;
  Json doc_ = Json::object();
};

// Reads the text of a settings file into `doc`: JSON (or JSON a hand edit
// saved in Latin-1) holding an object. kLoaded, or kMalformed and why.
SettingsStore::LoadResult ParseSettingsText(const std::string& text, Json& doc);

}  // namespace base
