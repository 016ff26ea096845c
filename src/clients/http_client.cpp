/*
 * Implements the HttpClient declared in the header on top of libcurl. Each Send call builds its
 * own easy handle inside its own multi handle, sets the options, and drives the transfer with a
 * poll loop. That loop enforces the read limit itself, as silence since the last activity. The
 * curl callbacks share one Transfer record with that loop: they collect the body and headers,
 * enforce the size cap and stamp each activity. The outcome is then sorted into HttpError. The
 * file also has the URL helpers: percent-encoding, query building, and the path and log forms of a
 * URL.
 */
#include "clients/http_client.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/util.hpp"

namespace clients {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Header lines arrive with their CR LF attached. Both ends drop spaces and tabs, and only the end
// also drops CR and LF, so " text/html\r\n" becomes "text/html".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Names compare case-insensitively, so a caller's "content-type" counts as a Content-Type header.
bool HasField(const HttpFields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return base::EqualsNoCase(f.first, name); });
}

// curl_global_init must run before any other curl call and is not thread-safe; call_once runs it
// just once even when clients are built on several threads. It is never paired with
// curl_global_cleanup.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback is never sent through a proxy; the user's own exclusions still count.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// Everything the callbacks of one transfer share with the loop that drives it.
struct Transfer {
  // cap is copied from max_body_bytes. too_large records that OnBody, not curl, ended the
  // transfer, which is how Classify tells the two apart.
  std::size_t cap = 0;
  std::string body;
  HttpFields headers;
  bool too_large = false;
  // Set by OnConnected. Until then the loop in Send does not count silence, which leaves the
  // connect phase to curl's connect timeout.
  bool connected = false;
  curl_off_t uploaded = 0;
  // Moved by every body chunk, header line, connection event and change in upload progress; the
  // loop in Send measures silence from it.
  SteadyClock::time_point last_activity = SteadyClock::now();
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = SteadyClock::now();
  // The check comes before appending, so the body never exceeds cap. With cap 64 and 60 bytes
  // kept, a 10-byte chunk is refused whole. Returning fewer bytes than offered is what makes curl
  // abort.
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = SteadyClock::now();
  std::string_view line(data, len);
  // Each status line starts a new header block, so clearing here keeps only the final reply's
  // headers, matching the body curl delivers. The blank line that ends a block has no colon and is
  // skipped.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new reply (after 100 Continue or a redirect)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                            std::string(Trim(line.substr(colon + 1))));
  }
  // curl treats any return other than len as an error and aborts the transfer.
  return len;
}

// curl runs this once the connection is made, just before the request goes out, so the
// read-silence timer starts only from here.
int OnConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Only upload progress counts here; received bytes already touch last_activity in OnBody and
  // OnHeader. A non-zero return would abort the transfer.
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->last_activity = SteadyClock::now();
  }
  return 0;
}

// These deleters let unique_ptr release the handles and the header list on every return path of
// Send.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpError Classify(CURLcode rc, bool too_large) {
  switch (rc) {
    case CURLE_OK:
      return HttpError::kNone;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::kConnect;
    // MAXFILESIZE raises this when the server announces a size over the cap before sending the
    // body.
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::kTooLarge;
    // A write error counts as kTooLarge only when OnBody set the flag; any other write error stays
    // kOther.
    case CURLE_WRITE_ERROR:
      return too_large ? HttpError::kTooLarge : HttpError::kOther;
    default:
      return HttpError::kOther;
  }
}

}  // namespace

// Works byte by byte on unsigned char, since isalnum on a negative char is undefined. So "a b"
// gives "a%20b", and UTF-8 "é" gives "%C3%A9".
void AppendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A linear search that returns the first match, so later headers with the same name are never
// seen.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::EqualsNoCase(n, name)) return v;
  return {};
}

HttpClient::HttpClient(HttpOptions options) : options_(options) {
  InitCurlOnce();
}

std::string HttpClient::UrlWithParams(std::string_view url, const HttpFields& params) {
  std::string out(url);
  if (params.empty()) return out;
  char sep = url.find('?') == std::string_view::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    out += sep;
    AppendPercentEncoded(out, name);
    out += '=';
    AppendPercentEncoded(out, value);
    sep = '&';
  }
  return out;
}

HttpResponse HttpClient::Send(const HttpRequestSpec& request) const {
  HttpResponse out;
  const std::string url = UrlWithParams(request.url, request.params);

  // A fresh easy handle and multi handle per call means no connection, cookie or DNS cache carries
  // over between requests.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    out.error = HttpError::kOther;
    out.error_text = "curl could not be initialised";
    return out;
  }
  CURL* h = easy.get();
  Transfer t;
  t.cap = options_.max_body_bytes;
  // curl writes its failure text here. It stays empty on success and is reused below for the
  // read-timeout and multi-error texts.
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = NoProxyList();

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL stops curl from using signals for DNS timeouts; this is required when several threads
  // use curl.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, after redirects too (set below), so a URL with any other
  // scheme ends as kOther.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // curl treats 0 as "use the default", so the value is clamped to at least 1 ms.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, options_.connect_timeout.count())));
  // With ACCEPT_ENCODING curl decodes the body before OnBody sees it, so the cap applies to
  // decoded bytes. MAXFILESIZE only stops replies whose announced size is already too large.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const std::string& method = request.method;
  // POST, PUT and DELETE count as sending a body even without one, so they go out with
  // Content-Length: 0. A body given with GET or HEAD is never sent.
  const bool sends_body =
      request.body.has_value() || method == "POST" || method == "PUT" || method == "DELETE";
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST only replaces the method word; CURLOPT_POST below still supplies the body for
    // PUT, DELETE and other methods.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body && method != "GET" && method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    // curl_slist_append returns null on failure and leaves the list unchanged, so a failed append
    // drops only that one line.
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value
    // ("Name:" would remove it instead).
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Expect:" removes the Expect: 100-continue header curl adds for larger bodies, so the body
  // goes out without waiting for the server's go-ahead.
  add("Expect:");
  // curl would otherwise declare a body as a form; a body without a given type goes without one.
  if (sends_body && !HasField(request.headers, "Content-Type")) add("Content-Type:");
  // The list must stay alive until the transfer ends; header_list frees it when Send returns.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_multi_add_handle(multi.get(), h);
  bool read_timed_out = false;
  CURLMcode mc = CURLM_OK;
  // Driving the transfer here lets Send end it after read_timeout of silence once connected. The
  // loop ends when curl reports nothing running, a multi call fails, or the silence limit is hit.
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK || running == 0) break;
    const auto now = SteadyClock::now();
    auto wait = std::chrono::milliseconds(100);
    if (t.connected) {
      const auto silent = now - t.last_activity;
      if (silent >= options_.read_timeout) {
        read_timed_out = true;
        break;
      }
      // The wait is at most 100 ms and never runs past the silence deadline. With read_timeout
      // 90000 ms and 89950 ms already silent, poll waits 50 ms, and the next pass finds the limit
      // reached.
      wait = std::min(wait,
                      std::chrono::ceil<std::chrono::milliseconds>(options_.read_timeout - silent));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0,
                         static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
    if (mc != CURLM_OK) break;
  }

  CURLcode rc = CURLE_OK;
  if (read_timed_out) {
    rc = CURLE_OPERATION_TIMEDOUT;
    std::snprintf(errbuf, sizeof(errbuf), "no data for %lld ms",
                  static_cast<long long>(options_.read_timeout.count()));
  } else if (mc != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
    std::snprintf(errbuf, sizeof(errbuf), "%s", curl_multi_strerror(mc));
  } else {
    int left = 0;
    // If no DONE message for this handle turns up, the result stays CURLE_FAILED_INIT and is
    // classified as kOther.
    rc = CURLE_FAILED_INIT;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }
  // The easy handle leaves the multi handle here, before the unique_ptrs clean up multi and then
  // easy at return.
  curl_multi_remove_handle(multi.get(), h);

  out.error = Classify(rc, t.too_large);
  // Any HTTP status, 404 or 500 included, counts as a reply; the error codes are only for
  // transport failures.
  if (out.error == HttpError::kNone) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    out.headers = std::move(t.headers);
    out.body = std::move(t.body);
    return out;
  }
  out.error_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // The size message replaces curl's text. The log shows the URL through UrlForLog, so a key in
  // the query is not written.
  if (out.error == HttpError::kTooLarge) {
    out.error_text = "reply body larger than " + std::to_string(options_.max_body_bytes) + " bytes";
    spdlog::warn("HTTP: reply from {} passed {} bytes; abandoned", UrlForLog(url),
                 options_.max_body_bytes);
  }
  return out;
}

HttpResponse HttpClient::Get(std::string url, HttpFields params, HttpFields headers) const {
  return Send({"GET", std::move(url), std::move(params), std::move(headers), std::nullopt});
}

HttpResponse HttpClient::Head(std::string url, HttpFields params, HttpFields headers) const {
  return Send({"HEAD", std::move(url), std::move(params), std::move(headers), std::nullopt});
}

HttpResponse HttpClient::Delete(std::string url, HttpFields headers) const {
  return Send({"DELETE", std::move(url), {}, std::move(headers), std::nullopt});
}

HttpResponse HttpClient::Put(std::string url, std::optional<std::string> body,
                             HttpFields headers) const {
  return Send({"PUT", std::move(url), {}, std::move(headers), std::move(body)});
}

HttpResponse HttpClient::Post(std::string url, std::string body, HttpFields headers) const {
  return Send({"POST", std::move(url), {}, std::move(headers), std::move(body)});
}

HttpResponse HttpClient::PostJson(std::string url, const nlohmann::ordered_json& body,
                                  HttpFields headers) const {
  // Content-Type is added only when absent in every case spelling, so a caller's own type wins.
  if (!HasField(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
  return Post(std::move(url),
              body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
              std::move(headers));
}

namespace {
// Splits "scheme://user@host:port/path?query#frag" around the authority.
struct UrlParts {
  std::string_view scheme_sep;  // "scheme://" or empty
  std::string_view host;        // authority without user information
  std::string_view rest;        // path, query and fragment
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    p.rest = url;
    return p;
  }
  p.scheme_sep = url.substr(0, sep + 3);
  std::string_view after = url.substr(sep + 3);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  // rfind takes the last "@", so a password that contains "@" is still removed along with the rest
  // of the user information.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  p.host = authority;
  p.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return p;
}
}  // namespace

std::string UrlPath(std::string_view url) {
  std::string_view rest = SplitUrl(url).rest;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::string UrlForLog(std::string_view url) {
  const UrlParts p = SplitUrl(url);
  std::string out(p.scheme_sep);
  out += p.host;
  std::string_view rest = p.rest;
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

}  // namespace clients
