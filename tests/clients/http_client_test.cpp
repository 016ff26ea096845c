/*
 * Drives clients::HttpClient against the in-process fake server and checks both sides of each
 * exchange: what reached the server (methods, Content-Length, headers, encoded query parameters,
 * JSON bodies) and what came back (decoded gzip and deflate bodies, error statuses passed through
 * with body and headers, transport failures sorted into HttpError kinds). The server records every
 * request, so each test compares the recorded request with what it meant to send. The last tests
 * cover the body-size cap together with its log line, the query being kept out of that line, and
 * the UrlPath and UrlForLog helpers.
 */
#include "clients/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using clients::HttpClient;
using clients::HttpError;
using clients::HttpOptions;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

namespace {

// Two seconds for connecting and reading keeps a broken case from hanging the run; the failure
// tests shorten the read limit further.
HttpOptions Quick() {
  HttpOptions o;
  o.connect_timeout = 2000ms;
  o.read_timeout = 2000ms;
  return o;
}

}  // namespace

TEST(HttpClient, MethodsBodiesAndContentLength) {
  FakeHttpServer server;
  server.SetHandler(
      [](const testsupport::RecordedRequest&) { return FakeResponse::Json(200, "{}"); });
  const HttpClient client(Quick());
  const std::string url = server.base_url() + "/x";

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // as the server saw it; "-" for no header
  };
  // GET and HEAD send no Content-Length at all, PUT and DELETE without a body send "0", and a body
  // sends its own length.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, "-"},        {"HEAD", std::nullopt, "-"},
      {"POST", std::string("abc"), "3"}, {"PUT", std::nullopt, "0"},
      {"PUT", std::string("{}"), "2"},   {"DELETE", std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    const auto resp = client.Send({c.method, url, {}, {}, c.body});
    // ok() concerns the transfer only; the status is checked separately.
    ASSERT_TRUE(resp.ok()) << c.method << ": " << resp.error_text;
    EXPECT_EQ(resp.status, 200) << c.method;
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.method;
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.body.value_or(""));
    EXPECT_EQ(reqs[0].HasHeader("Content-Length") ? reqs[0].Header("Content-Length") : "-",
              c.content_length)
        << c.method;
    // A body without a declared type goes without one (never as a form).
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type")) << c.method;
    // No Expect header is sent, so the server never has to answer before it receives the body.
    EXPECT_FALSE(reqs[0].HasHeader("Expect")) << c.method;
  }
}

TEST(HttpClient, HeadersAndQueryParameters) {
  FakeHttpServer server;
  server.On("GET", "/q", FakeResponse::Json(200, "{}"));
  const HttpClient client(Quick());
  // The postal code mixes a space, '&', '=', '/' and a non-ASCII letter; it has to reach the
  // server as one parameter and decode back to the same text.
  const auto resp =
      client.Get(server.base_url() + "/q", {{"country", "USA"}, {"postalcode", "A B&C=D/é"}},
                 {{"User-Agent", "Tovo/V1.0"}, {"RouteTo", ""}, {"X-One", "1"}});
  ASSERT_TRUE(resp.ok()) << resp.error_text;
  const auto req = server.Requests().at(0);
  EXPECT_EQ(req.path, "/q");
  EXPECT_EQ(req.Param("country"), "USA");
  EXPECT_EQ(req.Param("postalcode"), "A B&C=D/é");
  EXPECT_EQ(req.Header("User-Agent"), "Tovo/V1.0");
  // A header whose value is empty still goes on the wire, with nothing after the colon.
  ASSERT_TRUE(req.HasHeader("RouteTo")) << "a header with an empty value is still sent";
  EXPECT_EQ(req.Header("RouteTo"), "");
  EXPECT_EQ(req.Header("X-One"), "1");
  // Accept-Encoding is added to every request even though the caller did not ask for it.
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip, deflate");

  // A URL that already has a query gets the parameters after "&".
  EXPECT_EQ(HttpClient::UrlWithParams("http://h/p?a=1", {{"b", "2"}}), "http://h/p?a=1&b=2");
}

TEST(HttpClient, JsonBodyDeclaredUnlessTypeGiven) {
  FakeHttpServer server;
  server.On("POST", "/j", FakeResponse::Json(200, "{}"));
  const HttpClient client(Quick());
  const nlohmann::ordered_json body = {{"b", 1}, {"a", "x"}};
  ASSERT_TRUE(client.PostJson(server.base_url() + "/j", body).ok());
  ASSERT_TRUE(
      client.PostJson(server.base_url() + "/j", body, {{"Content-type", "text/plain"}}).ok());
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The body is compact and keeps the insertion order of ordered_json, "b" before "a".
  EXPECT_EQ(reqs[0].body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // A caller's Content-type replaces the JSON default; the different capitalisation still counts
  // as the same header.
  EXPECT_EQ(reqs[1].Header("Content-Type"), "text/plain");
}

TEST(HttpClient, DecodesCompressedReplies) {
  FakeHttpServer server;
  std::string big = "[";
  // The numbers 0 to 4999 with commas make a body of about 23.9 KB, so each encoding is tested on
  // more than a trivial payload.
  for (int i = 0; i < 5000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]";
  FakeResponse gz = FakeResponse::Gzip(200, big);
  FakeResponse deflate = FakeResponse::Json(200, big);
  deflate.encoding = FakeResponse::Encoding::kDeflate;
  server.On("GET", "/gz", gz);
  server.On("GET", "/deflate", deflate);
  const HttpClient client(Quick());
  for (const char* path : {"/gz", "/deflate"}) {
    const auto resp = client.Get(server.base_url() + path);
    ASSERT_TRUE(resp.ok()) << path << ": " << resp.error_text;
    EXPECT_EQ(resp.body, big) << path;
    // The Content-Encoding header is still reported after the body has been decoded.
    EXPECT_FALSE(resp.Header("Content-Encoding").empty()) << path;
  }
}

TEST(HttpClient, StatusesPassThroughWithBodyAndHeaders) {
  FakeHttpServer server;
  FakeResponse r = FakeResponse::Json(404, R"({"code":2101})");
  r.headers.emplace_back("X-Extra", "yes");
  server.On("GET", "/missing", r);
  const auto resp = HttpClient(Quick()).Get(server.base_url() + "/missing");
  // A 404 is a completed transfer, so ok() holds and the status, body and headers come back
  // unchanged.
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, R"({"code":2101})");
  // Header lookup ignores case: "x-extra" finds the "X-Extra" header the server sent.
  EXPECT_EQ(resp.Header("x-extra"), "yes");
}

TEST(HttpClient, TransportFailuresAreClassified) {
  FakeHttpServer server;
  server.On("GET", "/stall", FakeResponse::Stall(3000ms));
  FakeResponse mid = FakeResponse::Json(200, std::string(2000, ' ') + "{}");
  mid.stall_mid_body = 3000ms;
  server.On("GET", "/mid", mid);
  server.On("GET", "/close", FakeResponse::Close());
  const int dead_port = testsupport::FreeTcpPort();

  HttpOptions o = Quick();
  // With a 200 ms read limit, a stall before the headers and a stall in the middle of the body are
  // both reported as kTimeout.
  o.read_timeout = 200ms;
  const HttpClient client(o);
  struct Case {
    std::string url;
    HttpError error;
  };
  const std::vector<Case> cases = {
      {server.base_url() + "/stall", HttpError::kTimeout},
      {server.base_url() + "/mid", HttpError::kTimeout},
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/", HttpError::kConnect},
      {server.base_url() + "/close", HttpError::kOther},
      {"ftp://127.0.0.1/", HttpError::kOther},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto resp = client.Get(c.url);
    EXPECT_EQ(resp.error, c.error) << c.url << ": " << resp.error_text;
    EXPECT_FALSE(resp.error_text.empty()) << c.url;
    // The read limit ends a stall long before the server would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.url;
  }
}

TEST(HttpClient, RunawayRepliesAreCappedAndLogged) {
  FakeHttpServer server;
  FakeResponse endless = FakeResponse::Json(200, "[");
  // A reply that streams 8 MiB past an opening bracket, far beyond the 1 MiB cap set below.
  endless.extra_bytes = 8u << 20;
  server.On("GET", "/endless", endless);
  // 32 MB of blanks shrink to a few KB: the cap applies to the decoded size.
  server.On("GET", "/bomb", FakeResponse::Gzip(200, "[" + std::string(32u << 20, ' ') + "]"));
  // A plain 2 MiB body: the cap applies to an ordinary reply as well as to a runaway or compressed
  // one.
  server.On("GET", "/declared", FakeResponse::Json(200, std::string(2u << 20, ' ')));

  HttpOptions o = Quick();
  // 1 << 20 is 1048576, the byte count that appears in the expected log line.
  o.max_body_bytes = 1u << 20;
  // The fake server compresses on its one thread; slow under sanitizers.
  o.read_timeout = 30s;
  const HttpClient client(o);
  for (const char* path : {"/endless", "/bomb", "/declared"}) {
    testsupport::LogCapture log;
    // The query carries a marker value; the log line uses the URL without its query, so the marker
    // must not appear.
    const auto resp = client.Get(server.base_url() + path + std::string("?key=secret"));
    EXPECT_EQ(resp.error, HttpError::kTooLarge) << path << ": " << resp.error_text;
    // Whatever was read before giving up stays within the cap.
    EXPECT_LE(resp.body.size(), o.max_body_bytes);
    EXPECT_TRUE(log.Has("HTTP: reply from " + server.base_url() + path +
                        " passed 1048576 bytes; abandoned"))
        << path;
    EXPECT_FALSE(log.Mentions("secret"));
  }
}

TEST(HttpClient, UrlPieces) {
  struct Case {
    std::string url, path, for_log;
  };
  // The log form drops the user and password, the query and the fragment but keeps the port; a URL
  // with no path has the path "/", even when a query follows the host directly.
  const std::vector<Case> cases = {
      {"https://json.example.org/20141201/token", "/20141201/token",
       "https://json.example.org/20141201/token"},
      {"http://u:pw@h:81/a/b?k=v#f", "/a/b", "http://h:81/a/b"},
      {"http://h", "/", "http://h"},
      {"http://h?x=1", "/", "http://h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clients::UrlPath(c.url), c.path) << c.url;
    EXPECT_EQ(clients::UrlForLog(c.url), c.for_log) << c.url;
  }
}
