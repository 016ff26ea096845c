// Serving the program folder's files: the operator's pages and the icons.
#pragma once

#include <filesystem>

#include "base/http_types.hpp"

namespace base {

// Answers `req` with the file its path names inside `root`, or a folder's
// index page or listing; `head` leaves the body out. The settings file and
// its backups are never served, and nothing outside `root` is reached.
void ServeStaticFile(const HttpRequest& req, HttpReply& reply, const std::filesystem::path& root,
                     bool head);

// The content type for a file name ("image/png", "text/html", ...).
const char* ContentTypeFor(const std::filesystem::path& file);

}  // namespace base
