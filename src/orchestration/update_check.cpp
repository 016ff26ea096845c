/*
 * Fetches the latest published version number over HTTP and compares it with the running version,
 * logging a starred banner when a newer one exists or the fetch failed. FetchLatestVersion folds
 * every failure into a negative code, so one comparison chain in CheckForUpdate covers both
 * outcomes.
 */
#include "orchestration/update_check.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace orchestration {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole text as a finite decimal number.
bool ParseNumber(std::string_view text, double& out) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  // std::from_chars accepts a leading minus but not a plus, so one plus is dropped; blanks around
  // "+1.41" thus parse as 1.41.
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
  // Trailing text fails the ptr check, so "1.4x" is rejected, and isfinite rejects the inf and nan
  // spellings that from_chars accepts.
  return ec == std::errc() && ptr == end && std::isfinite(out);
}

}  // namespace

std::string ShortestNumberText(double v) {
  std::string s = fmt::format("{}", v);
  // fmt prints whole doubles without a point, so -3.0 would read "-3" and becomes "-3.0" here;
  // exponent forms and inf or nan already contain a searched letter.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

UpdateChecker::UpdateChecker(std::string site, std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds read_timeout)
    : site_(std::move(site)), connect_timeout_(connect_timeout), read_timeout_(read_timeout) {}

double UpdateChecker::FetchLatestVersion(const std::string& address) const {
  clients::HttpOptions options;
  options.connect_timeout = connect_timeout_;
  options.read_timeout = read_timeout_;
  options.follow_redirects = true;
  options.max_body_bytes = 4096;  // a version file is a few bytes
  const clients::HttpResponse r = clients::HttpClient(options).Get(address);
  // Codes: -1 timeout, -2 any other transport error, -3 an oversized body or one that is not a
  // number, -4 a status other than 200.
  switch (r.error) {
    case clients::HttpError::kNone:
      break;
    case clients::HttpError::kTimeout:
      spdlog::debug("Connection to {}:80 failed. Timeout!", clients::UrlForLog(address));
      return -1.0;
    case clients::HttpError::kTooLarge:
      // Far too long for a version number.
      return -3.0;
    default:
      spdlog::debug("Connection to {}:80 failed.  Exception: {}", clients::UrlForLog(address),
                    r.error_text);
      return -2.0;
  }
  if (r.status != 200) {
    spdlog::info("UT: Error reading Tovo server version {}", r.status);
    return -4.0;
  }
  double v = 0.0;
  if (!ParseNumber(r.body, v)) return -3.0;
  return v;
}

UpdateCheckResult UpdateChecker::CheckForUpdate(const std::string& ModName, bool check_version,
                                                const std::string& running_version) const {
  UpdateCheckResult result;
  double version = 0.0;
  // Without a check, version stays 0, which yields no message for any non-negative running number.
  if (check_version) {
    spdlog::info("{} Checking for a new version of Tovo...", ModName);
    version = FetchLatestVersion();
  }
  result.new_version = version;
  // "V1.40 2024-Jan-14": the five characters after the first one.
  double running = 0.0;
  if (running_version.size() > 1)
    ParseNumber(std::string_view(running_version).substr(1, 5), running);
  if (version > running) {
    result.message =
        fmt::format("There is a new version({}) of Tovo at {}", ShortestNumberText(version), site_);
  } else if (version < 0) {
    result.message =
        fmt::format("Tovo Version check error Version({})", ShortestNumberText(version));
  }
  if (!result.message.empty()) {
    const std::string stars(65, '*');
    spdlog::warn("{}", stars);
    spdlog::warn("* {} *", result.message);
    spdlog::warn("{}", stars);
  }
  return result;
}

}  // namespace orchestration
