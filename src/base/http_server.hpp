// The HTTP/1.0 server: single-threaded (one request at a time on the calling
// thread, with a poll hook every 0.5 s) or one thread per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_types.hpp"

namespace base {

using RequestHandler = std::function<void(const HttpRequest&, HttpReply&)>;

struct HttpServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 80;
  bool threaded = false;
  // Single-threaded mode: run after every handled request and every 0.5 s.
  std::function<void()> poll_hook;
  // Log the request line and status of each answer at info level.
  std::function<bool()> log_requests;
  size_t body_limit = 1 << 20;
  std::chrono::milliseconds read_timeout{15000};
  std::string server_name = "Tovo/1.40";
};

// Reads one request from `bytes` with the server's own parser and limits.
// Returns 0 with `req` filled (client address left empty), the status the
// server would answer by itself (400, 413), or -1 when the bytes end before
// the request does.
int ParseRequestBytes(std::string_view bytes, size_t body_limit, HttpRequest& req);

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. False (with `error`) when the address or port cannot be had.
  bool Bind(const HttpServerOptions& options, RequestHandler handler, std::string* error);
  // The port actually bound (useful when binding port 0).
  uint16_t port() const;

  enum class StopReason { kStopRequest, kInterrupt };
  // Serves until RequestStop() or an interrupt signal (SIGINT/SIGTERM).
  StopReason Serve();
  // Thread-safe: makes Serve() return soon.
  void RequestStop();
  // A function that does what RequestStop does, and nothing once the server is closed.
  std::function<void()> StopFunction();
  // Closes the listening socket and waits (up to `wait`) for requests in flight.
  void Close(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

 private:
  struct Impl;
  struct StopLink;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<StopLink> stop_link_;
};

}  // namespace base
