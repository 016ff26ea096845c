// Which folder a static request is served from when the pages and the
// program's own files live apart.
#include <fstream>

#include <gtest/gtest.h>

#include "base/static_files.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(StaticRoot, PagesFirstThenDataFolder) {
  testsupport::TempDir pages, data;
  fs::create_directories(data.path() / "myicons");
  std::ofstream(pages.path() / "index.html") << "page";
  std::ofstream(pages.path() / "both.png") << "packaged";
  std::ofstream(data.path() / "both.png") << "own";
  std::ofstream(data.path() / "myicons" / "3.1.png") << "icon";
  std::ofstream(data.path() / "own.png") << "own";
  std::ofstream(data.path() / "tovo.json") << "{}";

  struct {
    const char* path;
    const fs::path& root;
  } cases[] = {
      {"/", pages.path()},
      {"/index.html", pages.path()},
      {"/both.png", pages.path()},
      {"/missing.png", pages.path()},
      {"/own.png", data.path()},
      {"/myicons/", data.path()},
      {"/myicons/3.1.png", data.path()},
      {"/%6Dyicons/3%2E1.png", data.path()},
      {"/x/../myicons/3.1.png", data.path()},
      {"/../../myicons/3.1.png", data.path()},
      // Found in the data folder; the file server itself refuses settings files.
      {"/tovo.json", data.path()},
  };
  for (const auto& c : cases) {
    base::HttpRequest req;
    req.path = c.path;
    EXPECT_EQ(base::StaticRoot(req, {pages.path(), data.path()}), c.root) << c.path;
  }

  // One folder for both, as when TOVO_DATA_DIR is not set.
  base::HttpRequest req;
  req.path = "/missing.png";
  EXPECT_EQ(base::StaticRoot(req, {data.path(), data.path()}), data.path());
}

}  // namespace
