/*
 * Implements the Schedules Direct client. Every JSON call goes through Request, which sends with
 * HttpClient and retries transport failures and 5xx replies with doubling pauses. It turns the
 * outcome into a status, a JSON body and a message text. GetToken stores the session token under
 * mu_, and StandardHeaders adds it to later requests, so the calls that use those headers need a
 * login first; the API base sits under the same mutex. The account, lineup, preview, program and
 * schedule calls build URLs from ApiUrl and PathSegment and log what came back. ChangeLineup alone
 * calls the HTTP client directly, without retries.
 */
#include "clients/sd_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <thread>

#include "base/logging.hpp"

namespace clients {

namespace {

// Deeper nesting than any reply of the service; a body nested deeper is refused
// before it is parsed, since each level costs far more memory than its bracket.
constexpr int kMaxJsonDepth = 256;

// Writes absent values as "None" in log lines and results.
std::string NoneOr(const std::optional<std::string>& v) {
  return v ? *v : "None";
}
std::string NoneOr(const std::optional<int>& v) {
  return v ? std::to_string(*v) : "None";
}

// The replace handler turns invalid UTF-8 into U+FFFD, so logging a reply never throws.
std::string Dump(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> ParseJson(std::string_view text) {
  // The depth check runs first, so a deeply nested body is refused without being built. Parse
  // errors give a discarded value rather than an exception, and both cases return nullopt.
  if (!base::JsonNestingWithin(text, kMaxJsonDepth)) return std::nullopt;
  json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// An integer member, also when the service sends it as a numeric text.
std::optional<int> IntMember(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  const json& v = *it;
  // Integers must fit in int: 42 gives 42, while 3000000000 or 4.5 give none.
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  // from_chars must consume the whole text and accepts no "+" or spaces. So "42" and "-5" are
  // read, while "42a", " 42", "+5" and "" give none.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int n = 0;
    const auto* first = s.data();
    const auto* last = s.data() + s.size();
    const auto [p, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && p == last && first != last) return n;
  }
  return std::nullopt;
}

// A member as text: strings as they are, other values as JSON, none when absent.
std::optional<std::string> TextMember(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Non-strings are dumped as JSON: 5 becomes "5" and null becomes "null".
  if (it->is_string()) return it->get<std::string>();
  return Dump(*it);
}

// Lineup ids go into the path as one segment each; the service's ids are
// letters, digits and "-", which pass unchanged.
std::string PathSegment(std::string_view id) {
  std::string out;
  AppendPercentEncoded(out, id);
  // Percent-encoding keeps dots, so "." and ".." would act as dot segments and change the path;
  // they are sent encoded instead. Other ids are encoded byte by byte, so "a/b" becomes "a%2Fb".
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::size_t CodePoints(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte character
  // counts once.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string DateText(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  // Zero-padded year-month-day: year 7, month 3, day 9 gives "0007-03-09".
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

bool HasContentType(const Headers& headers) {
  // Compares case-insensitively because StandardHeaders spells the header "Content-type".
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    std::string n = h.first;
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return n == "content-type";
  });
}

}  // namespace

// The body used when no reply arrived, so callers that read "code" find kTransportCode.
json TransportErrorBody() {
  return json{{"code", kTransportCode}};
}

// Returns the lower-case hex SHA-1 of the password, two characters per digest byte; this is the
// form GetToken sends. Throws if the digest cannot be computed.
std::string GetSha1Password(std::string_view pwd) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(pwd.data(), pwd.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 not available");
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// ---------------------------------------------------------------------------
// AccountStatus

AccountStatus::AccountStatus(json reply) : reply_(std::move(reply)) {
  // A reply that is not an object, or has no "lineups" array, yields no ids, and so do entries
  // without a string "lineup". reply_ is kept whole for code().
  if (!reply_.is_object()) return;
  const auto it = reply_.find("lineups");
  if (it == reply_.end() || !it->is_array()) return;
  for (const json& e : *it) {
    if (!e.is_object()) continue;
    const auto lu = e.find("lineup");
    if (lu != e.end() && lu->is_string()) ids_.push_back(lu->get<std::string>());
  }
}

std::optional<int> AccountStatus::code() const {
  return IntMember(reply_, "code");
}

bool AccountStatus::Contains(std::string_view lineup) const {
  // An exact, case-sensitive comparison.
  return std::find(ids_.begin(), ids_.end(), lineup) != ids_.end();
}

std::string AccountStatus::Text() const {
  // Ids joined by commas inside brackets: "[A,B]", or "[]" when there are none.
  return "[" + fmt::format("{}", fmt::join(ids_, ",")) + "]";
}

// ---------------------------------------------------------------------------
// Request layer

SdClient::SdClient(SdClientOptions options)
    : options_(std::move(options)),
      http_(HttpOptions{options_.connect_timeout, options_.read_timeout, options_.max_reply_bytes,
                        false}),
      base_(options_.api_base.empty() ? std::string(kDefaultApiBase) : options_.api_base) {}

// An empty argument keeps the current base; either way the effective base is returned. The copy is
// taken under the lock and logged after the lock is released.
std::string SdClient::SetApiVersion(std::string_view api_base) {
  std::string base;
  {
    std::lock_guard lock(mu_);
    if (!api_base.empty()) base_ = std::string(api_base);
    base = base_;
  }
  spdlog::debug("SD:SDSetAPIVersion: SD TokenURL = {}", base + "/token");
  return base;
}

std::string SdClient::ApiBase() const {
  std::lock_guard lock(mu_);
  return base_;
}

std::string SdClient::ApiUrl(std::string_view path) const {
  return ApiBase() + std::string(path);
}

Headers SdClient::StandardHeaders() const {
  Headers h{{"User-Agent", kUserAgent},
            {"RouteTo", kRouteTo},
            {"Content-type", "text/plain"},
            {"Accept", "gzip, deflate"}};
  // The token header is added only while a token is held, so requests sent before GetToken go
  // without one.
  std::lock_guard lock(mu_);
  if (token_) h.emplace_back("token", *token_);
  return h;
}

bool SdClient::HasToken() const {
  std::lock_guard lock(mu_);
  return token_.has_value();
}

void SdClient::Sleep(double secs) const {
  const std::chrono::duration<double> d(secs);
  // options_.sleep lets tests replace the real pause.
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

RequestResult SdClient::DoGetUrl(const std::string& url, const Params& params,
                                 const Headers& extra_headers) {
  return Request(Method::kGet, url, params, extra_headers, nullptr);
}

RequestResult SdClient::DoPostUrl(const std::string& url, const json& jsbody,
                                  const Headers& extra_headers) {
  // Throws for values that cannot be written as JSON (invalid UTF-8).
  const std::string body = jsbody.dump();
  return Request(Method::kPost, url, {}, extra_headers, &body);
}

RequestResult SdClient::Request(Method method, const std::string& url, const Params& params,
                                const Headers& headers, const std::string* body) {
  const bool get = method == Method::kGet;
  const char* who = get ? "SD:DoGetUrl:" : "SD:DoPostUrl:";
  const std::string path = UrlPath(url);
  if (get) spdlog::debug("SD:DoGetUrl:{} ", path);

  HttpRequestSpec spec;
  spec.method = get ? "GET" : "POST";
  spec.url = url;
  spec.params = params;
  // An empty header list means the standard headers, token included. GetToken passes its own list,
  // so no old token goes along with a login.
  spec.headers = headers.empty() ? StandardHeaders() : headers;
  if (body) {
    spec.body = *body;
    // A Content-Type already present, in any case, is kept, so the standard headers' text/plain
    // stays. Only lists without one get application/json.
    if (!HasContentType(spec.headers))
      spec.headers.emplace_back("Content-Type", "application/json");
  }

  int retries = kRetryCount;
  // retry_secs starts at half and doubles before each attempt, so the pauses after failures are
  // kRetrySecs, then twice it, then four times. The loop makes at most kRetryCount attempts.
  double retry_secs = kRetrySecs / 2;
  HttpResponse resp;
  while (retries != 0) {
    --retries;
    retry_secs *= 2;
    resp = http_.Send(spec);
    if (!resp.ok()) {
      int status = kStatusOtherError;
      const char* kind = "OtherException";
      const char* message = "SD Exception";
      if (resp.error == HttpError::kTimeout) {
        status = kStatusTimeout;
        kind = "TimeoutErr";
        message = "SD Timeout";
      } else if (resp.error == HttpError::kConnect) {
        status = kStatusConnectError;
        kind = "ConnectErr";
        message = "SD ConnectionError";
      }
      spdlog::debug("{}{} {}: {}", who, path, kind, resp.error_text);
      // After the last failed attempt the result carries a pseudo status and TransportErrorBody;
      // nothing is thrown.
      if (retries == 0) {
        spdlog::warn("{}{}:{} http({}) RTC({}) Giving up.", who, kind, path, status, 0);
        return {status, TransportErrorBody(), message};
      }
      spdlog::warn("{}{}:{} http({}) RTC({}) Retry in {:.1f}s", who, kind, path, status, retries,
                   retry_secs);
      Sleep(retry_secs);
      continue;
    }
    // Replies of 500 and above are retried like transport failures. On the last attempt the loop
    // stops, and the 5xx reply goes on to be parsed below.
    if (resp.status >= 500) {
      if (retries > 0) {
        spdlog::warn("{}{}: ServerError: http({}) RTC({}) Retry in {:.1f}s", who, path, resp.status,
                     retries, retry_secs);
        Sleep(retry_secs);
        continue;
      }
      spdlog::warn("{}{} ServerError: http({}) RTC({}) Giving up.", who, path, resp.status, 0);
      break;
    }
    // Logged only when at least one earlier attempt failed.
    if (retries < kRetryCount - 1) spdlog::info("  Retry Succeeded!  Continuing...");
    break;
  }

  // Every reply is parsed, so a JSON error body of a 4xx reaches the caller as JSON.
  std::optional<json> parsed = ParseJson(resp.body);
  if (resp.status == 200) {
    if (parsed) {
      if (get) spdlog::debug("SD:DoGetUrl:{} http({}) Message: {}", path, 200, "OK");
      return {200, std::move(*parsed), "OK"};
    }
    // A 200 that is not JSON throws for GET. For POST it becomes kStatusNotJson, with {"code":
    // kStatusNotJson} as the body.
    if (get) {
      throw SdReplyError(fmt::format("SD:DoGetUrl:{} http(200) reply is not JSON: {}", path,
                                     base::ReplyForLog(resp.body.substr(0, 200))));
    }
    spdlog::warn("SD:DoPostUrl:{} http({}) json Exception, r1:{}", path, 200,
                 base::ReplyForLog(resp.body));
    return {kStatusNotJson, json{{"code", kStatusNotJson}}, "OK"};
  }
  if (!parsed) {
    spdlog::debug("{}{} http({}) json Exception, r1:{}", who, path, resp.status,
                  base::ReplyForLog(resp.body));
    // A non-JSON error body is replaced by {"code": status}, so callers can always read "code";
    // the raw text stays in the message.
    parsed = json{{"code", resp.status}};
  }
  spdlog::warn("{}{} Error http({}) Message: {}", who, path, resp.status,
               base::ReplyForLog(resp.body));
  return {resp.status, std::move(*parsed), std::move(resp.body)};
}

// ---------------------------------------------------------------------------
// Login

TokenResult SdClient::GetToken(const std::string& username, const std::string& sha1pwd,
                               const std::string& token) {
  // A non-empty given token is stored and reported as success without contacting the service.
  if (!token.empty()) {
    std::lock_guard lock(mu_);
    token_ = token;
    return {200, 0, token};
  }
  {
    std::lock_guard lock(mu_);
    // The old token is dropped first, so a failed login leaves the client without one.
    token_.reset();
  }
  const json request{{"username", username}, {"password", sha1pwd}};
  const Headers headers{{"User-Agent", kUserAgent}, {"RouteTo", kRouteTo}};
  RequestResult r = DoPostUrl(ApiUrl("/token"), request, headers);

  if (r.status == 200) {
    const std::string server_id = TextMember(r.body, "serverID").value_or("None");
    // A reply without a usable "code" counts as 9999, never as success.
    const int code = IntMember(r.body, "code").value_or(9999);
    const std::optional<std::string> message = TextMember(r.body, "message");
    if (code == 0) {
      const auto it = r.body.find("token");
      // Success also needs a non-empty string token; anything else returns code 9999.
      if (it != r.body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        std::string held = it->get<std::string>();
        {
          std::lock_guard lock(mu_);
          token_ = held;
        }
        spdlog::info("SD:SDGetToken codes: {}, {}, serverID:{}", r.status, code, server_id);
        return {200, 0, std::move(held)};
      }
      // A success without a token would leave every later request refused.
      spdlog::warn("SD:SDGetToken codes: {}, {}, no token in the reply serverID:{}", r.status, code,
                   server_id);
      return {200, 9999, std::string("No token in the reply")};
    }
    spdlog::warn("SD:SDGetToken codes: {}, {}, SD-MSG:{} serverID:{}", r.status, code,
                 base::ReplyForLog(NoneOr(message)), server_id);
    return {200, code, message};
  }
  spdlog::warn("SD:SDGetToken http({}) Message: {}", r.status, base::ReplyForLog(r.message));
  // Without a code in the body the result carries 999. Transport failures carry kTransportCode
  // from TransportErrorBody.
  return {r.status, IntMember(r.body, "code").value_or(999), std::move(r.message)};
}

// ---------------------------------------------------------------------------
// Account and lineups

StatusReply SdClient::GetStatus() {
  spdlog::debug("SD:GetStatus ");
  RequestResult r = DoGetUrl(ApiUrl("/status"));
  if (r.status == 200) {
    // A 200 body that is not an object throws SdReplyError rather than giving an empty status.
    if (!r.body.is_object())
      throw SdReplyError("SD:GetStatus http(200) reply is not an object: " +
                         base::ReplyForLog(Dump(r.body).substr(0, 200)));
    return {200, AccountStatus(std::move(r.body))};
  }
  // A 5xx logs the raw reply text; a 4xx logs the parsed body.
  if (r.status >= 500) {
    spdlog::warn("SD:GetStatus http({}) Message: {}", r.status, base::ReplyForLog(r.message));
  } else if (r.status >= 400) {
    spdlog::warn("SD:GetStatus http({}) Message: {}", r.status, base::ReplyForLog(Dump(r.body)));
  }
  return {r.status, std::nullopt};
}

int SdClient::AddDeleteLineups(const std::vector<std::string>& wanted) {
  spdlog::info("SD:SDAddDel: Tovo Lineups [{}] ", fmt::join(wanted, ","));
  StatusReply first = GetStatus();
  // Only a 5xx stops here. Other failures go on with an empty account, so every wanted lineup is
  // added and none is deleted.
  if (first.status != 200) {
    spdlog::warn("SD:SDAddDel: Error getting SD Lineups (Maybe no lineups) Code:{}, {}",
                 first.status, "None");
    if (first.status >= 500) return first.status;
  }
  const AccountStatus current = first.view ? std::move(*first.view) : AccountStatus(json());
  spdlog::info("SD:SDAddDel: Current Account Lineups {}",
               first.status == 200 ? current.Text() : std::string("None"));

  // Example: account [A,B] with wanted [B,C] deletes A, then adds C. The results of these changes
  // do not affect the returned status.
  for (const std::string& lu : current) {
    if (std::find(wanted.begin(), wanted.end(), lu) != wanted.end()) continue;
    spdlog::info("SD:SDAddDel: Deleting SD Lineup: {}", lu);
    DeleteLineup(lu);
  }
  for (const std::string& lu : wanted) {
    if (current.Contains(lu)) continue;
    spdlog::info("SD:SDAddDel: Adding Lineup: {}", lu);
    const LineupChangeResult added = AddLineup(lu);
    spdlog::debug("SD:SDAddDel: Adding Lineup: hpptcode {}, sdcode {}", added.status,
                  NoneOr(added.code));
  }

  StatusReply after = GetStatus();
  spdlog::info("SD:SDAddDel:New Lineups in Account: {}",
               after.view ? after.view->Text() : std::string("None"));
  // The status of the second GetStatus is returned, so 200 means the final listing was read, not
  // that each change succeeded.
  return after.status;
}

LineupChangeResult SdClient::AddLineup(const std::string& luname) {
  return ChangeLineup(true, luname);
}

LineupChangeResult SdClient::DeleteLineup(const std::string& luname) {
  return ChangeLineup(false, luname);
}

LineupChangeResult SdClient::ChangeLineup(bool add, const std::string& luname) {
  if (add) {
    spdlog::debug("SD:AddLineup: {}", luname);
  } else {
    spdlog::debug("SD:DelLineup Lineup: {}", luname);
  }
  const std::string url = ApiUrl("/lineups/" + PathSegment(luname));
  // PUT adds and DELETE removes. Both go straight through http_, so there is no retry and an error
  // reply is not parsed.
  const HttpResponse resp =
      add ? http_.Put(url, std::nullopt, StandardHeaders()) : http_.Delete(url, StandardHeaders());
  if (!resp.ok()) {
    // Every transport failure other than a timeout becomes kStatusChangeFailed.
    if (resp.error == HttpError::kTimeout) return {kStatusTimeout, 0};
    std::cout << "e=" << resp.error_text << std::endl;
    return {kStatusChangeFailed, 0};
  }
  if (resp.status == 200) {
    const std::optional<json> reply = ParseJson(resp.body);
    if (!reply) {
      throw SdReplyError(fmt::format("SD:{}Lineup http(200) reply is not JSON: {}",
                                     add ? "Add" : "Del",
                                     base::ReplyForLog(resp.body.substr(0, 200))));
    }
    // The "code" member may be absent; the result then carries no code even with status 200.
    const std::optional<int> code = IntMember(*reply, "code");
    const std::string message = NoneOr(TextMember(*reply, "message"));
    const std::string remaining = NoneOr(IntMember(*reply, "changesRemaining"));
    if (add) {
      spdlog::debug("SD:AddLineup: {}, {} {}", resp.status, NoneOr(code), message);
      spdlog::info("SD:AddLineup: {} changes remaining.", remaining);
    } else {
      spdlog::debug("SD:DelLineup http:{}, sd:{} {}", resp.status, NoneOr(code), message);
      spdlog::debug("SD:DelLineup: {} changes remaining.", remaining);
    }
    return {200, code};
  }
  // A failed delete below 500 is not logged.
  if (add || resp.status >= 500) {
    spdlog::warn("SD:{}Lineup http({}) Message: {}", add ? "Add" : "Del", resp.status,
                 base::ReplyForLog(resp.body));
  }
  return {resp.status, std::nullopt};
}

StationMapResult SdClient::GetStationMapping(const std::string& LineupName) {
  spdlog::debug("SD:SDGetStationMapping Lineup: {}", LineupName);
  RequestResult r = DoGetUrl(ApiUrl("/lineups/" + PathSegment(LineupName)));
  // Non-200 results carry a null JSON body; the message is kept.
  if (r.status == 200) return {200, std::move(r.body), std::move(r.message)};
  if (r.status >= 500)
    spdlog::warn("SD:SDGetStationMapping http({}) Message: {}", r.status,
                 base::ReplyForLog(r.message));
  return {r.status, json(), std::move(r.message)};
}

PreviewResult SdClient::GetLineupPreview(const std::string& postal_code) {
  // Upper-casing lets a code typed in lower case match the headend id.
  std::string zip = postal_code;
  std::transform(zip.begin(), zip.end(), zip.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Headers headers = StandardHeaders();
  // Five code points count as a US ZIP and anything else as Canadian: "12345" gives USA, "K1A 0B1"
  // gives CAN.
  const Params params{{"country", CodePoints(zip) == 5 ? "USA" : "CAN"}, {"postalcode", zip}};

  RequestResult heads = DoGetUrl(ApiUrl("/headends"), params, headers);
  if (heads.status != 200) {
    spdlog::warn("SD:SDGetLineupPreview http({}) ", heads.status);
    return {heads.status, json(), std::nullopt};
  }

  const json* headend = nullptr;
  if (heads.body.is_array()) {
    for (const json& h : heads.body) {
      // Only a headend whose "headend" member equals the upper-cased code is taken, and the first
      // match wins.
      if (h.is_object() && h.contains("headend") && h["headend"] == zip) {
        headend = &h;
        break;
      }
    }
  }
  // The first lineup of the matching headend; a headend without a usable
  // lineup is no better than no headend.
  std::optional<std::string> lineup;
  if (headend) {
    spdlog::info("SD:SDGetLineupPreview: Found postal code {}", zip);
    const auto lus = headend->find("lineups");
    if (lus != headend->end() && lus->is_array() && !lus->empty()) {
      if (lus->size() > 1)
        spdlog::warn("SD:SDGetLineupPreview: Multiple Antenna lineups for the ZIP.  Using LU 0.");
      const json& first = lus->front();
      if (first.is_object() && first.contains("lineup") && first["lineup"].is_string())
        lineup = first["lineup"].get<std::string>();
    }
  }
  if (!lineup) {
    spdlog::warn("SD:SDGetLineupPreview : NO HEADEND for ZIP({})", zip);
    return {kStatusNoHeadend, json(), "NO HEADEND for ZIP(" + zip + ")"};
  }

  RequestResult preview = DoGetUrl(ApiUrl("/lineups/preview/" + PathSegment(*lineup)), {}, headers);
  // On success the third field is the lineup id that was used.
  if (preview.status == 200) return {200, std::move(preview.body), *lineup};
  if (preview.status >= 500) {
    spdlog::warn("SD:SDGetLineupPreview http({}) Message: {}", preview.status,
                 base::ReplyForLog(preview.message));
    spdlog::warn("  Sometimes trying a nearby zip code can help... ");
    return {preview.status, json(), std::nullopt};
  }
  // Below 500 the result carries only the body's "code" member (null when absent) and its
  // "message".
  json code =
      preview.body.is_object() && preview.body.contains("code") ? preview.body["code"] : json();
  return {preview.status, std::move(code), TextMember(preview.body, "message")};
}

RequestResult SdClient::GetProgramDetails(const std::vector<std::string>& ids) {
  // The ids go out as a JSON array of strings in the POST body.
  RequestResult r = DoPostUrl(ApiUrl("/programs"), json(ids));
  if (r.status != 200)
    spdlog::warn("SD:SDGetProgramDetails http({}) Message: {}", r.status,
                 base::ReplyForLog(r.message));
  return r;
}

ScheduleResult SdClient::GetStationSchedule(const std::string& station_id, int ndays) {
  // options_.now lets tests fix the clock. Days are cut from system_clock time, which is UTC.
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const auto yesterday = today - std::chrono::days(1);

  json request = json::array();
  // ndays of 0 or less asks for yesterday in one entry, plus a second entry for the station with
  // no date list.
  if (ndays <= 0) {
    request.push_back({{"stationID", station_id}, {"date", json::array({DateText(yesterday)})}});
    request.push_back({{"stationID", station_id}});
  } else {
    json dates = json::array({DateText(yesterday)});
    // Dates run yesterday first, then from the last day down to today: ndays 3 on day D gives
    // [D-1, D+2, D+1, D].
    for (int i = ndays - 1; i >= 0; --i) dates.push_back(DateText(today + std::chrono::days(i)));
    request.push_back({{"stationID", station_id}, {"date", std::move(dates)}});
  }

  RequestResult r = DoPostUrl(ApiUrl("/schedules"), request);
  if (r.status != 200) {
    spdlog::warn("SD:SDGetStationSchedule http({}) js({}) Message: {}", r.status,
                 base::ReplyForLog(Dump(r.body)), base::ReplyForLog(r.message));
  }
  // The body is returned on failure too, after the failure is logged.
  return {r.status, std::move(r.body)};
}

}  // namespace clients
