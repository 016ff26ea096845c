#include "orchestration/web_server_control.hpp"

#include <gtest/gtest.h>

namespace {

using orchestration::WebServerControl;

// The serve loop's side, step by step: each bound server counts the stops it
// was sent through its hook.
struct Loop {
  WebServerControl& web;
  std::vector<int> stops;  // per server bound

  bool Pass() {
    if (!web.TakeRestartRequest()) return false;
    stops.push_back(0);
    const size_t index = stops.size() - 1;
    web.SetStopHook([this, index] { ++stops[index]; });
    return true;
  }
  void EndServer() { web.SetStopHook(nullptr); }
};

TEST(WebServerControl, OneRestartRequestStopsOneServer) {
  struct Case {
    const char* name;
    // When the Builder asks: 0 while the first server runs, 1 between two
    // servers, 2 after the loop took the first restart but before the new
    // server's hook is set.
    int when;
    int requests;
    std::vector<int> stops;  // per server, once the loop has no restart left
  } cases[] = {
      {"while serving", 0, 1, {1, 0}},
      {"twice while serving", 0, 2, {1, 0}},
      {"between servers", 1, 1, {1, 0}},
      {"before the new hook", 2, 1, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebServerControl web;
    Loop loop{web, {}};
    web.RequestFirstBind();
    ASSERT_TRUE(loop.Pass());
    if (c.when == 0) {
      for (int i = 0; i < c.requests; ++i) web.RequestRestart();
      loop.EndServer();
    } else if (c.when == 1) {
      web.RequestStop();  // the first server ends for a reason of its own
      loop.EndServer();
      web.RequestRestart();
    } else {
      web.RequestRestart();
      loop.EndServer();
      ASSERT_TRUE(web.TakeRestartRequest());
      web.RequestRestart();
      loop.stops.push_back(0);
      web.SetStopHook([&loop] { ++loop.stops[1]; });
      loop.EndServer();
    }
    while (loop.Pass()) loop.EndServer();
    EXPECT_EQ(loop.stops, c.stops);
    EXPECT_FALSE(web.RestartRequested());
  }
}

TEST(WebServerControl, StopWithoutRestartEndsTheLoop) {
  WebServerControl web;
  web.RequestFirstBind();
  ASSERT_TRUE(web.TakeRestartRequest());
  int stops = 0;
  web.RequestStop();  // before the server's hook is set
  web.SetStopHook([&] { ++stops; });
  EXPECT_EQ(stops, 1);
  web.SetStopHook(nullptr);
  EXPECT_FALSE(web.TakeRestartRequest());
}

}  // namespace
