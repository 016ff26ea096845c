#include "base/http_server.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/util.hpp"
#include "support/program.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// A server on a free loopback port.
base::HttpServerOptions Loopback(bool threaded) {
  base::HttpServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = 0;
  opt.threaded = threaded;
  return opt;
}

TEST(HttpServerThreaded, StopFromAnotherThreadAndPollHook) {
  for (bool threaded : {false, true}) {
    base::HttpServer server;
    base::HttpServerOptions opt = Loopback(threaded);
    std::atomic<int> polls{0};
    opt.poll_hook = [&] { ++polls; };
    std::string err;
    ASSERT_TRUE(server.Bind(
        opt,
        [](const base::HttpRequest& req, base::HttpReply& reply) {
          reply.SendResponse(200);
          reply.SendHeader("X-Path", req.path);
          reply.EndHeaders();
        },
        &err))
        << err;
    auto stop = server.StopFunction();
    std::thread client([&] {
      const auto r = testsupport::HttpGet(server.port(), "/a/b?c=d");
      EXPECT_NE(r.find("X-Path: /a/b\r\n"), std::string::npos) << r;
      // The single-threaded server polls after each request and every 0.5 s;
      // the threaded one never.
      testsupport::WaitUntil([&] { return polls.load() >= 2; }, 700ms);
      stop();
    });
    EXPECT_EQ(server.Serve(), base::HttpServer::StopReason::kStopRequest);
    client.join();
    server.Close();
    stop();  // harmless once closed
    // The poll hook runs only in the single-threaded mode.
    if (threaded) {
      EXPECT_EQ(polls, 0);
    } else {
      EXPECT_GE(polls, 2);
    }
  }
}

// A long request (a sign-in, a preview) may still be running when a restart
// or shutdown closes the server and ends its event loop: it must finish on its
// own socket without touching what the server owned.
TEST(HttpServerThreaded, RequestOutlivesTheServer) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<std::string> answer;
  {
    base::HttpServer server;
    const base::HttpServerOptions opt = Loopback(true);
    std::string err;
    ASSERT_TRUE(server.Bind(
        opt,
        [&](const base::HttpRequest&, base::HttpReply& reply) {
          entered.set_value();
          released.wait();
          reply.SendResponse(200);
          reply.SendHeader("Content-Length", "4");
          reply.EndHeaders();
          reply.Write("late", nullptr);
        },
        &err))
        << err;
    const int port = server.port();
    auto stop = server.StopFunction();
    answer = std::async(std::launch::async, [port] { return testsupport::HttpGet(port, "/slow"); });
    std::thread stopper([&] {
      entered.get_future().wait();
      stop();
    });
    server.Serve();
    stopper.join();
    server.Close(std::chrono::milliseconds(50));
  }
  release.set_value();
  const std::string reply = answer.get();
  EXPECT_NE(reply.find("HTTP/1.0 200"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nlate")) << reply;
}

// A file answer (the XMLTV document runs to tens of MB) goes out whole, past
// what the socket takes at once, in both server modes.
TEST(HttpServer, SendsAFileWhole) {
  testsupport::TempDir dir;
  std::string bytes(5 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const int fd = base::AnonymousFile(dir.path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(base::WriteAll(fd, bytes));
  const base::ReadOnlyFile file(fd, bytes.size());
  for (bool threaded : {false, true}) {
    base::HttpServer server;
    const base::HttpServerOptions opt = Loopback(threaded);
    std::string err;
    ASSERT_TRUE(server.Bind(
        opt,
        [&](const base::HttpRequest&, base::HttpReply& reply) {
          reply.SendResponse(200);
          reply.SendHeader("Content-Length", std::to_string(file.size()));
          reply.EndHeaders();
          EXPECT_TRUE(reply.WriteFile(file, &err)) << err;
        },
        &err))
        << err;
    auto stop = server.StopFunction();
    std::string answer;
    std::thread client([&] {
      answer = testsupport::HttpGet(server.port(), "/file");
      stop();
    });
    server.Serve();
    client.join();
    server.Close();
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(answer.compare(body + 4, std::string::npos, bytes) == 0) << threaded;
  }
}

}  // namespace
