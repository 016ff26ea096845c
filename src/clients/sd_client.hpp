// Client of the Schedules Direct JSON service: the request layer with its
// retry policy and result convention, the login and its token, and the
// account, lineup, schedule and program operations built on them.
//
// One SdClient is owned by the program's context and handed to the Builder
// and the build timer. Its base address and held token sit behind its own
// small lock; requests themselves run without it, since only the holder of
// the service's resource lock talks to the service at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/http_client.hpp"

namespace clients {

using json = nlohmann::ordered_json;
using Headers = HttpFields;
using Params = HttpFields;

inline constexpr const char* kDefaultApiBase = "https://json.schedulesdirect.org/20141201";
inline constexpr const char* kUserAgent = "Tovo/V1.0";
inline constexpr const char* kRouteTo = "";
inline constexpr int kRetryCount = 5;
inline constexpr double kRetrySecs = 2.0;
// The `code` of TransportErrorBody: marks a transport failure in a body.
inline constexpr int kTransportCode = 1984;
// Most bytes of one decoded reply kept in memory. A program-details block of
// 1000 ids is a few MB; anything far beyond is a runaway reply.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// Pseudo statuses for failures on this side.
inline constexpr int kStatusNotJson = 218;       // POST answered 200 with a body that is not JSON
inline constexpr int kStatusNoHeadend = 600;     // no headend for the postal code
inline constexpr int kStatusTimeout = 700;       // the last attempt timed out
inline constexpr int kStatusConnectError = 710;  // the last attempt could not connect
inline constexpr int kStatusOtherError = 720;    // the last attempt failed otherwise
inline constexpr int kStatusChangeFailed = 800;  // a lineup change failed (not a time-out)

// {"code": 1984}
json TransportErrorBody();

// Status first: 200 is success, other HTTP statuses pass through, and local
// failures carry the pseudo statuses above.
struct RequestResult {
  int status = 0;
  json body;            // parsed reply; {"code": status} or TransportErrorBody() otherwise
  std::string message;  // "OK", the reply text, or the failure's fixed text
};

// A 200 reply to a GET (or to a lineup change) whose body is not JSON. The
// Builder's command handlers catch it and report the command as failed.
class SdReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Login outcome: (200, 0, token) on success; otherwise a status, the
// service's or a pseudo code, and a message when there is one.
struct TokenResult {
  int status = 0;
  int code = 0;
  std::optional<std::string> text;
};

// Read-only view of the account status reply and the lineup ids it lists.
class AccountStatus {
 public:
  explicit AccountStatus(json reply);

  const json& reply() const { return reply_; }
  // The reply's `code`, when it is a number.
  std::optional<int> code() const;
  // True when some element of `lineups` has exactly this `lineup`.
  bool Contains(std::string_view lineup) const;
  std::size_t size() const { return ids_.size(); }
  const std::vector<std::string>& ids() const { return ids_; }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }
  // "[A,B]", "[]" for none.
  std::string Text() const;

 private:
  json reply_;
  std::vector<std::string> ids_;
};

struct StatusReply {
  int status = 0;
  std::optional<AccountStatus> view;
};

struct LineupChangeResult {
  int status = 0;
  std::optional<int> code;  // the reply's `code` on 200; 0 after a local failure
};

struct StationMapResult {
  int status = 0;
  json map;             // the parsed reply on 200, null otherwise
  std::string message;  // the request's message
};

// (200, preview, lineup id) on success; (600, null, "NO HEADEND for ZIP(..)")
// when no headend matches; (status, body code, body message) for a refused
// preview; (status, null, none) for the other failures.
struct PreviewResult {
  int status = 0;
  json value;
  std::optional<std::string> text;
};

struct ScheduleResult {
  int status = 0;
  json body;
};

struct SdClientOptions {
  std::string api_base = kDefaultApiBase;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds read_timeout{90000};
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // Wait between attempts; tests replace it.
  std::function<void(std::chrono::duration<double>)> sleep;
  // Current time, for the schedule dates; tests replace it.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Lower-case hex SHA-1 of the password's bytes (what the service expects).
std::string GetSha1Password(std::string_view pwd);

class SdClient {
 public:
  explicit SdClient(SdClientOptions options = {});

  // A non-empty base ("https://host/version") replaces the current one; either
  // way the base in use is returned.
  std::string SetApiVersion(std::string_view api_base = {});
  std::string ApiBase() const;
  // The base followed by `path` (which begins with "/").
  std::string ApiUrl(std::string_view path) const;
  // User-Agent, RouteTo, Content-type, Accept and, while one is held, token.
  Headers StandardHeaders() const;
  bool HasToken() const;

  // Up to five attempts; see RequestResult. A 200 reply that is not JSON
  // throws SdReplyError. Without headers the standard headers are used.
  RequestResult DoGetUrl(const std::string& url, const Params& params = {},
                         const Headers& extra_headers = {});
  // As DoGetUrl, but a 200 reply that is not JSON gives (218, {"code": 218}, "OK").
  RequestResult DoPostUrl(const std::string& url, const json& jsbody,
                          const Headers& extra_headers = {});

  // A non-empty `token` (the debug token) is taken as it is, without a request.
  // Otherwise the held token is dropped and a login is made.
  TokenResult GetToken(const std::string& username, const std::string& sha1pwd,
                       const std::string& token = {});

  StatusReply GetStatus();
  // Brings the account's lineups in line with the wanted ones; returns the
  // status of the final account read (200 on success).
  int AddDeleteLineups(const std::vector<std::string>& wanted);
  LineupChangeResult AddLineup(const std::string& luname);
  LineupChangeResult DeleteLineup(const std::string& luname);
  StationMapResult GetStationMapping(const std::string& LineupName);
  PreviewResult GetLineupPreview(const std::string& postal_code);
  RequestResult GetProgramDetails(const std::vector<std::string>& ids);
  ScheduleResult GetStationSchedule(const std::string& station_id, int ndays);

 private:
  enum class Method { kGet, kPost };
  RequestResult Request(Method method, const std::string& url, const Params& params,
                        const Headers& headers, const std::string* body);
  LineupChangeResult ChangeLineup(bool add, const std::string& luname);
  void Sleep(double secs) const;

  SdClientOptions options_;
  HttpClient http_;
  mutable std::mutex mu_;  // guards base_ and token_
  std::string base_;
  std::optional<std::string> token_;
};

}  // namespace clients
