/*
 * Serves files from a root folder over HTTP. Each request path becomes a list of safe segments, is
 * joined under the canonical root, and is checked again once links are resolved, before anything
 * is read. ServeStaticFile drives the flow: it refuses the settings file names, redirects a folder
 * asked for without a trailing slash, and serves either index.html or a generated listing for
 * folders. It answers a conditional request with 304 when the file's modification time allows it.
 * StaticRoot picks one of several roots by the same segment rules, so a caller calls it first and
 * passes its result to ServeStaticFile.
 */
#include "base/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/settings_store.hpp"
#include "base/util.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

// Parses an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"); false when unreadable.
bool ParseHttpDate(const std::string& text, time_t& out) {
  std::istringstream in(text);
  date::sys_seconds tp;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", tp);
  // Any mismatch with the pattern, including a zone text other than "GMT", sets failbit, and the
  // caller then ignores the header.
  if (in.fail()) return false;
  out = static_cast<time_t>(tp.time_since_epoch().count());
  return true;
}

// Percent-encodes every byte except ASCII letters, digits, "-", "_", ".", "~" and "/". For
// example, "a b&c" becomes "a%20b%26c". Keeping "/" leaves the folder suffix of listing links
// intact.
std::string UrlQuote(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The request path as a list of safe segments: percent-decoded, "." and ".."
// resolved the way a normalised path resolves them, never climbing above the root.
std::vector<std::string> Segments(std::string_view path) {
  const std::string decoded = PercentDecode(path, false);
  std::vector<std::string> out;
  size_t start = 0;
  // The "<=" lets the piece after the last slash be read. For "/a/b/" the pieces are "", "a", "b"
  // and ""; the empty ones are dropped, which leaves {"a", "b"}.
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    std::string word = decoded.substr(start, slash - start);
    start = slash + 1;
    if (word.empty() || word == ".") continue;
    // ".." removes the previous segment and is dropped at the root. So "/../etc" gives {"etc"} and
    // "/a/../b" gives {"b"}.
    if (word == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    // A NUL or a backslash anywhere replaces the whole list with one name that no file has, so the
    // request ends as a 404 instead of reaching a differently parsed path.
    if (word.find('\0') != std::string::npos || word.find('\\') != std::string::npos) {
      out.clear();
      out.push_back("\x01invalid");  // matches no file
      return out;
    }
    out.push_back(std::move(word));
  }
  return out;
}

// Resolves links in `p` and checks, component by component, that the canonical root is a prefix of
// the result. Because components are compared whole, "/srv/www2" is not inside "/srv/www". A path
// that cannot be resolved counts as outside.
bool Inside(const fs::path& canonical_root, const fs::path& p) {
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec) return false;
  auto r = canonical_root.begin();
  auto q = real.begin();
  for (; r != canonical_root.end(); ++r, ++q) {
    if (q == real.end() || *r != *q) return false;
  }
  return true;
}

void NotFound(HttpReply& reply) {
  reply.SendError(404, "File not found");
}

// A failure to open or read the folder leaves `ec` set and answers 404. Names are sorted by byte
// order and folders get a trailing "/". Content-Length is sent for HEAD too, so HEAD and GET carry
// the same headers.
void ListFolder(const HttpRequest& req, HttpReply& reply, const fs::path& dir, bool head) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (IsSettingsFileName(name)) continue;
    if (entry.is_directory(ec)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) {
    reply.SendError(404, "No permission to list directory");
    return;
  }
  std::sort(names.begin(), names.end());
  // The decoded request path is HTML-escaped, so any markup in the path shows as text in the title
  // and heading.
  const std::string title = "Directory listing for " + HtmlEscape(PercentDecode(req.path, false));
  std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
      "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
  for (const auto& n : names) {
    body += "<li><a href=\"" + UrlQuote(n) + "\">" + HtmlEscape(n) + "</a></li>\n";
  }
  body += "</ul>\n<hr>\n</body>\n</html>\n";
  reply.SendResponse(200);
  reply.SendHeader("Content-type", "text/html; charset=utf-8");
  reply.SendHeader("Content-Length", std::to_string(body.size()));
  reply.EndHeaders();
  if (!head) reply.Write(body);
}

}  // namespace

// The extension is compared in lower case, so "logo.PNG" gives "image/png". An unknown or missing
// extension gives "application/octet-stream".
const char* ContentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  struct {
    const char* ext;
    const char* type;
  } static constexpr kTypes[] = {
      {".html", "text/html"},     {".htm", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
      {".png", "image/png"},      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},      {".svg", "image/svg+xml"},   {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},     {".webp", "image/webp"},     {".woff2", "font/woff2"},
  };
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}

// Only checks existence, not whether the path stays inside the root; ServeStaticFile checks that.
// With roots {pages, data} and "/icons/x.png" present only under data, data is returned. An empty
// list gives an empty path.
fs::path StaticRoot(const HttpRequest& req, std::initializer_list<fs::path> roots) {
  const auto segments = Segments(req.path);
  for (const fs::path& root : roots) {
    fs::path p = root;
    for (const auto& s : segments) p /= s;
    std::error_code ec;
    if (fs::exists(p, ec)) return root;
  }
  return roots.size() > 0 ? *roots.begin() : fs::path();
}

void ServeStaticFile(const HttpRequest& req, HttpReply& reply, const fs::path& root, bool head) {
  std::error_code ec;
  // The root is made canonical first, so Inside compares resolved paths against a resolved root. A
  // root that is missing answers 404.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) {
    NotFound(reply);
    return;
  }
  const auto segments = Segments(req.path);
  fs::path p = canonical_root;
  for (const auto& s : segments) p /= s;
  // The trailing slash is taken from the raw path, because Segments drops empty segments.
  const bool trailing_slash = !req.path.empty() && req.path.back() == '/';

  // Checks the name before touching the filesystem. The check after the links are resolved also
  // refuses a link with another name that points at the settings file.
  if (!segments.empty() && IsSettingsFileName(segments.back())) {
    NotFound(reply);
    return;
  }
  if (fs::is_directory(p, ec)) {
    if (!Inside(canonical_root, p)) {
      NotFound(reply);
      return;
    }
    // A folder asked for without "/" gets a 301 to the same path plus "/", with the query kept, so
    // relative links in the listing or the index resolve inside the folder.
    if (!trailing_slash) {
      std::string location = req.path + "/";
      if (!req.query.empty()) location += "?" + req.query;
      reply.SendResponse(301);
      reply.SendHeader("Location", location);
      reply.SendHeader("Content-Length", "0");
      reply.EndHeaders();
      return;
    }
    const fs::path index = p / "index.html";
    if (fs::is_regular_file(index, ec)) {
      p = index;
    } else {
      ListFolder(req, reply, p, head);
      return;
    }
  } else if (trailing_slash) {
    NotFound(reply);
    return;
  }
  if (!fs::is_regular_file(p, ec) || !Inside(canonical_root, p) ||
      IsSettingsFileName(fs::canonical(p, ec).filename().string())) {
    NotFound(reply);
    return;
  }
  std::ifstream in(p, std::ios::binary);
  struct stat st {};
  // The stat size becomes Content-Length; the open and the stat must both succeed, or the reply is
  // 404.
  if (!in || ::stat(p.c_str(), &st) != 0) {
    NotFound(reply);
    return;
  }
  const std::string ims = req.Header("If-Modified-Since");
  // If-Modified-Since counts only when no If-None-Match is present. The comparison is in whole
  // seconds, matching HTTP dates: an mtime of 1000.7 s has tv_sec 1000, so a header of 1000 s
  // gives 304.
  if (!ims.empty() && req.Header("If-None-Match").empty()) {
    time_t since = 0;
    if (ParseHttpDate(ims, since) && st.st_mtim.tv_sec <= since) {
      reply.SendResponse(304);
      reply.EndHeaders();
      return;
    }
  }
  reply.SendResponse(200);
  reply.SendHeader("Content-type", ContentTypeFor(p));
  reply.SendHeader("Content-Length", std::to_string(st.st_size));
  reply.SendHeader("Last-Modified", HttpDateOf(st.st_mtim.tv_sec));
  reply.EndHeaders();
  if (head) return;
  // The body is streamed in 64 KiB pieces. The loop stops at end of file, or as soon as Write
  // returns false.
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    if (!reply.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
}

}  // namespace base
