// The update check: reads the newest version number from the update site
// and tells the operator when it is newer than the running one.
#pragma once

#include <chrono>
#include <string>

#include "clients/http_client.hpp"

namespace orchestration {

// The update site (scheme and host) and the version file on it.
inline constexpr const char* kUpdateSite = "http://tovo.sourceforge.io";
inline constexpr const char* kVersionPath = "/zips/version.txt";

struct UpdateCheckResult {
  std::string message;       // the banner's message, empty when none was logged
  double new_version = 0.0;  // for the Tovo_NewVer setting
};

class UpdateChecker {
 public:
  // `site` is scheme and host, e.g. "http://127.0.0.1:8080" in tests.
  explicit UpdateChecker(
      std::string site = kUpdateSite,
      std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(1500),
      std::chrono::milliseconds read_timeout = std::chrono::milliseconds(5000));

  const std::string& site() const { return site_; }
  std::string VersionUrl() const { return site_ + kVersionPath; }

  // The version number on the update site: -1 after a time-out, -2 after any
  // other request failure, -3 when the body is not a number, -4 for a status
  // other than 200.
  double FetchLatestVersion(const std::string& address) const;
  double FetchLatestVersion() const { return FetchLatestVersion(VersionUrl()); }

  // `ModName` prefixes the first log line. `check_version` is the
  // CheckVersion setting, `running_version` the Tovo_Version text
  // ("V1.40 2024-Jan-14"). The caller stores new_version in Tovo_NewVer.
  UpdateCheckResult CheckForUpdate(const std::string& ModName, bool check_version,
                                   const std::string& running_version) const;

 private:
  std::string site_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds read_timeout_;
};

// A number as its shortest decimal text, always with a point: 1.41, -2.0.
std::string ShortestNumberText(double v);

}  // namespace orchestration
