/*
 * Helpers behind the request and reply types: header lookup and log text for requests,
 * query-string parsing with percent-decoding, HTTP dates, HTML escaping, reason phrases, and a
 * default way to stream a file through a reply. ParseQuery splits the query into parts and passes
 * each name and value through PercentDecode. QueryMapText then renders the map with QuotedText for
 * log lines. WriteFile feeds file pieces to the reply's own Write, so a reply subclass can send
 * files as long as it implements Write.
 */
#include "base/http_types.hpp"

#include "base/util.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

// Value of one hex digit in either case; -1 tells PercentDecode that the escape is not valid.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wraps text in single quotes and puts a backslash before each quote or backslash, so it's is
// logged as 'it\'s'.
std::string QuotedText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Linear scan, so when a header name repeats, the earliest one in arrival order wins.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return {};
}

std::string HttpRequest::HeadersText() const {
  std::string out;
  for (const auto& [k, v] : headers) out += k + ": " + v + "\n";
  return out;
}

std::string HttpRequest::ClientText() const {
  return fmt::format("('{}', {})", client_ip, client_port);
}

// An escape is decoded only when both following characters are hex digits; otherwise the percent
// sign is copied as is, so "%zz" stays "%zz".
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Both & and ; separate parameters. A part with no '=' is skipped, and a part whose decoded value
// is empty is dropped, so "a=1&b=&c&a=2" gives {a: [1, 2]}. Repeated names keep their values in
// arrival order.
QueryMap ParseQuery(std::string_view query) {
  QueryMap q;
  size_t start = 0;
  // The <= lets the text after the last separator form a part; start then steps to size + 1 and
  // the loop ends.
  while (start <= query.size()) {
    size_t amp = query.find_first_of("&;", start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view part = query.substr(start, amp - start);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string value = PercentDecode(part.substr(eq + 1), true);
      if (!value.empty()) q[PercentDecode(part.substr(0, eq), true)].push_back(std::move(value));
    }
    start = amp + 1;
  }
  return q;
}

std::string QueryMapText(const QueryMap& q) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, values] : q) {
    if (!first) out += ", ";
    first = false;
    out += QuotedText(k) + ": [";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + QuotedText(values[i]);
    out += "]";
  }
  return out + "}";
}

// Day and month names come from fixed English tables, so the text does not depend on the C locale.
std::string HttpDateOf(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm u {};
  gmtime_r(&t, &u);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[u.tm_wday], u.tm_mday,
                     kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Codes not listed give an empty phrase.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 418:
      return "I'm a teapot";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Each piece of up to 256 KiB goes through Write, and a failed write stops the reading by
// returning false from the callback. The read error text is set only while writing still
// succeeded, so an error message from Write is not overwritten.
bool HttpReply::WriteFile(const ReadOnlyFile& file, std::string* error) {
  bool sent = true;
  const bool read = file.ReadEach(256 * 1024, [&](std::string_view piece) {
    sent = Write(piece, error);
    return sent;
  });
  if (!read && sent && error) *error = std::string("cannot read the file: ") + std::strerror(errno);
  return read;
}

}  // namespace base
