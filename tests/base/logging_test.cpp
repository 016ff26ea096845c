#include "base/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/util.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("log line number {:03}\n", i);
  return out;
}

std::string Read(const fs::path& p) {
  std::string text;
  base::ReadFile(p, text);
  return text;
}

// The file rotates before a line would bring it to the size limit: ".1" is
// the newest copy, the oldest beyond the count goes; a restart appends to the
// file and counts what it already holds.
TEST(Logging, RotationNamesAndThreshold) {
  const auto previous = spdlog::default_logger();
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "tovolog.txt";
  std::string err;
  // Each line is 20 bytes: four fit under 100.
  ASSERT_TRUE(base::InitFileLogging(file, 20, 100, 2, &err)) << err;
  for (int i = 0; i <= 13; ++i) spdlog::info("log line number {:03}", i);
  EXPECT_EQ(Read(file), Lines(12, 13));
  EXPECT_EQ(Read(dir.path() / "tovolog.txt.1"), Lines(8, 11));
  EXPECT_EQ(Read(dir.path() / "tovolog.txt.2"), Lines(4, 7));
  EXPECT_FALSE(fs::exists(dir.path() / "tovolog.txt.3"));
  // Debug lines are below the level and never written.
  spdlog::debug("not written");

  ASSERT_TRUE(base::InitFileLogging(file, 20, 100, 2, &err)) << err;
  for (int i = 14; i <= 16; ++i) spdlog::info("log line number {:03}", i);
  EXPECT_EQ(Read(file), Lines(16, 16));
  EXPECT_EQ(Read(dir.path() / "tovolog.txt.1"), Lines(12, 15));
  EXPECT_EQ(Read(dir.path() / "tovolog.txt.2"), Lines(8, 11));
  spdlog::set_default_logger(previous);
}

TEST(Logging, RepliesInTheLogHideTokensAndAreCut) {
  struct Case {
    std::string reply;
    std::string shown;
  } cases[] = {
      {R"({"code":0,"token":"abc123"})", R"({"code":0,"token":"********"})"},
      {R"(not json but "token": abc123)", "<reply withheld: it mentions a token>"},
      {"plain words", "plain words"},
      {std::string(5000, 'x'), std::string(4096, 'x') + "... (5000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ReplyForLog(c.reply), c.shown) << c.reply;
}

}  // namespace
