/*
 * Client for the guide web service. It builds service-code and service-details URLs with their
 * query parameters, sends GETs with the configured timeouts and body limit, and picks members out
 * of the JSON replies. FetchServicesForPostalCode drives the sequence: drop the stored reply, look
 * up the postal code's service id, fetch that service's details and store them; ChannelImageDef
 * then reads the stored reply. Results are HTTP statuses, vendor error codes or the kVendor
 * constants. A mutex guards the server name, the API key and the stored reply.
 */
#include "clients/cm_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace clients {

namespace {

// The error code of a vendor reply: first element of Errors, member ErrorCode.
int VendorErrorCode(const Json& result, std::string* text) {
  // Errors may be an array, whose first element is used, or a single object. A string code counts
  // only when the whole text is an integer: "42" gives 42, while "42a" gives kVendorFailed with
  // the text kept. With no ErrorCode at all, the text is "None".
  const Json* errors = nullptr;
  if (result.is_object() && result.contains("Errors")) errors = &result["Errors"];
  const Json* first = nullptr;
  if (errors && errors->is_array() && !errors->empty()) first = &(*errors)[0];
  if (errors && errors->is_object()) first = errors;
  if (first && first->is_object() && first->contains("ErrorCode")) {
    const Json& code = (*first)["ErrorCode"];
    if (code.is_number_integer()) {
      *text = code.dump();
      return code.get<int>();
    }
    if (code.is_string()) {
      *text = code.get<std::string>();
      try {
        size_t used = 0;
        const int v = std::stoi(*text, &used);
        if (used == text->size()) return v;
      } catch (const std::exception&) {
      }
      return kVendorFailed;
    }
  }
  *text = "None";
  return kVendorFailed;
}

// A member of an object, or nullptr.
const Json* Member(const Json& j, const char* key) {
  // Uses find, so a missing key yields nullptr instead of indexing an absent member of a const
  // object.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool IsNpe(const Json* result) {
  const Json* st = result ? Member(*result, "Status") : nullptr;
  // True only when Status is exactly the string "NPE"; a null pointer or a non-object is false.
  return st && st->is_string() && st->get<std::string>() == "NPE";
}

// Formats the addresses as a quoted list for the log, e.g. {"a", "b"} gives "['a', 'b']".
std::string JoinAddresses(const std::vector<std::string>& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out += ", ";
    out += "'" + a[i] + "'";
  }
  return out + "]";
}

}  // namespace

// IPv4 only. Addresses are deduplicated and kept in the order first seen. The canonical name falls
// back to `host`, and `host` is listed as an alias when it differs. On failure, `ok` stays false
// and `error` holds gai_strerror's text.
ResolveResult SystemResolve(const std::string& host) {
  ResolveResult r;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    r.error = gai_strerror(rc);
    return r;
  }
  r.ok = true;
  r.canonical = res->ai_canonname ? res->ai_canonname : host;
  if (r.canonical != host) r.aliases.push_back(host);
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) {
      std::string a(buf);
      if (std::find(r.addresses.begin(), r.addresses.end(), a) == r.addresses.end()) {
        r.addresses.push_back(a);
      }
    }
  }
  ::freeaddrinfo(res);
  return r;
}

CmClient::CmClient(CmConfig config, Resolver resolver)
    : config_(std::move(config)), resolver_(std::move(resolver)), cmserver_(config_.server) {}

void CmClient::SetApiKey(std::string key) {
  std::lock_guard lock(mu_);
  config_.api_key = std::move(key);
}

std::string CmClient::server() const {
  std::lock_guard lock(mu_);
  return cmserver_;
}

std::optional<std::string> CmClient::InitAltServer() {
  // Without a resolver, or when resolving fails, the server is left as it was and nullopt is
  // returned. Otherwise, later URLs use the canonical name of the guide host.
  const ResolveResult r = resolver_ ? resolver_(base::kVendorGuideHost) : ResolveResult{};
  if (!r.ok || r.canonical.empty()) {
    spdlog::info("CM: Error getting default CM server {}", r.error);
    return std::nullopt;
  }
  spdlog::debug("CM: Defaulting CM server to: {} {}", r.canonical, JoinAddresses(r.addresses));
  std::lock_guard lock(mu_);
  cmserver_ = r.canonical;
  return r.canonical;
}

std::string CmClient::BaseUrl(const char* path) const {
  std::lock_guard lock(mu_);
  return "http://" + cmserver_ + "/" + path;
}

// The Host header always names the guide host, even when the URL names another server, such as the
// canonical name set by InitAltServer.
HttpFields CmClient::Headers() {
  return {{"Host", base::kVendorGuideHost},
          {"Content-type", "text/plain"},
          {"Accept", "gzip, deflate"}};
}

// Five characters give "<base>NNNNN/info". Six are split with "+", so "A1B2C3" becomes "A1B+2C3".
// Any other length gives an empty URL, which GetServiceCode reports as kVendorFailed.
std::string CmClient::ServiceCodeUrl(const std::string& postalcode) const {
  if (postalcode.size() == 5) return BaseUrl(kServicesPath) + postalcode + "/info";
  if (postalcode.size() == 6) {
    return BaseUrl(kServicesPath) + postalcode.substr(0, 3) + "+" + postalcode.substr(3) + "/info";
  }
  return {};
}

HttpFields CmClient::ServiceCodeParams(const std::string& postalcode) const {
  // Locale and country follow the same length rule. The key is read under the lock because
  // SetApiKey may change it at any time.
  const bool canada = postalcode.size() == 6;
  std::lock_guard lock(mu_);
  return {{"apikey", config_.api_key},
          {"locale", canada ? "en-CA" : "en-US"},
          {"countrycode", canada ? "CA" : "US"},
          {"msoid", "429262"},
          {"format", "json"}};
}

std::string CmClient::ServicesUrl(const std::string& service_code) const {
  return BaseUrl(kServiceDetailsPath) + service_code + "/info";
}

HttpFields CmClient::ServicesParams() const {
  std::lock_guard lock(mu_);
  return {{"apikey", config_.api_key},       {"locale", "en-US"},
          {"includechannelimages", "true"},  {"imagehorizontalresolution", "92"},
          {"imageverticalresolution", "36"}, {"format", "json"}};
}

HttpResponse CmClient::Get(const std::string& url, const HttpFields& params) const {
  // Each call makes a new HttpClient with the configured connect and read limits and the limit on
  // the body size.
  HttpOptions options;
  options.connect_timeout = config_.connect_timeout;
  options.read_timeout = config_.read_timeout;
  options.max_body_bytes = config_.max_reply_bytes;
  HttpRequestSpec spec;
  spec.method = "GET";
  spec.url = url;
  spec.params = params;
  spec.headers = Headers();
  return HttpClient(options).Send(spec);
}

// Returns kVendorTimeout on a timeout and kVendorFailed on a transport error, a bad URL or a
// malformed reply. A status other than 200 is passed through, an NPE reply gives the vendor's
// code, and missing, null or empty Services give (200, nullopt). The id is returned as text
// whether it came as a string or an integer.
std::pair<int, std::optional<std::string>> CmClient::GetServiceCode(const std::string& postalcode) {
  const std::string url = ServiceCodeUrl(postalcode);
  if (url.empty()) return {kVendorFailed, std::nullopt};
  const HttpResponse r = Get(url, ServiceCodeParams(postalcode));
  if (r.error == HttpError::kTimeout) return {kVendorTimeout, std::nullopt};
  if (!r.ok()) {
    std::cout << "e=" << r.error_text << std::endl;
    return {kVendorFailed, std::nullopt};
  }
  if (r.status != 200) return {r.status, std::nullopt};

  // Bad JSON parses to a value that is not an object, so Member returns nullptr and the reply ends
  // as kVendorFailed.
  const Json reply = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  const Json* result = Member(reply, "ServicesResult");
  if (!result) {
    std::cout << "e="
              << "reply is not a ServicesResult" << std::endl;
    return {kVendorFailed, std::nullopt};
  }
  if (IsNpe(result)) {
    std::string code_text;
    const int code = VendorErrorCode(*result, &code_text);
    spdlog::warn(" CM: GetServiceCode cmErr({}) Message: {}", code_text, "NPE");
    return {code, std::nullopt};
  }
  const Json* services = Member(*result, "Services");
  if (!services || services->is_null() || services->empty()) return {200, std::nullopt};
  const Json* service = Member(*services, "Service");
  // Service may be one object or an array; only the first element of an array is used.
  if (service && service->is_array()) service = service->empty() ? nullptr : &(*service)[0];
  const Json* id = service ? Member(*service, "ServiceId") : nullptr;
  if (!id || !(id->is_string() || id->is_number_integer())) {
    std::cout << "e="
              << "reply names no ServiceId" << std::endl;
    return {kVendorFailed, std::nullopt};
  }
  spdlog::info(" CM: GetServiceCode http({})", 200);
  return {200, id->is_string() ? id->get<std::string>() : id->dump()};
}

ServicesReply CmClient::GetServices(const std::string& service_code) {
  const HttpResponse r = Get(ServicesUrl(service_code), ServicesParams());
  if (r.error == HttpError::kTimeout) return {kVendorTimeout, std::nullopt, std::nullopt};
  if (!r.ok()) {
    std::cout << "e=" << r.error_text << std::endl;
    return {kVendorFailed, std::nullopt, std::nullopt};
  }
  // Only a 200 reply with an object body is kept. A 500 returns its body as the third member, and
  // any other status is passed through.
  if (r.status == 200) {
    Json reply = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object()) {
      std::cout << "e="
                << "reply is not JSON" << std::endl;
      return {kVendorFailed, std::nullopt, std::nullopt};
    }
    const Json* result = Member(reply, "ServiceDetailsResult");
    // IsNpe is false for a null pointer, so a reply without ServiceDetailsResult is still kept as
    // a success. VendorErrorCode runs only when `result` is present.
    if (IsNpe(result)) {
      std::string code_text;
      const int code = VendorErrorCode(*result, &code_text);
      spdlog::warn(" CM: GetServices cmErr({}) Message: {}", code_text, "NPE");
      return {code, std::nullopt, std::nullopt};
    }
    return {200, std::move(reply), std::nullopt};
  }
  if (r.status == 500) {
    spdlog::warn(" CM: GetServices http({}) Message: {}", r.status, r.body);
    return {500, std::nullopt, r.body};
  }
  return {r.status, std::nullopt, std::nullopt};
}

int CmClient::FetchServicesForPostalCode(const std::string& postalcode) {
  // The old reply is dropped first, so after any failure ChannelImageDef finds nothing instead of
  // a stale lineup.
  DisposeServices();
  const auto [status, id] = GetServiceCode(postalcode);
  if (status != 200) return status;
  // A postal code without a service leaves nothing to ask for.
  if (!id) return kVendorNoService;
  ServicesReply services = GetServices(*id);
  if (services.status != 200) return services.status;
  std::lock_guard lock(mu_);
  services_result_ = std::move(services.reply);
  return 200;
}

// Walks ServiceDetailsResult, then ChannelLineup, then Channels, and stops at the first entry
// whose Channel string equals `channel` exactly. It returns a copy of that entry's first image,
// made under the lock, so the copy stays valid after DisposeServices.
std::optional<Json> CmClient::ChannelImageDef(const std::string& channel) const {
  std::lock_guard lock(mu_);
  if (!services_result_) {
    spdlog::warn(" CM: CMGetChannelImageDef() Could not get CM Image");
    return std::nullopt;
  }
  const Json* details = Member(*services_result_, "ServiceDetailsResult");
  const Json* lineup = details ? Member(*details, "ChannelLineup") : nullptr;
  const Json* channels = lineup ? Member(*lineup, "Channels") : nullptr;
  if (!channels || !channels->is_array()) return std::nullopt;
  for (const Json& ch : *channels) {
    const Json* number = Member(ch, "Channel");
    if (!number || !number->is_string() || number->get<std::string>() != channel) continue;
    const Json* images = Member(ch, "ChannelImages");
    if (!images || !images->is_array() || images->empty()) return std::nullopt;
    return (*images)[0];
  }
  return std::nullopt;
}

void CmClient::DisposeServices() {
  std::lock_guard lock(mu_);
  services_result_.reset();
}

}  // namespace clients
