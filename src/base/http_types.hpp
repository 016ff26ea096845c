// What a request handler sees of one HTTP exchange. The server (Beast/Asio)
// stays behind this small interface so that handlers need no socket headers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class ReadOnlyFile;

struct HttpRequest {
  std::string method;        // "GET", "POST", ...
  std::string target;        // request target as sent, query included
  std::string path;          // target without its query
  std::string query;         // text after "?", may be empty
  std::string request_line;  // "GET /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string client_ip;
  uint16_t client_port = 0;

  // Value of the first header with this name (case-insensitive), "" if absent.
  std::string Header(std::string_view name) const;
  // All headers as "Name: value\n" lines, as the debug log lines show them.
  std::string HeadersText() const;
  // The client as the log lines show it: ('1.2.3.4', 5678)
  std::string ClientText() const;
};

// Query parameters: name -> values in order; parameters with empty values are dropped.
using QueryMap = std::map<std::string, std::vector<std::string>>;
QueryMap ParseQuery(std::string_view query);
// "%41+b" -> "A b" when plus_is_space, else "A+b".
std::string PercentDecode(std::string_view text, bool plus_is_space);
// The query map as a log line shows it: {'a': ['1'], 'b': ['x', 'y']}
std::string QueryMapText(const QueryMap& q);

// Writes the answer to one request. Every answer is HTTP/1.0; the status line
// is followed by the Server and Date headers, then the headers the handler
// sends, in its order. The connection closes after the answer.
class HttpReply {
 public:
  virtual ~HttpReply() = default;
  // Status line plus Server and Date. An empty reason takes the usual phrase.
  virtual void SendResponse(int code, std::string_view reason = {}) = 0;
  virtual void SendHeader(std::string_view name, std::string_view value) = 0;
  // Ends the header block (adding "Connection: Close" once if the close flag is set).
  virtual void EndHeaders() = 0;
  // Writes body bytes at once; false (with `error`) when the client is gone.
  virtual bool Write(std::string_view bytes, std::string* error = nullptr) = 0;
  // Writes the whole of an open file as body bytes; false (with `error`)
  // when the client is gone or the file cannot be read.
  virtual bool WriteFile(const ReadOnlyFile& file, std::string* error = nullptr);
  // A complete error answer: status with `message` as reason, Connection close,
  // an HTML page that names the code and the message (headers only for HEAD).
  virtual void SendError(int code, std::string_view message = {}) = 0;
  // One-shot flag: the next finished header block gets "Connection: Close".
  virtual void SetCloseFlag() = 0;
  // True once a status line has been sent.
  virtual bool Started() const = 0;
};

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDateOf(int64_t unix_seconds);
// Text made safe to put into an HTML page.
std::string HtmlEscape(std::string_view s);

// The usual reason phrase of a status code ("OK", "Not Found", ...).
std::string_view ReasonPhrase(int code);

}  // namespace base
