/*
 * Serves scripted HTTP/1.1 answers on loopback for tests, one request per connection. The
 * constructor binds the acceptor and runs an io_context on its own thread. Listen accepts sockets
 * and spawns a detached Session for each; the session parses the request with Beast, records it,
 * picks an answer through Answer, then writes either the raw bytes or a reply built by Reply and
 * shuts the socket down. Scripts, the fallback handler and the request log are shared between the
 * test thread and the server thread under one mutex, and the destructor calls Stop.
 */
#include "support/fake_http_server.hpp"

#include <zlib.h>

// GCC 12 with sanitizers reports a false "may be used uninitialized" inside
// Beast's parser (boost::optional in content_length).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Compares ASCII case-insensitively, as HTTP header names require, and strings of different
// lengths never match. The cast to unsigned char keeps tolower defined for bytes above 127.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Undoes form-style query encoding: '+' becomes a space, and '%' followed by two hex digits
// becomes that byte, so "x%20y+z" gives "x y z". A '%' without two hex digits after it is kept as
// it is.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits just read; the loop's ++i then moves past the whole sequence.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compresses all of data in one deflate call with Z_FINISH. The output buffer is sized from
// deflateBound plus slack so that one call can finish the stream; any other result throws after
// the stream is released.
std::string Compress(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // total_out is the compressed length, and trimming to it drops the unused slack.
  out.resize(zs.total_out);
  // Runs before the result check, so the zlib state is freed on the throwing path too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Frames data as one chunk: hex length, CRLF, data, CRLF, so 10 bytes give a size line of "a". An
// empty input would produce the "0" line that ends a chunked body, which is why Reply never passes
// one.
std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  std::string out(size);
  out += data;
  out += "\r\n";
  return out;
}

}  // namespace

std::string GzipCompress(std::string_view data) {
  // Window bits 15 plus 16 makes zlib write a gzip header and trailer; the plain 15 below gives a
  // zlib-wrapped stream.
  return Compress(data, 15 + 16);
}
std::string DeflateCompress(std::string_view data) {
  return Compress(data, 15);
}

// ---------------------------------------------------------------------------

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return IEquals(h.first, name); });
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (IEquals(n, name)) return v;
  return {};
}

// Walks the raw query one '&'-separated part at a time and decodes each key before comparing, so
// an encoded key still matches, and the first match wins. For query "a=1&b=x+y", Param("b") gives
// "x y". A key with no '=' gives an empty string.
std::string RecordedRequest::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    const auto eq = part.find('=');
    if (Decode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : Decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

FakeResponse FakeResponse::Json(int status, std::string json) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(json);
  r.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
  return r;
}

FakeResponse FakeResponse::Text(int status, std::string text) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(text);
  r.headers = {{"Content-Type", "text/html"}};
  return r;
}

FakeResponse FakeResponse::Gzip(int status, std::string json) {
  FakeResponse r = Json(status, std::move(json));
  r.encoding = Encoding::kGzip;
  return r;
}

// An ordinary 200 with body {} that waits delay before anything is written.
FakeResponse FakeResponse::Stall(std::chrono::milliseconds delay) {
  FakeResponse r = Json(200, "{}");
  r.delay = delay;
  return r;
}

// Only close_without_reply matters here, because Session shuts the socket before it looks at
// status, body or headers.
FakeResponse FakeResponse::Close() {
  FakeResponse r;
  r.close_without_reply = true;
  return r;
}

// ---------------------------------------------------------------------------

struct FakeHttpServer::Impl {
  // Runs every coroutine of the server, and only the thread started in the constructor calls run.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // The port actually bound, read back after bind, so port 0 reports the one the system chose.
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  // Answer queues keyed by method and path, without the query. The front is served next, and the
  // last element stays and answers every later request.
  std::map<std::pair<std::string, std::string>, std::deque<FakeResponse>> scripts;
  Handler handler;
  std::vector<RecordedRequest> requests;

  // Records the request, then serves the front of its script and pops it unless it is the last
  // one: a script A,B gives A, B, B, and so on. The handler is copied under the lock and called
  // after the lock is released, so a handler can call the server's locking methods without
  // deadlocking on mu.
  FakeResponse Answer(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      const auto it = scripts.find({r.method, r.path});
      // An empty queue, from Script with no answers, falls through to the handler.
      if (it != scripts.end() && !it->second.empty()) {
        FakeResponse a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return a;
      }
      h = handler;
    }
    if (h) return h(r);
    return FakeResponse::Json(404, R"({"code":404,"message":"no such path"})");
  }

  // Suspends only this session; other connections keep being served on the same thread meanwhile.
  asio::awaitable<void> Wait(std::chrono::milliseconds d) {
    asio::steady_timer t(ioc, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Handles exactly one request per connection. Shutting down the sending side at the end,
  // together with the Connection: close header, marks where the reply ends.
  asio::awaitable<void> Session(tcp::socket sock) {
    try {
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // Raises the parser's body limit to 64 MiB (64 << 20 bytes), so large request bodies are
      // read and recorded.
      parser.body_limit(64u << 20);
      co_await http::async_read(sock, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // Splits at the first '?'. With no '?', substr(0, npos) keeps the whole target as the path
      // and query stays empty.
      const auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();

      const FakeResponse a = Answer(rec);
      // The delay comes before all three outcomes below, a bare close included.
      if (a.delay.count() > 0) co_await Wait(a.delay);
      if (a.close_without_reply) {
        boost::system::error_code ec;
        // Closing both directions without writing gives the client an end of stream and no status
        // line. The error code keeps a failed shutdown from throwing.
        sock.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      // Raw bytes bypass Reply, so encoding, extra_bytes and stall_mid_body have no effect on
      // them.
      if (!a.raw.empty()) {
        co_await asio::async_write(sock, asio::buffer(a.raw), asio::use_awaitable);
      } else {
        co_await Reply(sock, a, rec.method == "HEAD");
      }
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception&) {
      // The client went away or sent garbage: nothing to answer.
    }
  }

  // Sends the body in one of three ways: chunked when extra_bytes is set, split around a pause
  // when stall_mid_body is set, or in a single write. extra_bytes is checked first, so it wins
  // over stall_mid_body. Content-Length counts the compressed bytes.
  asio::awaitable<void> Reply(tcp::socket& sock, const FakeResponse& a, bool head) {
    std::string body = a.body;
    const char* coding = nullptr;
    if (a.encoding == FakeResponse::Encoding::kGzip) {
      body = GzipCompress(body);
      coding = "gzip";
    } else if (a.encoding == FakeResponse::Encoding::kDeflate) {
      body = DeflateCompress(body);
      coding = "deflate";
    }
    const bool chunked = a.extra_bytes > 0;
    std::string header = "HTTP/1.1 " + std::to_string(a.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(a.status))) +
                         "\r\n";
    for (const auto& [n, v] : a.headers) header += n + ": " + v + "\r\n";
    if (coding) header += std::string("Content-Encoding: ") + coding + "\r\n";
    if (chunked) {
      header += "Transfer-Encoding: chunked\r\n";
    } else {
      header += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    header += "Connection: close\r\n\r\n";
    // A HEAD reply keeps the length or chunked header of the full reply but sends no body.
    if (head) {
      co_await asio::async_write(sock, asio::buffer(header), asio::use_awaitable);
      co_return;
    }
    if (chunked) {
      co_await asio::async_write(sock, asio::buffer(header), asio::use_awaitable);
      if (!body.empty()) {
        const std::string c = Chunk(body);
        co_await asio::async_write(sock, asio::buffer(c), asio::use_awaitable);
      }
      // One 64 KiB chunk is built once and written again and again, so a run-on reply of any
      // length uses constant memory. For extra_bytes 150000, two full pieces cover 131072 bytes
      // and the remaining 18928 go into the tail chunk before the zero chunk.
      const std::string piece = Chunk(std::string(64 * 1024, a.fill));
      std::uint64_t left = a.extra_bytes;
      while (left >= 64 * 1024) {
        co_await asio::async_write(sock, asio::buffer(piece), asio::use_awaitable);
        left -= 64 * 1024;
      }
      std::string tail = left ? Chunk(std::string(left, a.fill)) : std::string();
      tail += "0\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(tail), asio::use_awaitable);
      co_return;
    }
    if (a.stall_mid_body.count() > 0) {
      // The header and the first half of the body go out together, so the client has the status
      // line before the pause. With an odd length, the second half is one byte longer.
      const std::string first = header + body.substr(0, body.size() / 2);
      co_await asio::async_write(sock, asio::buffer(first), asio::use_awaitable);
      co_await Wait(a.stall_mid_body);
      const std::string rest = body.substr(body.size() / 2);
      co_await asio::async_write(sock, asio::buffer(rest), asio::use_awaitable);
      co_return;
    }
    const std::string all = header + body;
    co_await asio::async_write(sock, asio::buffer(all), asio::use_awaitable);
  }

  // Spawns each session detached, so a slow session never holds up new accepts; the loop ends only
  // when accepting throws.
  asio::awaitable<void> Listen() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc, Session(std::move(sock)), asio::detached);
    }
  }
};

// Binds and listens before returning, so a client may connect as soon as the constructor ends, and
// bind or listen failures throw from here.
FakeHttpServer::FakeHttpServer(int port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  impl_->acceptor.open(ep.protocol());
  // Lets a fixed port be bound again while an earlier socket on it is still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(
      impl_->ioc,
      [impl = impl_.get()]() -> asio::awaitable<void> {
        try {
          co_await impl->Listen();
        } catch (const std::exception&) {
          // The acceptor was closed: the server is stopping.
        }
      },
      asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
}

// Does nothing after the first call, since the thread is then no longer joinable. Stopping the
// io_context abandons open sessions mid-reply, and joining waits for run to return before the
// acceptor is closed.
void FakeHttpServer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

int FakeHttpServer::port() const {
  return impl_->port;
}

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeHttpServer::Script(std::string method, std::string path,
                            std::vector<FakeResponse> answers) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier script for the same method and path rather than appending to it.
  impl_->scripts[{std::move(method), std::move(path)}] =
      std::deque<FakeResponse>(answers.begin(), answers.end());
}

void FakeHttpServer::On(std::string method, std::string path, FakeResponse answer) {
  Script(std::move(method), std::move(path), {std::move(answer)});
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, so a test can read it while sessions keep appending.
  return impl_->requests;
}

std::size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::vector<std::string> FakeHttpServer::RequestLines() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  // The query is left out, so "GET /a?x=1" is listed as "GET /a".
  for (const auto& r : impl_->requests) out.push_back(r.method + " " + r.path);
  return out;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace testsupport
