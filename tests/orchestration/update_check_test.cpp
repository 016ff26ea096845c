// The update check against a local HTTP server standing in for the update site.
#include <gtest/gtest.h>

#include "orchestration/orch_fixtures.hpp"
#include "orchestration/update_check.hpp"
#include "support/fake_http_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using orchtest::LogCapture;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

// The running version string. The cases below show that only a site version above 1.40 produces a
// banner.
const std::string kRunning = "V1.40 2024-Jan-14";

orchestration::UpdateChecker Checker(const std::string& site) {
  return orchestration::UpdateChecker(site, 1000ms, 300ms);
}

// version is the expected result: a version number, or a negative error code. banner is the
// expected message, with "%s" replaced by the server's URL.
struct SiteCase {
  const char* name;
  FakeResponse answer;
  double version;
  const char* banner;  // "" for none; "%s" stands for the site
};

TEST(UpdateCheckThreaded, VersionFileAnswers) {
  // The body is "1." followed by 8u << 20 = 8,388,608 '5' bytes; it must give -3.0, the same
  // result as text that cannot be read as a number.
  FakeResponse huge = FakeResponse::Text(200, "1.");
  huge.extra_bytes = 8u << 20;
  huge.fill = '5';
  // The error codes as these cases use them: -1 for a server that stays silent, -2 for a closed
  // connection, -3 for a body that is not a usable number, and -4 for any status other than 200,
  // even when the body holds a number.
  const SiteCase cases[] = {
      {"same", FakeResponse::Text(200, "1.40"), 1.40, ""},
      {"newer", FakeResponse::Text(200, "1.41\n"), 1.41,
       "There is a new version(1.41) of Tovo at %s"},
      {"blanks", FakeResponse::Text(200, "  2 \r\n"), 2.0,
       "There is a new version(2.0) of Tovo at %s"},
      {"older", FakeResponse::Text(200, "1.3"), 1.3, ""},
      {"text", FakeResponse::Text(200, "<html>moved</html>"), -3.0,
       "Tovo Version check error Version(-3.0)"},
      {"empty", FakeResponse::Text(200, ""), -3.0, "Tovo Version check error Version(-3.0)"},
      {"nan", FakeResponse::Text(200, "nan"), -3.0, "Tovo Version check error Version(-3.0)"},
      {"huge", huge, -3.0, "Tovo Version check error Version(-3.0)"},
      {"missing", FakeResponse::Text(404, "no"), -4.0, "Tovo Version check error Version(-4.0)"},
      {"server error", FakeResponse::Text(500, "1.50"), -4.0,
       "Tovo Version check error Version(-4.0)"},
      {"silent", FakeResponse::Stall(3000ms), -1.0, "Tovo Version check error Version(-1.0)"},
      {"closed", FakeResponse::Close(), -2.0, "Tovo Version check error Version(-2.0)"},
  };
  // Each case gets a new log capture and server, so log lines and routes from one case do not
  // carry into the next.
  for (const auto& c : cases) {
    LogCapture log;
    FakeHttpServer site;
    site.On("GET", orchestration::kVersionPath, c.answer);
    const auto checker = Checker(site.base_url());
    const orchestration::UpdateCheckResult r =
        checker.CheckForUpdate("THRD:BUILDER:", true, kRunning);
    EXPECT_DOUBLE_EQ(r.new_version, c.version) << c.name;
    std::string banner = c.banner;
    if (auto p = banner.find("%s"); p != std::string::npos) banner.replace(p, 2, site.base_url());
    EXPECT_EQ(r.message, banner) << c.name;
    EXPECT_TRUE(log.Has("THRD:BUILDER: Checking for a new version of Tovo...")) << c.name;
    // A non-empty banner must be the last three warnings: a line of 65 stars, "* banner *", and
    // another line of 65 stars.
    if (!banner.empty()) {
      const std::string stars(65, '*');
      const auto w = log.Warnings();
      ASSERT_GE(w.size(), 3u) << c.name;
      EXPECT_EQ(w[w.size() - 3], stars);
      EXPECT_EQ(w[w.size() - 2], "* " + banner + " *");
      EXPECT_EQ(w[w.size() - 1], stars);
    }
    if (c.version == -4.0) {
      EXPECT_TRUE(
          log.Has("UT: Error reading Tovo server version " + std::to_string(c.answer.status)));
    }
  }
}

// With the check switched off, the site gets no request, the result is an empty message with 0.0,
// and nothing is logged.
TEST(UpdateCheckThreaded, CheckSwitchedOffAsksNothing) {
  LogCapture log;
  FakeHttpServer site;
  site.On("GET", orchestration::kVersionPath, FakeResponse::Text(200, "9.99"));
  const orchestration::UpdateCheckResult r =
      Checker(site.base_url()).CheckForUpdate("MAIN:", false, kRunning);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.new_version, 0.0);
  EXPECT_EQ(site.RequestCount(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(UpdateCheckThreaded, NothingListeningAndRedirects) {
  LogCapture log;
  // Nothing listens on this port, so the fetch gives -2.0, and the logged text names the URL
  // followed by ":80 failed".
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  EXPECT_EQ(Checker(dead).FetchLatestVersion(), -2.0);
  EXPECT_TRUE(log.Mentions("Connection to " + dead + orchestration::kVersionPath +
                           ":80 failed.  Exception: "));

  FakeHttpServer site;
  FakeResponse moved = FakeResponse::Text(302, "");
  // The 302's Location header is followed, so the version comes from the second path.
  moved.headers.push_back({"Location", site.base_url() + "/new/version.txt"});
  site.On("GET", orchestration::kVersionPath, moved);
  site.On("GET", "/new/version.txt", FakeResponse::Text(200, "1.45"));
  EXPECT_EQ(Checker(site.base_url()).FetchLatestVersion(), 1.45);
}

TEST(UpdateCheck, NumberTexts) {
  EXPECT_EQ(orchestration::ShortestNumberText(1.41), "1.41");
  EXPECT_EQ(orchestration::ShortestNumberText(-2.0), "-2.0");
  EXPECT_EQ(orchestration::ShortestNumberText(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(orchestration::ShortestNumberText(10.0), "10.0");
}

}  // namespace
