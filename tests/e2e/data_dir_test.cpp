// The program with its own files in a data folder apart from the program and
// its pages, as the packaged service runs it (TOVO_DATA_DIR).
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/guide_fixture.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BodyOf;
using testsupport::HttpGet;
using testsupport::kProgramArgs;
using testsupport::Program;
using testsupport::StatusOf;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets an environment variable for the programs started while it lives.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(DataDir, OwnFilesInDataFolderPagesFromProgramFolderSavedOnSigterm) {
  Program p;
  testsupport::TempDir data_dir;
  const fs::path& data = data_dir.path();
  testsupport::WriteFixtureSnapshots(data);
  fs::create_directories(data / "myicons");
  std::ofstream(data / "myicons" / "3.1.png") << "own icon";
  std::ofstream(data / "tovo.json")
      << R"({"TovoDoesDNS": false, "CheckVersion": false, "BarkerChan": "27.1"})";
  EnvGuard env("TOVO_DATA_DIR", data.string());
  ASSERT_TRUE(p.Start(kProgramArgs)) << p.Output();

  // Pages from the program folder, the operator's icons from the data folder,
  // never the settings file.
  const auto index = HttpGet(p.port(), "/");
  EXPECT_EQ(StatusOf(index), 200);
  EXPECT_EQ(BodyOf(index), Slurp(p.dir() / "index.html"));
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/veruzozi.png")), 200);
  EXPECT_EQ(BodyOf(HttpGet(p.port(), "/myicons/3.1.png")), "own icon");
  EXPECT_EQ(StatusOf(HttpGet(p.port(), "/myicons/")), 200);
  for (const char* t : {"/tovo.json", "/tovo1.json", "/%74ovo.json", "/missing.png"}) {
    EXPECT_EQ(StatusOf(HttpGet(p.port(), t)), 404) << t;
  }
  // Served from the snapshots in the data folder; the recorder's state is kept.
  EXPECT_EQ(StatusOf(HttpGet(p.port(),
                             "/cmepg/linearschedule/99999?startdate=2020-05-02T12:00:00Z"
                             "&duration=240&inprogress=true")),
            200);

  // A service manager stops the program with SIGTERM: it saves as Ctrl-C does.
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Output();
  const std::string out = p.Output();
  EXPECT_NE(out.find("MAIN: Saving DVR_States..."), std::string::npos) << out;
  const auto saved = nlohmann::json::parse(Slurp(data / "tovo.json"));
  EXPECT_TRUE(saved["DVR_States"].contains("127.0.0.1")) << saved["DVR_States"].dump();
  EXPECT_EQ(saved["Tovo_IP"], "127.0.0.1");
  EXPECT_TRUE(fs::exists(data / "tovo1.json"));

  for (const char* name : {"cmicons", "sdicons"}) EXPECT_TRUE(fs::is_directory(data / name));
  EXPECT_TRUE(fs::exists(data / ("tovolog" + std::to_string(p.port()) + ".txt")));
  // Nothing of the program's own lands beside the program.
  for (const char* name : {"tovo.json", "tovo1.json", "myicons", "cmicons", "sdicons"}) {
    EXPECT_FALSE(fs::exists(p.dir() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(p.dir() / ("tovolog" + std::to_string(p.port()) + ".txt")));
}

}  // namespace
