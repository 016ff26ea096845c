// Serving the program folder's files: the operator's pages and the icons.
#pragma once

#include <filesystem>
#include <initializer_list>

#include "base/http_types.hpp"

namespace base {

// Answers `req` with the file its path names inside `root`, or a folder's
// index page or listing; `head` leaves the body out. The settings file and
// its backups are never served, and nothing outside `root` is reached.
void ServeStaticFile(const HttpRequest& req, HttpReply& reply, const std::filesystem::path& root,
                     bool head);

// The first of `roots` in which the request's path names a file or a folder;
// the first root when none does. Lets the pages come from one folder and the
// icons and the operator's own files from another.
std::filesystem::path StaticRoot(const HttpRequest& req,
                                 std::initializer_list<std::filesystem::path> roots);

// The content type for a file name ("image/png", "text/html", ...).
const char* ContentTypeFor(const std::filesystem::path& file);

}  // namespace base
