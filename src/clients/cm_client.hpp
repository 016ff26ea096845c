// Client of the recorder vendor's own guide server, used for channel icons:
// the service of a postal code, that service's channel lineup, and the image
// record of one channel from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/vendor.hpp"
#include "clients/http_client.hpp"

namespace clients {

using Json = nlohmann::ordered_json;

// Other names of the vendor's guide server: requests go to ALT2 until the
// host's resolver has told us the guide host's canonical name.
inline constexpr const char* ALT1_CM_EPG_SERVER = base::kVendorGuideHost;
inline constexpr const char* kDefaultServer = base::kVendorGuideCdn;

inline constexpr const char* kServicesPath = "TVlistings/v9/listings/services/postalcode/";
inline constexpr const char* kServiceDetailsPath =
    "TVlistings/v9/listings/servicedetails/serviceid/";

// Pseudo statuses of failed requests.
inline constexpr int kVendorTimeout = 700;
inline constexpr int kVendorFailed = 800;
// A postal code whose reply names no service.
inline constexpr int kVendorNoService = 600;

struct CmConfig {
  // The vendor API key (24 lower-case letters and digits). Sent only as the
  // query parameter "apikey"; never logged.
  std::string api_key;
  // Initial server put into request URLs (host or host:port).
  std::string server = kDefaultServer;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  std::size_t max_reply_bytes = 16u << 20;
};

struct ResolveResult {
  bool ok = false;
  std::string canonical;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;
  std::string error;
};
using Resolver = std::function<ResolveResult(const std::string& host)>;
// The host computer's resolver: canonical name and IPv4 addresses.
ResolveResult SystemResolve(const std::string& host);

struct ServicesReply {
  int status = 0;
  std::optional<Json> reply;        // the parsed reply on success
  std::optional<std::string> text;  // the reply text after a status 500
};

class CmClient {
 public:
  explicit CmClient(CmConfig config = {}, Resolver resolver = SystemResolve);

  void SetApiKey(std::string key);
  // The server host put into request URLs.
  std::string server() const;

  // Resolves the vendor guide host and uses its canonical name from then on.
  std::optional<std::string> InitAltServer();
  // (status, service id)
  std::pair<int, std::optional<std::string>> GetServiceCode(const std::string& postalcode);
  ServicesReply GetServices(const std::string& service_code);
  // Fetches and keeps the lineup of a postal code; 200 when it is kept.
  int FetchServicesForPostalCode(const std::string& postalcode);
  // First image record of a channel ("3.1") in the kept lineup.
  std::optional<Json> ChannelImageDef(const std::string& channel) const;
  // Drops the kept lineup.
  void DisposeServices();

  // The request parts, for tests and logs.
  std::string ServiceCodeUrl(const std::string& postalcode) const;  // "" when it cannot be sent
  HttpFields ServiceCodeParams(const std::string& postalcode) const;
  std::string ServicesUrl(const std::string& service_code) const;
  HttpFields ServicesParams() const;
  static HttpFields Headers();

 private:
  HttpResponse Get(const std::string& url, const HttpFields& params) const;
  std::string BaseUrl(const char* path) const;

  CmConfig config_;
  Resolver resolver_;
  mutable std::mutex mu_;
  std::string cmserver_;
  std::optional<Json> services_result_;
};

}  // namespace clients
