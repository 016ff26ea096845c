/*
 * Builds the operator status report. HandleTovoStatus gathers the name-service state, the build
 * record refreshed from the Builder, and the recorder and service lists. It adds general run data
 * to StatusReportParts, and StatusReportDocument arranges the parts as one JSON object printed
 * with two-space indents. The same text is written to the status file and sent as the answer.
 */
#include "operator_ui/status_report.hpp"

#include <spdlog/spdlog.h>

#include "base/http_types.hpp"
#include "base/json_writer.hpp"
#include "base/util.hpp"
#include "guide/dvr_routes.hpp"

namespace operator_ui {

Json StatusReportDocument(const StatusReportParts& p) {
  Json doc = Json::object();
  doc["Generated"] = p.generated;
  doc["Tovo DNS Service"] = p.dns;
  doc[std::string(guide::BuildStatus::kSectionHeader)] = p.build;
  doc["DVR Status List"] = "---------------------";
  // Recorder entries become top-level keys, not nested under "DVR Status List", whose value is
  // only a separator line.
  for (const auto& [ip, entry] : p.dvrs.items()) doc[ip] = entry;
  // Anything but an object shows as an empty object, including a default value when no service
  // list was found.
  doc["Services List"] = p.services.is_object() ? p.services : Json::object();
  Json general = Json::object();
  general["StartTime"] = p.start_time;
  general["  Up-Time"] = p.up_time;
  general["  Version"] = p.version;
  general["Directory"] = p.directory;
  general["WebServer"] = p.web_server;
  doc["Tovo General"] = std::move(general);
  return doc;
}

std::string StatusReportText(const StatusReportParts& parts) {
  return base::DumpJson(StatusReportDocument(parts), base::JsonLayout::kIndent2);
}

void HandleTovoStatus(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply) {
  const base::TimePoint now = base::Clock::now();
  StatusReportParts p;
  p.generated = base::LocalTimeStr(now, true).text;
  spdlog::info("MAIN:TOVOSTATUS: Tovo Status request from {} at {}.", req.ClientText(),
               p.generated);

  p.dns = host.DnsStatus();

  // Refresh the live parts of the build record before showing it.
  const BuilderState builder = host.Builder();
  // BuildRecord is a reference into the guide data, so these setters change the shared record
  // before Map() reads it.
  guide::BuildStatus& stat = host.Guide().BuildRecord();
  stat.SetAlive(builder.alive);
  stat.SetNextBuild(builder.next_build);
  stat.SetAutoBuild(builder.auto_build);
  p.build = stat.Map();

  // DisplayDVR, with 7 as fallback, is passed with now to RecorderStatus.
  p.dvrs = host.Guide().RecorderStatus(base::JsonInt(host.Settings().Get("DisplayDVR"), 7), now);
  const Json svc = host.Guide().ChannelsBuildInfo();
  if (auto it = svc.find("Services List"); it != svc.end() && it->is_object()) p.services = *it;

  p.start_time = base::LocalTimeStr(host.StartTime(), true).text;
  p.up_time = base::DurationStr(
      std::chrono::duration_cast<std::chrono::microseconds>(now - host.StartTime()));
  p.version = host.Settings().GetString("Tovo_Version");
  p.directory = base::ProgramDir().string();
  p.web_server = host.WebServerRestartTime();

  const std::string text = StatusReportText(p);

  // A copy for the operator; the report is answered even when it cannot be written.
  std::string err;
  // Written atomically with mode 0777; a failure is only logged and the same text is still sent.
  if (!base::WriteFileAtomic(base::TovoPath(kStatusFile), text, &err, 0777)) {
    spdlog::warn("MAIN:TOVOSTATUS: Could not write {}: {}", kStatusFile, err);
  }

  reply.SendResponse(200);
  guide::SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("Connection", "Close");
  reply.SendHeader("Content-Length", std::to_string(text.size()));
  reply.EndHeaders();
  reply.Write(text);
}

}  // namespace operator_ui
