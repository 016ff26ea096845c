// The program's serve loop with its real Builder, asked to restart the web
// server while recorders are being answered.
#include "app/serve_loop.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.hpp"
#include "support/log_capture.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ServeLoopThreaded, RestartWhileRecordersAreServedThenServesAgain) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "single-threaded");
    testsupport::LogCapture log;
    testsupport::TempDir dir;
    app::Context ctx(dir.path() / "tovo.json");
    ctx.settings.LoadOrCreate();
    ctx.settings.Set("ThreadedHTTP", threaded);
    ctx.settings.Set("TovoDoesDNS", false);
    ctx.settings.Set("CheckVersion", false);
    ctx.args.noload = true;
    ctx.server_ip = "127.0.0.1";
    ctx.port = testsupport::FreeTcpPort();
    ctx.StartServices();

    std::atomic<bool> served{false};
    std::thread loop([&] { served = app::ServeUntilStopped(ctx, std::nullopt); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ctx.web.IsBound(); }));

    // Three recorders asking back to back; between two servers the port is
    // briefly closed, which a recorder sees as a refused connection.
    std::atomic<bool> stop_recorders{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> recorders;
    for (int i = 0; i < 3; ++i) {
      recorders.emplace_back([&] {
        while (!stop_recorders) {
          // Any answer counts (this one is a 400: no dates asked for).
          if (testsupport::StatusOf(testsupport::HttpGet(ctx.port, "/linearschedule?x=1")) != 0) {
            ++answered;
          }
        }
      });
    }
    for (int restart = 1; restart <= 3; ++restart) {
      const int before = answered;
      ASSERT_TRUE(testsupport::WaitUntil([&] { return answered > before + 5; }));
      orchestration::BuildCommand cmd;
      cmd.command = orchestration::kWebServerCommand;
      ctx.builder().Queue().Put(std::move(cmd));
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] { return log.CountContaining("MAIN: Restarting WebServer") == size_t(restart); }));
    }
    // One restart asked for is one new server: the program serves on.
    const int before = answered;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return answered > before + 5; }));
    EXPECT_EQ(log.CountContaining("Webserver binding to IP=127.0.0.1"), 4u);
    stop_recorders = true;
    for (auto& r : recorders) r.join();
    EXPECT_FALSE(served.load());  // still serving

    ctx.web.RequestStop();
    loop.join();
    EXPECT_TRUE(served.load());
    ctx.StopServices();
  }
}

}  // namespace
