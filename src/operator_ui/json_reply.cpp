/*
 * Sends the operator pages' JSON answers and formats their UTC times. SendJsonReply gzips the body
 * when the request mentions gzip, then writes a 200 with the common headers, the JSON type, a
 * close request and an exact length. UtcText and UtcMillisText both use DateTimeText's
 * civil-calendar split and add "Z", with milliseconds for the latter.
 */
#include "operator_ui/json_reply.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/gzip.hpp"
#include "guide/dvr_routes.hpp"

namespace operator_ui {

namespace {

bool AcceptsGzip(const base::HttpRequest& req) {
  // This matches the text "gzip" anywhere in the header, without reading q-values.
  return req.Header("Accept-Encoding").find("gzip") != std::string::npos;
}

std::string DateTimeText(std::chrono::sys_seconds s) {
  using namespace std::chrono;
  // Flooring to days keeps the time of day non-negative before the epoch: -1 s gives
  // 1969-12-31T23:59:59.
  const auto d = floor<days>(s);
  const year_month_day ymd(d);
  const hh_mm_ss<seconds> hms(s - d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

void SendJsonReply(const base::HttpRequest& req, base::HttpReply& reply, std::string_view json) {
  const bool gzip = AcceptsGzip(req);
  // The compressed copy is made only when it will be sent.
  const std::string gz = gzip ? base::GzipCompress(json, kJsonGzipLevel) : std::string();
  const std::string_view body = gzip ? std::string_view(gz) : json;
  reply.SendResponse(200);
  guide::SendCommonHeaders(reply);
  reply.SendHeader("Content-Type", "application/json");
  reply.SendHeader("Connection", "Close");
  if (gzip) reply.SendHeader("Content-Encoding", "gzip");
  // When gzip is used, the length is that of the compressed bytes actually written.
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.EndHeaders();
  reply.Write(body);
}

std::string UtcText(int64_t secs) {
  return DateTimeText(std::chrono::sys_seconds(std::chrono::seconds(secs))) + "Z";
}

std::string UtcMillisText(base::TimePoint t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto s = floor<seconds>(ms);
  // The milliseconds come from flooring, so 1.2349 s prints ".234Z", never rounded up.
  return fmt::format("{}.{:03}Z", DateTimeText(s), (ms - s).count());
}

}  // namespace operator_ui
