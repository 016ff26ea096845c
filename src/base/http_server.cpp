/*
 * Provides a small HTTP/1.0 server on Boost.Asio and Beast. An acceptor on one io_context hands
 * each connection to a Session, which reads one request under size and time limits and gives it to
 * the handler through a SocketReply. The Session then closes the connection. SocketReply builds
 * the status line and headers in memory and sends them with the first body bytes, writing to the
 * raw socket with sendmsg or sendfile. In threaded mode each request runs on a detached thread
 * that owns its socket and counts itself in Shared, so Close can wait for it. Serve runs the loop
 * until SIGINT, SIGTERM or a posted stop.
 */
#include "base/http_server.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/util.hpp"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Text for the error page's explanation line; codes not listed give an empty explanation.
std::string_view Explanation(int code) {
  switch (code) {
    case 400:
      return "Bad request syntax or unsupported method";
    case 404:
      return "Nothing matches the given URI";
    case 413:
      return "Entity is too large";
    case 501:
      return "Server does not support this operation";
    case 503:
      return "The server cannot process the request due to a high load";
    default:
      return "";
  }
}

// How long a send may wait for the client to take more.
constexpr int kSendTimeoutMs = 30000;

// After a send found the socket full: waits until it takes more. False (with
// `error`) when the client took nothing for kSendTimeoutMs or the wait failed.
bool WaitForRoom(int fd, std::string* error) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    // An EINTR retries with a fresh full timeout, so the wait can exceed kSendTimeoutMs.
    const int r = ::poll(&p, 1, kSendTimeoutMs);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (error) *error = r == 0 ? "timed out" : std::strerror(errno);
    return false;
  }
}

// Writes raw bytes to a socket, `head` then `body` in one go where the
// socket takes them.
bool SendAll(int fd, std::string_view head, std::string_view body, std::string* error) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2];
    int count = 0;
    // Only non-empty pieces become iovecs, so there are at most two.
    for (const std::string_view piece : {head, body}) {
      if (piece.empty()) continue;
      parts[count].iov_base = const_cast<char*>(piece.data());
      parts[count].iov_len = piece.size();
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      size_t sent = static_cast<size_t>(n);
      // The bytes sent are taken from head first. With a 100-byte head and a 1000-byte body, 150
      // sent empties head and drops 50 bytes from body.
      const size_t from_head = std::min(sent, head.size());
      head.remove_prefix(from_head);
      body.remove_prefix(sent - from_head);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking socket that is full reports EAGAIN. The loop waits for room and then resends
    // what is left.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitForRoom(fd, error)) continue;
      return false;
    }
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// State that request threads share with the server; kept alive by them.
struct Shared {
  // Copied in by Bind. mu, cv and in_flight count threaded requests that are still running, so
  // Close can wait for them.
  HttpServerOptions options;
  RequestHandler handler;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
};

// Holds the head in head_ until the first Write, or until Flush when there is no body. After any
// failed send, failed_ makes every later write fail at once.
class SocketReply final : public HttpReply {
 public:
  SocketReply(int fd, const Shared& shared, const HttpRequest& req)
      : fd_(fd), shared_(shared), req_(req) {}

  void SendResponse(int code, std::string_view reason) override {
    started_ = true;
    if (reason.empty()) reason = ReasonPhrase(code);
    if (shared_.options.log_requests && shared_.options.log_requests()) {
      spdlog::info("{} - - \"{}\" {} -", req_.client_ip, req_.request_line, code);
    }
    // The status line always says HTTP/1.0, whatever version the request used.
    head_ += fmt::format("HTTP/1.0 {} {}\r\n", code, reason);
    head_ += fmt::format("Server: {}\r\n", shared_.options.server_name);
    head_ += fmt::format("Date: {}\r\n", HttpDateOf(std::time(nullptr)));
  }

  void SendHeader(std::string_view name, std::string_view value) override {
    head_.append(name).append(": ").append(value).append("\r\n");
  }

  // The close flag adds Connection: Close to this head only, then resets.
  void EndHeaders() override {
    if (close_flag_) {
      SendHeader("Connection", "Close");
      close_flag_ = false;
    }
    head_ += "\r\n";
    // The head goes out with the first bytes of the body (one segment for a
    // small answer), or by Flush when there is no body.
  }

  bool Write(std::string_view bytes, std::string* error) override {
    if (failed_) {
      if (error) *error = "connection lost";
      return false;
    }
    // SendAll sends the held head and `bytes` together, so a Write of empty bytes sends just the
    // head.
    if (!SendAll(fd_, head_, bytes, error)) {
      failed_ = true;
      return false;
    }
    head_.clear();
    return true;
  }

  bool WriteFile(const ReadOnlyFile& file, std::string* error) override {
    // A first Write with no bytes sends the held head on its own before the file.
    if (!Write({}, error)) return false;  // the head first
    // The kernel copies the file to the socket; a file system that cannot
    // takes the plain way from where it stopped.
    off_t offset = 0;
    const auto size = static_cast<off_t>(file.size());
    while (offset < size) {
      // sendfile advances `offset` itself, so each pass asks only for the rest of the file.
      const ssize_t n = ::sendfile(fd_, file.fd(), &offset, static_cast<size_t>(size - offset));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitForRoom(fd_, error)) continue;
        failed_ = true;
        return false;
      }
      // The fallback is taken only while nothing has been sent, so the base class can start from
      // the file's beginning without repeating bytes.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && offset == 0) {
        return HttpReply::WriteFile(file, error);
      }
      // A return of 0 before `size` means the file shrank after its size was taken.
      if (error) *error = n == 0 ? "the file is shorter than it was" : std::strerror(errno);
      failed_ = true;
      return false;
    }
    return true;
  }

  // Sends what is still held back (the head of an answer without a body).
  void Flush() {
    if (!head_.empty() && !failed_ && !SendAll(fd_, head_, {}, nullptr)) failed_ = true;
    head_.clear();
  }

  void SendError(int code, std::string_view message) override {
    if (shared_.options.log_requests && shared_.options.log_requests()) {
      spdlog::info("{} - - code {}, message {}", req_.client_ip, code, message);
    }
    if (message.empty()) message = ReasonPhrase(code);
    SendResponse(code, message);
    SendHeader("Connection", "close");
    std::string body;
    // Codes below 200, 204 and 304 carry no body. Every other code gets an HTML page with its
    // length, and the message is HTML-escaped.
    if (code >= 200 && code != 204 && code != 304) {
      body = fmt::format(
          "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
          "        <title>Error response</title>\n    </head>\n    <body>\n"
          "        <h1>Error response</h1>\n        <p>Error code: {}</p>\n"
          "        <p>Message: {}.</p>\n"
          "        <p>Error code explanation: {} - {}.</p>\n    </body>\n</html>\n",
          code, HtmlEscape(message), code, Explanation(code));
      SendHeader("Content-Type", "text/html;charset=utf-8");
      SendHeader("Content-Length", std::to_string(body.size()));
    }
    EndHeaders();
    // A HEAD request gets the headers only.
    if (req_.method != "HEAD" && !body.empty()) Write(body, nullptr);
  }

  void SetCloseFlag() override { close_flag_ = true; }
  bool Started() const override { return started_; }

 private:
  int fd_;
  // Both references are held, not copied, so the Shared and the request must outlive the reply.
  // Each caller keeps them alive for the reply's whole life.
  const Shared& shared_;
  const HttpRequest& req_;
  std::string head_;
  bool close_flag_ = false;
  bool started_ = false;
  bool failed_ = false;
};

namespace {

// Copies a parsed request into the handlers' form.
void FillRequest(http::request<http::string_body>& msg, HttpRequest& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // The split is at the first '?', so /a?b?c gives path /a and query b?c.
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  // Beast keeps the version as a number, and 11 prints as HTTP/1.1.
  req.request_line = fmt::format("{} {} HTTP/{}.{}", req.method, req.target, msg.version() / 10,
                                 msg.version() % 10);
  for (const auto& field : msg) {
    // Headers keep their order of arrival, and repeated names stay as separate entries.
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The body is moved out of the parser, so this is done once per parse.
  req.body = std::move(msg.body());
}

constexpr size_t kHeaderLimit = 64 * 1024;

// Reads one request; then answers it on this thread or on a thread of its own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared, std::function<void()> after)
      : stream_(std::move(socket)), shared_(std::move(shared)), after_(std::move(after)) {}

  // The read must finish within read_timeout. The captured shared_from_this keeps the Session
  // alive until OnRead, so a Session must live in a shared_ptr.
  void Start() {
    parser_.emplace();
    parser_->body_limit(shared_->options.body_limit);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(shared_->options.read_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    // Cancels the read deadline so the time the handler takes is not limited.
    stream_.expires_never();
    HttpRequest req;
    beast::error_code ep_ec;
    // A peer that already left gives no endpoint, and client_ip then stays empty.
    const auto ep = stream_.socket().remote_endpoint(ep_ec);
    if (!ep_ec) {
      req.client_ip = ep.address().to_string();
      req.client_port = ep.port();
    }
    if (ec) {
      // Bodies over body_limit get a 413 from the server itself, without the handler.
      if (ec == http::error::body_limit) {
        req.method = "POST";
        Answer(std::move(req), 413, "Request Entity Too Large");
      } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                 ec == asio::error::connection_reset || ec == asio::error::eof ||
                 ec == http::error::partial_message || ec == asio::error::operation_aborted) {
        Shutdown();
      } else {
        Answer(std::move(req), 400, "Bad request syntax");
      }
      return;
    }
    FillRequest(parser_->get(), req);
    Handle(std::move(req));
  }

  // An answer the server gives by itself, without the handler.
  void Answer(HttpRequest req, int code, std::string_view message) {
    SocketReply reply(stream_.socket().native_handle(), *shared_, req);
    reply.SendError(code, message);
    reply.Flush();
    Shutdown();
  }

  void Handle(HttpRequest req) {
    // Single-threaded, the handler runs on the event loop, holding up every other connection until
    // it returns. after_ then runs the poll hook.
    if (!shared_->options.threaded) {
      AnswerOnSocket(stream_.socket().native_handle(), *shared_, req);
      Shutdown();
      if (after_) after_();
      return;
    }
    // The request's thread takes the bare socket and the shared state only:
    // the session, its stream and timer belong to the server's event loop,
    // which may be gone (a restart, a shutdown) before a long request ends.
    beast::error_code ec;
    // Releasing the socket takes the fd out of Asio's hands, so the thread alone closes it.
    const int fd = stream_.release_socket().release(ec);
    if (ec) return;
    {
      std::lock_guard lock(shared_->mu);
      // Counted before the thread starts, so a Close that comes later waits for it.
      ++shared_->in_flight;
    }
    std::thread([shared = shared_, fd, req = std::move(req)] {
      AnswerOnSocket(fd, *shared, req);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      {
        std::lock_guard lock(shared->mu);
        --shared->in_flight;
      }
      // Wakes a Close that is waiting for in_flight to reach 0.
      shared->cv.notify_all();
    }).detach();
  }

  // Runs the handler for `req` and sends what it left unsent.
  static void AnswerOnSocket(int fd, const Shared& shared, const HttpRequest& req) {
    SocketReply reply(fd, shared, req);
    // An exception is logged, and whatever head is still held goes out in the Flush below. If
    // nothing was started, the client gets no bytes and only sees the close.
    try {
      shared.handler(req, reply);
    } catch (const std::exception& e) {
      spdlog::warn("MAIN: Exception while handling {} from {}: {}", req.request_line,
                   req.ClientText(), e.what());
    } catch (...) {
      spdlog::warn("MAIN: Unknown exception while handling {} from {}", req.request_line,
                   req.ClientText());
    }
    reply.Flush();
  }

  void Shutdown() {
    beast::error_code ec;
    // Shutdown and close errors are ignored, as the peer may already be gone.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Shared> shared_;
  std::function<void()> after_;
};

}  // namespace

struct HttpServer::Impl {
  // The hint of 1 matches Serve, which runs the context on the calling thread alone.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc};
  asio::steady_timer poll_timer{ioc};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  StopReason reason = StopReason::kStopRequest;
  uint16_t port = 0;

  // Accepts one connection and then arms the next accept. operation_aborted, from a closed
  // acceptor, ends the chain; any other error skips that connection only.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        std::function<void()> after;
        if (!shared->options.threaded) after = [this] { Poll(); };
        std::make_shared<Session>(std::move(socket), shared, std::move(after))->Start();
      }
      Accept();
    });
  }

  void Poll() {
    // A hook that throws is logged and the loop goes on.
    if (shared->options.threaded || !shared->options.poll_hook) return;
    try {
      shared->options.poll_hook();
    } catch (const std::exception& e) {
      spdlog::warn("MAIN: poll hook failed: {}", e.what());
    }
  }

  // Fires every 500 ms until the timer is cancelled after Serve; the cancel error then ends the
  // chain.
  void ArmPoll() {
    poll_timer.expires_after(std::chrono::milliseconds(500));
    poll_timer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      Poll();
      ArmPoll();
    });
  }
};

// Lets other threads ask for a stop without outliving the server.
struct HttpServer::StopLink {
  // Shared by every copy of StopFunction. Close clears impl under mu, so a stop that comes late
  // does nothing.
  std::mutex mu;
  Impl* impl = nullptr;
};

// Returns 0 with `req` filled, 413 for an oversized body, 400 for bad syntax, and -1 for input
// that is empty or ends mid-request.
int ParseRequestBytes(std::string_view bytes, size_t body_limit, HttpRequest& req) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(kHeaderLimit);
  parser.eager(true);
  beast::error_code ec;
  if (bytes.empty()) return -1;  // the parser takes no end before a first byte
  while (!parser.is_done()) {
    if (bytes.empty()) {
      // Out of bytes with the parser not done: the end is reported to it, which ends a message it
      // can close there and fails on any other.
      parser.put_eof(ec);
      if (ec) return -1;
      break;
    }
    const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) {
      // All the bytes were offered: what is left is an unfinished piece.
      if (used == 0) return -1;
      continue;
    }
    if (ec == http::error::body_limit) return 413;
    if (ec) return 400;
  }
  FillRequest(parser.get(), req);
  return 0;
}

HttpServer::HttpServer()
    : impl_(std::make_unique<Impl>()), stop_link_(std::make_shared<StopLink>()) {
  stop_link_->impl = impl_.get();
}

HttpServer::~HttpServer() {
  Close();
}

// reuse_address lets a restart bind the port while old connections linger. Port 0 takes a port the
// system picks, which port() then reports. A bad address or a busy port comes back as false with
// the reason in `error`.
bool HttpServer::Bind(const HttpServerOptions& options, RequestHandler handler,
                      std::string* error) {
  impl_->shared->options = options;
  impl_->shared->handler = std::move(handler);
  try {
    const auto addr = asio::ip::make_address(options.address);
    tcp::endpoint ep(addr, options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return false;
  }
  return true;
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

HttpServer::StopReason HttpServer::Serve() {
  auto& im = *impl_;
  // restart lets the same server run again after an earlier stop left the context stopped.
  im.ioc.restart();
  im.reason = StopReason::kStopRequest;
  beast::error_code ec;
  im.signals.add(SIGINT, ec);
  im.signals.add(SIGTERM, ec);
  // SIGINT or SIGTERM stops the loop with kInterrupt. Every other stop leaves kStopRequest.
  im.signals.async_wait([&im](beast::error_code e, int) {
    if (e) return;
    im.reason = StopReason::kInterrupt;
    im.ioc.stop();
  });
  im.Accept();
  im.ArmPoll();
  im.ioc.run();
  // The signal handling is dropped after the loop, so later signals no longer reach this server.
  im.signals.cancel(ec);
  im.signals.clear(ec);
  im.poll_timer.cancel();
  return im.reason;
}

void HttpServer::RequestStop() {
  // Posted to the loop, so the stop runs on the serving thread between handlers.
  asio::post(impl_->ioc, [im = impl_.get()] {
    im->reason = StopReason::kStopRequest;
    im->ioc.stop();
  });
}

std::function<void()> HttpServer::StopFunction() {
  // Safe to hold past the server's life: after Close has cleared the link, a call does nothing.
  return [link = stop_link_] {
    std::lock_guard lock(link->mu);
    if (!link->impl) return;
    asio::post(link->impl->ioc, [im = link->impl] {
      im->reason = StopReason::kStopRequest;
      im->ioc.stop();
    });
  };
}

// Cuts the stop link first, then stops accepting. It then waits up to `wait` for threaded requests
// to end and returns after that even if some still run, as those keep Shared alive themselves.
void HttpServer::Close(std::chrono::milliseconds wait) {
  if (!impl_) return;
  {
    std::lock_guard lock(stop_link_->mu);
    stop_link_->impl = nullptr;
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::unique_lock lock(impl_->shared->mu);
  impl_->shared->cv.wait_for(lock, wait, [&] { return impl_->shared->in_flight == 0; });
}

}  // namespace base
