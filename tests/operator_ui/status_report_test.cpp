// The status document: key order, layout, the recorder entries and the
// recorder filter by age.
#include <gtest/gtest.h>

#include "guide/dvr_state.hpp"
#include "operator_ui/status_report.hpp"

namespace {

using namespace std::chrono;
using operator_ui::Json;
using operator_ui::StatusReportParts;

// Every field is filled except dvrs and services, which keep their defaults.
StatusReportParts Parts() {
  StatusReportParts p;
  p.generated = "Sun 01-14 15:30:45(EST)";
  p.dns = Json{{"_Status", "Disabled"}, {"LastReq", "Never."}, {"LastErr", "None."}};
  p.build = Json{{"BuilderAlive", true}, {"NextBuild", "Not Scheduled."}};
  p.start_time = "Sun 01-14 15:00:00(EST)";
  p.up_time = "0:30:45";
  p.version = "V1.40 2024-Jan-14";
  p.directory = "/opt/tovo";
  p.web_server = "Not Started.";
  return p;
}

// Keys keep their insertion order, not sorted order: "_Status" comes before "LastReq". Nesting is
// indented by two spaces, the leading spaces in "  Up-Time" and "  Version" are kept, and with no
// recorders the separator string is followed by an empty Services object.
TEST(StatusReport, LayoutAndOrderWithoutRecorders) {
  const std::string text = operator_ui::StatusReportText(Parts());
  EXPECT_EQ(text,
            "{\n"
            "  \"Generated\": \"Sun 01-14 15:30:45(EST)\",\n"
            "  \"Tovo DNS Service\": {\n"
            "    \"_Status\": \"Disabled\",\n"
            "    \"LastReq\": \"Never.\",\n"
            "    \"LastErr\": \"None.\"\n"
            "  },\n"
            "  \"Schedule Build Info\": {\n"
            "    \"BuilderAlive\": true,\n"
            "    \"NextBuild\": \"Not Scheduled.\"\n"
            "  },\n"
            "  \"DVR Status List\": \"---------------------\",\n"
            "  \"Services List\": {},\n"
            "  \"Tovo General\": {\n"
            "    \"StartTime\": \"Sun 01-14 15:00:00(EST)\",\n"
            "    \"  Up-Time\": \"0:30:45\",\n"
            "    \"  Version\": \"V1.40 2024-Jan-14\",\n"
            "    \"Directory\": \"/opt/tovo\",\n"
            "    \"WebServer\": \"Not Started.\"\n"
            "  }\n"
            "}");
}

// Recorder entries become top-level keys between the separator and the services, in the order of
// the dvrs object.
TEST(StatusReport, RecordersSitBetweenSeparatorAndServices) {
  StatusReportParts p = Parts();
  p.dvrs = Json{{"192.168.1.20", {{"ListIndex", 5}, {"RequstNum", 2}}},
                {"192.168.1.7", {{"ListIndex", 0}, {"RequstNum", 1}}}};
  p.services = Json{{"BuildTime", "Sun 01-14 03:00:00(EST)"}, {"Channels", 12}};
  p.directory = "/home/b\xc3\xa9la/tovo";  // non-ASCII is escaped
  const Json doc = operator_ui::StatusReportDocument(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Generated", "Tovo DNS Service", "Schedule Build Info",
                                            "DVR Status List", "192.168.1.20", "192.168.1.7",
                                            "Services List", "Tovo General"}));
  const std::string text = operator_ui::StatusReportText(p);
  EXPECT_NE(text.find("\"Directory\": \"/home/b\\u00e9la/tovo\""), std::string::npos);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  EXPECT_NE(text.find("  \"Services List\": {\n    \"BuildTime\": \"Sun 01-14 03:00:00(EST)\",\n"
                      "    \"Channels\": 12\n  },"),
            std::string::npos);
}

// With a limit of 7 days, a recorder last seen 7 days 23 hours ago is kept and one seen 8 days ago
// is left out. A limit of 0 keeps all three.
TEST(StatusReport, RecordersOlderThanDisplayDaysAreLeftOut) {
  const base::TimePoint now = sys_days(year(2024) / 1 / 14) + hours(15);
  guide::DvrStates dvrs;
  const auto put = [&](const std::string& ip, base::Clock::duration age) {
    guide::DvrState s;
    // run_start is 3 minutes before last_request, which is where the "03:00s" elapsed value comes
    // from.
    s.run_start = now - age - minutes(3);
    s.last_request = now - age;
    s.run_requests = 4;
    dvrs.Put(ip, s);
  };
  put("10.0.0.2", days(7) + hours(23));
  put("10.0.0.3", days(8));
  put("10.0.0.1", minutes(1));
  const Json seven = dvrs.RecorderStatus(7, now);
  std::vector<std::string> keys;
  for (const auto& [k, v] : seven.items()) keys.push_back(k);
  // The kept keys follow the order the recorders were put in, not the order of their addresses.
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));  // table order
  EXPECT_EQ(seven["10.0.0.1"]["__Elapsed"], "03:00s");
  EXPECT_EQ(dvrs.RecorderStatus(0, now).size(), 3u);
}

}  // namespace
