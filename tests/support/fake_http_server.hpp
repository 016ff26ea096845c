// A small HTTP/1.1 server on 127.0.0.1 for tests: it stands in for the
// services Tovo calls. Each test starts its own on a free port. Answers come
// from scripts (per method and path, consumed in order, the last one
// repeating) or from a handler callback; an answer can be delayed, stall in
// the middle of its body, be compressed, run on for a chosen length, or be
// a bare close. Every request is recorded (method, target, headers, body).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent, query included
  std::string path;                                          // target without its query
  std::string query;                                         // text after "?" (still encoded)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  bool HasHeader(std::string_view name) const;
  // First header of that name (case-insensitive), "" if absent.
  std::string Header(std::string_view name) const;
  // Decoded value of a query parameter, "" if absent.
  std::string Param(std::string_view name) const;
};

struct FakeResponse {
  enum class Encoding { kIdentity, kGzip, kDeflate };

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type and others
  Encoding encoding = Encoding::kIdentity;  // compresses `body`, sets Content-Encoding
  // Wait before anything is sent.
  std::chrono::milliseconds delay{0};
  // Send the header and the first half of the body, then wait this long.
  std::chrono::milliseconds stall_mid_body{0};
  // Close the connection after reading the request, without any reply.
  bool close_without_reply = false;
  // After `body`, send this many more bytes of `fill` (chunked, nothing kept
  // in memory): a reply that runs on.
  std::uint64_t extra_bytes = 0;
  char fill = ' ';
  // When set, sent as it is in place of a generated reply.
  std::string raw;

  static FakeResponse Json(int status, std::string json);
  static FakeResponse Text(int status, std::string text);
  static FakeResponse Gzip(int status, std::string json);
  static FakeResponse Stall(std::chrono::milliseconds delay);
  static FakeResponse Close();
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1: on `port`, or on a port of the system's choice when 0.
  explicit FakeHttpServer(int port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Answers for `method` and `path` (no query): one per request in order;
  // the last keeps answering once the others are used up.
  void Script(std::string method, std::string path, std::vector<FakeResponse> answers);
  void On(std::string method, std::string path, FakeResponse answer);
  // Answers every request no script covers (default: 404 with a JSON body).
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // "METHOD path" of each request, in order.
  std::vector<std::string> RequestLines() const;
  void ClearRequests();

  // Stops serving and closes the port; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compression helpers, also handy for checking what a server sent.
std::string GzipCompress(std::string_view data);
std::string DeflateCompress(std::string_view data);  // zlib stream, as HTTP "deflate"

}  // namespace testsupport
