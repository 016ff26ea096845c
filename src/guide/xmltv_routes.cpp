// XMLTV routes.
#include "guide/xmltv_routes.hpp"

#include <chrono>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/util.hpp"

namespace guide {

namespace {

// Answer bodies of the three 503 replies below; the last two also go into the log lines.
constexpr std::string_view kNoSchedule = "Tovo has no schedule yet";
constexpr std::string_view kNoAirings = "The schedule has no airings of the channel list";
constexpr std::string_view kCannotMake = "Tovo cannot write the XMLTV document";

// Strips only spaces and tabs; an empty or all-blank view gives an empty view.
std::string_view Trim(std::string_view s) {
  const size_t from = s.find_first_not_of(" \t");
  if (from == std::string_view::npos) return {};
  const size_t to = s.find_last_not_of(" \t");
  return s.substr(from, to - from + 1);
}

// The icon address base: this server's address, or the host the client
// asked for; empty when neither is known.
std::string IconBaseFor(const base::HttpRequest& req, const XmltvRouteDeps& deps) {
  const std::string ip = deps.server_ip ? deps.server_ip() : std::string();
  if (!ip.empty() && ip != "0.0.0.0") return XmltvIconBase(ip, deps.port);
  const std::string host = req.Header("Host");
  // A Host holding a slash, space, quote or angle bracket gives an empty base, and channel icons
  // on this server are then left out of the document.
  if (host.empty() || host.find_first_of("/ \"<>") != std::string::npos) return {};
  return "http://" + host + "/";
}

}  // namespace

// Returns true when the header accepts gzip. If gzip or x-gzip is named, only those entries count:
// "gzip;q=0, *" is false. Otherwise a "*" entry with q above 0 decides: "br, *;q=0.5" is true. An
// empty header is false.
bool AcceptsGzip(std::string_view header) {
  bool gzip = false, any = false;
  bool gzip_named = false;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = entry.find(';');
    const std::string_view coding = Trim(entry.substr(0, semi));
    bool accepted = true;
    // Parameters: only q matters, and only whether it is 0.
    for (std::string_view params = semi == std::string_view::npos ? std::string_view()
                                                                  : entry.substr(semi + 1);
         !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view p = Trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        const std::string value(Trim(p.substr(2)));
        // strtod gives 0 for an unreadable value, so "q=abc" counts as a refusal; a second q in
        // one entry overrides the first.
        accepted = std::strtod(value.c_str(), nullptr) > 0;
      }
    }
    if (base::EqualsNoCase(coding, "gzip") || base::EqualsNoCase(coding, "x-gzip")) {
      gzip_named = true;
      gzip = gzip || accepted;
    } else if (coding == "*") {
      // Unlike gzip, a later "*" entry replaces an earlier one rather than adding to it.
      any = accepted;
    }
  }
  return gzip_named ? gzip : any;
}

void HandleXmltv(const base::HttpRequest& req, base::HttpReply& reply, const XmltvRouteDeps& deps) {
  const auto t0 = std::chrono::steady_clock::now();
  spdlog::info("MAIN:**** XMLTV request {} from {} at {}.", req.request_line, req.ClientText(),
               base::LocalTimeStr(base::Clock::now(), true).text);
  // The gzip path is a plain download of the gzip file, whatever Accept-Encoding says.
  const bool file = req.path == kXmltvGzPath;
  // One channel list and one schedule serve the whole answer.
  const auto channels = deps.data->Channels();
  const auto sched = deps.data->Schedule();
  if (sched->empty() || channels->empty()) {
    spdlog::warn("MAIN:XMLTV: No schedule built yet! http(503)");
    reply.SendError(503, kNoSchedule);
    return;
  }
  std::string make_error;
  const auto doc = deps.data->Xmltv(channels, sched, IconBaseFor(req, deps), &make_error);
  if (!doc) {
    spdlog::warn("MAIN:XMLTV: {} ({}) http(503)", kCannotMake, make_error);
    reply.SendError(503, kCannotMake);
    return;
  }
  // Every programme belongs to a listed channel, so zero programmes means no listed channel has
  // airings; a 503 is sent instead of an empty guide.
  if (doc->counts.programmes == 0) {
    spdlog::warn("MAIN:XMLTV: {} http(503)", kNoAirings);
    reply.SendError(503, kNoAirings);
    return;
  }
  const bool gzip = file || AcceptsGzip(req.Header("Accept-Encoding"));

  reply.SendResponse(200);
  reply.SendHeader("Content-Type", file ? "application/gzip" : "application/xml");
  // Vary goes only with the negotiated path, whose body depends on Accept-Encoding.
  if (!file) {
    if (gzip) reply.SendHeader("Content-Encoding", "gzip");
    reply.SendHeader("Vary", "Accept-Encoding");
  }
  const base::ReadOnlyFile& body = gzip ? doc->gz : doc->text;
  // The length comes from the chosen file, so a HEAD request gets the same headers as a GET.
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
  if (req.method == "HEAD") return;

  std::string error;
  const bool sent = reply.WriteFile(body, &error);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The headers are already out, so a failed write can only be logged, not answered with an error.
  if (!sent) {
    spdlog::warn("MAIN:XMLTV Socket write Exception ({} ms). {}", ms.count(), error);
    return;
  }
  spdlog::info("MAIN:XMLTV: {} channels, {} programmes, {} bytes{} in {} ms.", doc->counts.channels,
               doc->counts.programmes, body.size(), gzip ? " (gzip)" : "", ms.count());
}

}  // namespace guide
