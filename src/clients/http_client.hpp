// clients: the Schedules Direct client, the vendor guide-server client and
// the HTTP client under both.
//
// A small HTTP/HTTPS client over libcurl, shared by the service clients.
// One call is one request: no cookies, no connection reuse, no redirects
// unless asked for. Replies compressed with gzip or deflate are decoded, and
// the decoded body is capped so that a runaway reply cannot exhaust memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace clients {

// Appends `text` percent-encoded: letters, digits and "-._~" pass unchanged.
void AppendPercentEncoded(std::string& out, std::string_view text);

// Ordered name/value pairs: request headers, response headers, query parameters.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  // Limit for establishing the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{30000};
  // Longest silence allowed once connected: no byte sent or received for this
  // long ends the request as a time-out.
  std::chrono::milliseconds read_timeout{90000};
  // Most decoded body bytes kept; a longer reply is abandoned.
  std::size_t max_body_bytes = 64u << 20;
  // Follow up to 5 redirects (http and https only). Headers of the request,
  // tokens among them, would go to the new location as well, hence off by default.
  bool follow_redirects = false;
};

enum class HttpError {
  kNone,      // a reply arrived (any status)
  kTimeout,   // connecting or waiting for data took longer than the limits
  kConnect,   // no connection: refused, unreachable, name not resolved
  kTooLarge,  // the body grew past max_body_bytes
  kOther,     // anything else (TLS, protocol, bad URL, ...)
};

struct HttpResponse {
  HttpError error = HttpError::kNone;
  std::string error_text;  // why the request failed; empty on a reply
  int status = 0;          // HTTP status when error is kNone
  HttpFields headers;      // reply headers in arrival order (last reply of a redirect chain)
  std::string body;        // decoded body

  bool ok() const { return error == HttpError::kNone; }
  // Value of the first header with this name (case-insensitive); "" if absent.
  std::string Header(std::string_view name) const;
};

struct HttpRequestSpec {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE (or any other token)
  std::string url;
  HttpFields params;   // appended to the URL as an encoded query
  HttpFields headers;  // sent as given; an empty value sends the header empty
  // Request body. POST, PUT and DELETE without one send Content-Length: 0.
  std::optional<std::string> body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  const HttpOptions& options() const { return options_; }

  // Sends one request and waits for the whole reply. Never throws for
  // transport failures: they come back in HttpResponse::error.
  HttpResponse Send(const HttpRequestSpec& request) const;

  HttpResponse Get(std::string url, HttpFields params = {}, HttpFields headers = {}) const;
  HttpResponse Head(std::string url, HttpFields params = {}, HttpFields headers = {}) const;
  HttpResponse Delete(std::string url, HttpFields headers = {}) const;
  HttpResponse Put(std::string url, std::optional<std::string> body = std::nullopt,
                   HttpFields headers = {}) const;
  HttpResponse Post(std::string url, std::string body, HttpFields headers = {}) const;
  // POST of a JSON value as compact text. Without a Content-Type among
  // `headers`, the body is declared as application/json.
  HttpResponse PostJson(std::string url, const nlohmann::ordered_json& body,
                        HttpFields headers = {}) const;

  // `url` with `params` appended as a percent-encoded query ("?" or "&").
  static std::string UrlWithParams(std::string_view url, const HttpFields& params);

 private:
  HttpOptions options_;
};

// The part of a URL a log line may show: scheme, host and path, without the
// query (which may carry keys) or any user information.
std::string UrlForLog(std::string_view url);
// The path of a URL, without scheme, host, query or fragment ("/" when empty).
std::string UrlPath(std::string_view url);

}  // namespace clients
