// The status report: one JSON document gathering the state of the name
// service, the schedule build and its timers, the recorders that fetched
// guide data, the channel list and the program itself. It is answered to the
// operator's status page and also left in "tovostatus.json".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "operator_ui/operator_host.hpp"

namespace base {
class HttpReply;
struct HttpRequest;
}  // namespace base

namespace operator_ui {

inline constexpr const char* kStatusFile = "tovostatus.json";

// What the report is made of, each piece gathered by its owner.
struct StatusReportParts {
  std::string generated;           // the request time, local text with seconds
  Json dns = Json::object();       // the name service's status
  Json build = Json::object();     // the build status record, refreshed
  Json dvrs = Json::object();      // RecorderStatus(DisplayDVR)
  Json services = Json::object();  // the "Services List" entry of ChannelsBuildInfo(), or {}
  std::string start_time;          // program start, local text with seconds
  std::string up_time;             // DurationStr since the start
  std::string version;             // Tovo_Version
  std::string directory;           // the program's working directory
  std::string web_server;          // when the web server last started
};

// The document, keys in report order.
Json StatusReportDocument(const StatusReportParts& parts);
// The document as sent: indented by 2, pure ASCII, no final line break.
std::string StatusReportText(const StatusReportParts& parts);

// GET .../tovostatus...: gathers the parts, writes "tovostatus.json" (mode
// 0777; a failure is logged and the report still answered) and answers it.
void HandleTovoStatus(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply);

}  // namespace operator_ui
