// The real program builds its guide from the fake guide-data service and
// serves it as XMLTV; the XMLTV project's own validator (tv_validate_file
// from Debian's xmltv-util) checks the document against the DTD and its
// conventions.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gzip.hpp"
#include "clients/sd_client.hpp"
#include "support/fake_guide_service.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BodyOf;
using testsupport::StatusOf;

// Fixed install paths; the test fails, rather than skips, when the validator is absent.
constexpr const char* kValidator = "/usr/bin/tv_validate_file";
constexpr const char* kDtd = "/usr/share/xmltv/xmltv.dtd";

// The value of a header in a raw answer, or "".
std::string HeaderOf(const std::string& response, const std::string& name) {
  // Only the part before the first blank line is searched, so text in the body can never match a
  // header.
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  // The leading CRLF anchors the match at the start of a header line and keeps the status line
  // out; the name must match exactly, case included.
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The value starts past the CRLF, the name and ": "; for "Content-Type" found at offset 40 that
  // is 40 + 12 + 4 = 56.
  const size_t from = at + name.size() + 4;
  // On the last header line there is no further CRLF inside head, find returns npos, and substr
  // runs to the end of head.
  return head.substr(from, head.find("\r\n", from) - from);
}

// Runs a command; its output (stdout and stderr) and exit code.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  // 2>&1 folds the command's error output into the same pipe, so validator messages show up in
  // out.
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return {"popen failed", -1};
  char buf[4096];
  // Reads in 4096-byte chunks until fread returns 0 at end of output.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = ::pclose(f);
  // pclose gives a wait status; -1 is returned when the command did not exit normally, the same
  // code used when popen fails.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(XmltvExport, TheBuiltGuideValidatesWithTheXmltvTools) {
  ASSERT_EQ(::access(kValidator, X_OK), 0)
      << kValidator << " is missing: scripts/deps.sh test installs xmltv-util";
  // A fake guide service with 4 channels and 2 days of data, run inside the test process.
  testsupport::FakeGuideOptions o;
  o.channels = 4;
  o.days = 2;
  testsupport::FakeGuideService svc(o);
  testsupport::Program p;
  // sdApiVersion points the program's guide client at the fake service, the password is stored as
  // the hash the client produces, and FirstBuildDelay 1 makes the first build start soon after
  // launch.
  const nlohmann::ordered_json settings = {{"TovoDoesDNS", false},
                                           {"CheckVersion", false},
                                           {"sdApiVersion", svc.base_url()},
                                           {"sdusername", "recorder-fan"},
                                           {"sdsha1pwd", clients::GetSha1Password("secret")},
                                           {"FirstBuildDelay", 1},
                                           // The default icon for every channel.
                                           {"IconType", 3},
                                           {"UseMyIcons", false},
                                           {"MyLineups", svc.MyLineups()}};
  p.WriteSettings(settings.dump(2));
  ASSERT_TRUE(p.Start(testsupport::kProgramArgs)) << p.Output();
  // Polls the output every 50 ms for up to 60 s until the build reports completion or failure; the
  // next assertion tells the two apart.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string out = p.Output();
        return out.find("LS:BLS: Build Complete at") != std::string::npos ||
               out.find("BUILD FAILED") != std::string::npos;
      },
      60s, 50ms));
  ASSERT_NE(p.Output().find("LS:BLS: Build Complete at"), std::string::npos) << p.Output();

  // No Accept-Encoding is sent, so the document comes back uncompressed and its length must match
  // Content-Length.
  const std::string plain = testsupport::HttpGet(p.port(), "/xmltv.xml");
  ASSERT_EQ(StatusOf(plain), 200) << plain.substr(0, 300);
  EXPECT_EQ(HeaderOf(plain, "Content-Type"), "application/xml");
  const std::string doc = BodyOf(plain);
  EXPECT_EQ(HeaderOf(plain, "Content-Length"), std::to_string(doc.size()));

  // With Accept-Encoding gzip the same document comes back compressed, and it must decompress to
  // exactly the plain one.
  const std::string gz = testsupport::RawHttp(
      p.port(), "GET /xmltv.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_EQ(StatusOf(gz), 200);
  EXPECT_EQ(HeaderOf(gz, "Content-Encoding"), "gzip");
  EXPECT_EQ(base::GunzipDecompress(BodyOf(gz)), doc);
  // The .gz address is served as a file with its own content type, and its bytes must equal the
  // gzip-encoded answer above.
  const std::string file = testsupport::HttpGet(p.port(), "/xmltv.xml.gz");
  EXPECT_EQ(HeaderOf(file, "Content-Type"), "application/gzip");
  EXPECT_EQ(BodyOf(file), BodyOf(gz));
  // HEAD reports the same length as GET but sends no body.
  const std::string head = testsupport::HttpGet(p.port(), "/xmltv.xml", "HEAD");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(doc.size()));
  EXPECT_TRUE(BodyOf(head).empty());

  // Every station is a channel, with its icon on this server.
  for (const auto& st : svc.stations()) {
    // Each channel id is "I", the station id, then a fixed suffix.
    EXPECT_NE(doc.find("<channel id=\"I" + st.station_id + ".json.schedulesdirect.org\">"),
              std::string::npos)
        << st.station_id;
  }
  // IconType 3 gives every channel the default icon, addressed on this server by loopback address
  // and port, and the icon itself must be served.
  const std::string icon = "http://127.0.0.1:" + std::to_string(p.port()) + "/veruzozi.png";
  EXPECT_NE(doc.find("<icon src=\"" + icon + "\"/>"), std::string::npos);
  EXPECT_EQ(StatusOf(testsupport::HttpGet(p.port(), "/veruzozi.png")), 200);
  // The programs' extras made it from the build.
  for (const char* part : {"<desc>", "<credits>", "<director>", "<category>", "system=\"xmltv_ns\"",
                           "<previously-shown", "<new/>", "<rating system=\"VCHIP\">"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }

  // The document is written into the program's folder so the validator can read it from a path.
  const auto path = p.dir() / "xmltv.xml";
  std::ofstream(path, std::ios::binary) << doc;
  const auto [out, code] =
      RunCommand(std::string(kValidator) + " --dtd-file " + kDtd + " " + path.string());
  // The validator must exit 0 and print its success line; out carries its complaints otherwise.
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Validated ok."), std::string::npos) << out;
  EXPECT_EQ(p.Stop(SIGINT), 0) << p.Output();
}

}  // namespace
