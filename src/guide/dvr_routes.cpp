// Recorder routes.
#include "guide/dvr_routes.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/gzip.hpp"
#include "guide/messages.hpp"
#include "guide/schedule_windows.hpp"

namespace guide {

namespace {

// The 503 text sent when there are no channels or no schedule yet, or when a build holds the busy
// flag.
constexpr std::string_view kBusy = "Tovo is busy building the Schedule";
constexpr std::string_view kBadStartDate = "Bad StartDate";

// An injected clock wins over the system clock, so times and elapsed seconds can be fixed from
// outside.
base::TimePoint Now(const RecorderRouteDeps& d) {
  return d.now ? d.now() : base::Clock::now();
}

// Floors to whole seconds. For example, 28.9 s reports 28, so the slow-response warning below
// needs at least 29 s.
int64_t WholeSecondsSince(const RecorderRouteDeps& d, base::TimePoint since) {
  return std::chrono::floor<std::chrono::seconds>(Now(d) - since).count();
}

// True when the busy flag is free (taken and given back at once).
bool ResourceFree(const RecorderRouteDeps& d) {
  // With no lock tester injected, the busy flag counts as free.
  return d.try_resource_lock ? d.try_resource_lock() : true;
}

void ArmDvrBuild(const RecorderRouteDeps& d, double seconds) {
  // Does nothing when no timer setter is injected.
  if (d.set_dvr_build_timer) d.set_dvr_build_timer(seconds);
}

// Streams one schedule window as a single JSON message cut into HTTP chunks. Each pass fetches a
// stretch of `window` units from `offset`. The first pass keeps the message head with its airings
// array left open. Later passes splice their airings into that array. The last pass closes it, and
// each gzip output is framed as one chunk.
void SendChunked(const base::HttpRequest& req, base::HttpReply& reply,
                 const RecorderRouteDeps& deps, const RecorderSettings& settings,
                 const WindowQuery& q, const std::shared_ptr<const ProgramSchedule>& sched,
                 base::TimePoint t0) {
  // No Content-Length is sent because the body length is unknown until the last chunk.
  reply.SendResponse(200);
  SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("transfer-encoding", "chunked");
  reply.SendHeader("Content-Encoding", "gzip");
  reply.EndHeaders();

  // One gzip stream spans every chunk, so the client inflates the body as a whole. `Push` with
  // `done` true finishes the stream.
  base::GzipStream gz(6, 11);
  const int64_t total = q.duration;
  // Example: duration 90 gives stretches at offsets 0, 30 and 60. Duration 10 gives a single
  // stretch of 10.
  const int64_t window = std::min<int64_t>(30, total);
  int64_t offset = 0;
  int chunk = 0;
  bool any_airing = false;
  bool first = true;
  for (;;) {
    const auto now = Now(deps);
    ChunkWindow w =
        GetChunkedLinearSchedule(*deps.data, sched, settings.TimeZones, q, base::kServiceId,
                                 req.client_ip, offset, window, first, now);
    // Clamping makes the last stretch end exactly at `total`, so the `offset == total` test can
    // hold.
    offset = std::min(offset + window, total);
    // Ends at the end of the asked time, or when the schedule has nothing
    // more; an empty stretch in the middle does not end the answer.
    const bool done = offset == total || (w.count == 0 && w.at_end);
    std::string text;
    if (first) {
      // The head of the message up to and with the "[" of the airings.
      const std::string& t = w.text;
      // Only a ']' among the last 9 characters counts as the airings' closing bracket. For
      // example, a text ending in "] } } }" is cut just before that ']', leaving the array open.
      // If no such ']' exists, the whole text is kept.
      const size_t from = t.size() > 9 ? t.size() - 9 : 0;
      const size_t cut = t.rfind(']');
      text = (cut != std::string::npos && cut >= from) ? t.substr(0, cut) : t;
      any_airing = w.count > 0;
    } else if (w.count > 0 && w.text.size() >= 2) {
      if (any_airing) text += ',';
      text.append(w.text, 1, w.text.size() - 2);
      any_airing = true;
    }
    first = false;
    // Closes the airings array and the objects the head opened.
    if (done) text += "] } } }";
    const std::string bytes = gz.Push(text, done);
    // Gzip can hold back small input and return nothing. A zero-size chunk would end the HTTP
    // body, so nothing is framed until bytes come out.
    if (!done && bytes.empty()) continue;
    ++chunk;
    spdlog::info("MAIN:Chunk: {}, lslen({}) gzlen({})\n", chunk, text.size(), bytes.size());
    // Chunk size in hex, as chunked encoding requires. The last chunk is followed by the zero-size
    // terminating chunk.
    std::string framed = fmt::format("{:X}\r\n", bytes.size());
    framed += bytes;
    framed += "\r\n";
    if (done) framed += "0\r\n\r\n";
    std::string error;
    if (!reply.Write(framed, &error)) {
      spdlog::warn("MAIN:LS {} secs.  Socket write Exception {}\n", WholeSecondsSince(deps, t0),
                   error);
    }
    if (done) break;
  }
}

}  // namespace

void SendCommonHeaders(base::HttpReply& reply) {
  reply.SendHeader("Cache-Control", "no-cache,no-store,must-revalidate");
  reply.SendHeader("Pragma", "no-cache");
  reply.SendHeader("Expires", "0");
  reply.SendHeader("Vary", "Accept-Encoding");
}

void HandlePostalCode(const base::HttpRequest& req, base::HttpReply& reply,
                      const RecorderRouteDeps& deps) {
  const auto t0 = Now(deps);
  spdlog::info("MAIN:**** Postalcode request from {} at {}.", req.ClientText(),
               base::LocalTimeStr(t0, true).text);
  // Settings are copied once, so the whole request sees one consistent set.
  const RecorderSettings settings = deps.settings ? deps.settings() : RecorderSettings{};
  const std::string body = ServicesText("", base::kServiceId, settings.TimeZones, t0);
  reply.SendResponse(200);
  SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
  reply.Write(body);
}

void HandleServiceDetails(const base::HttpRequest& req, base::HttpReply& reply,
                          const RecorderRouteDeps& deps) {
  const auto t0 = Now(deps);
  spdlog::info("MAIN:**** Service Details request from {} at {}.", req.ClientText(),
               base::LocalTimeStr(t0, true).text);
  const auto list = deps.data->Channels();
  if (list->empty()) {
    // A build is armed only when the busy flag is free; the client gets 503 either way.
    if (ResourceFree(deps)) {
      spdlog::warn("MAIN:SERVICEDETAILS: No service list, Initiating build process...");
      ArmDvrBuild(deps, 1.0);
    }
    reply.SendError(ServerErrorCode, kBusy);
    return;
  }
  const RecorderSettings settings = deps.settings ? deps.settings() : RecorderSettings{};
  // The body is compressed fully before the headers are sent, so Content-Length is exact.
  const std::string body =
      base::GzipCompress(ServiceDetailsText(*list, base::kServiceId, settings.TimeZones, t0), 9);
  reply.SendResponse(200);
  SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("Content-Encoding", "gzip");
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
  reply.Write(body);
}

void HandleLinearSchedule(const base::HttpRequest& req, base::HttpReply& reply,
                          const RecorderRouteDeps& deps) {
  const auto t0 = Now(deps);
  spdlog::info("MAIN:LINSCHED **** Program Sched Req from {} at {}", req.ClientText(),
               base::LocalTimeStr(t0, true).text);
  // Each query key maps to a list of values; only the first is read.
  base::QueryMap qs = base::ParseQuery(req.query);

  // The start date: present, readable, not before 2000.
  int64_t start = 0;
  const auto sd = qs.find("startdate");
  // A missing key, an empty value list or unreadable text all get the same 400.
  if (sd == qs.end() || sd->second.empty() || !ParseUtcSeconds(sd->second.front(), start)) {
    spdlog::warn("MAIN:GET:linearschdule: StartDate Exception (HTTP 400). Params {}\n",
                 base::QueryMapText(qs));
    reply.SendError(ClientBadRequest, kBadStartDate);
    return;
  }
  constexpr int64_t kYear2000 = 946684800;  // 2000-01-01T00:00:00Z
  if (start < kYear2000) {
    spdlog::warn("MAIN:GET:linearschdule: Bad DateTime (HTTP 400). Params: {}\n",
                 base::QueryMapText(qs));
    reply.SendError(ClientBadRequest, kBadStartDate);
    return;
  }

  // One schedule snapshot serves the whole answer.
  const auto sched = deps.data->Schedule();
  if (sched->empty()) {
    if (ResourceFree(deps)) {
      spdlog::warn("MAIN:LINSCHED: No Schedule built, Initiating scheudule build process...");
      ArmDvrBuild(deps, 1.0);
    } else {
      spdlog::warn("MAIN:LINSCHED: Tovo is busy rebuilding schedule! http({})", ServerErrorCode);
    }
    reply.SendError(ServerErrorCode, kBusy);
    return;
  }
  // A non-empty schedule is also refused while a build holds the busy flag.
  if (!ResourceFree(deps)) {
    spdlog::warn("MAIN:LINSCHED: Tovo is busy rebuilding schedule! http({})", ServerErrorCode);
    reply.SendError(ServerErrorCode, kBusy);
    return;
  }

  const RecorderSettings settings = deps.settings ? deps.settings() : RecorderSettings{};
  const auto ip = qs.find("inprogress");
  // Only the exact text "true" counts.
  const bool inprogress = ip != qs.end() && !ip->second.empty() && ip->second.front() == "true";
  // A request marked in progress re-arms the rebuild after `RebuildSecs` (82800 by default). This
  // is skipped when a static build time is set or the timer is already running.
  if (inprogress && settings.StaticBuildTime.empty() &&
      !(deps.dvr_timer_running && deps.dvr_timer_running())) {
    ArmDvrBuild(deps, static_cast<double>(settings.RebuildSecs));
  }

  const std::string tor = base::LocalTimeStr(t0, false, true, false, true).text;
  const WindowQuery q = MakeWindowQuery(qs, tor, settings.BarkerChan);

  if (settings.ChunksEnabled) {
    SendChunked(req, reply, deps, settings, q, sched, t0);
    return;
  }

  // Until a schedule build has started in this process, the answer carries the template service
  // id.
  const int64_t service_id = deps.schedule_build_started && deps.schedule_build_started()
                                 ? base::kServiceId
                                 : kTemplateScheduleServiceId;
  const std::string body =
      base::GzipCompress(GetLinearSchedule(*deps.data, sched, q, req.client_ip, t0, service_id), 9);
  reply.SendResponse(200);
  SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("Content-Encoding", "gzip");
  reply.SendHeader("Connection", "Close");
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.EndHeaders();
  const int64_t secs = WholeSecondsSince(deps, t0);
  // Measured before the body is written, so only the preparation time is counted.
  if (secs > 28) {
    spdlog::warn("MAIN:LINSCHED ***** Slow Response getting Request! ({} secs) ***** \n", secs);
  }
  std::string error;
  if (!reply.Write(body, &error)) {
    spdlog::warn("MAIN:LINSCHED Socket write Exception ({} secs). {}\n",
                 WholeSecondsSince(deps, t0), error);
  }
}

}  // namespace guide
