// How the operator pages' JSON routes answer, and the UTC time texts they use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_types.hpp"
#include "base/util.hpp"

namespace operator_ui {

// The gzip level of these answers: quick to make and small enough for a page
// on the home network (the recorders' answers keep their own level).
inline constexpr int kJsonGzipLevel = 6;

// A 200 answer holding `json`, never cached; gzip when the request accepts it.
void SendJsonReply(const base::HttpRequest& req, base::HttpReply& reply, std::string_view json);

// "2020-05-02T16:00:00Z" of seconds since the epoch.
std::string UtcText(int64_t secs);
// "2020-05-02T16:00:00.123Z" of an instant.
std::string UtcMillisText(base::TimePoint t);

}  // namespace operator_ui
