// Logging set-up: a size-rotating file ("tovolog.txt", "tovolog.txt.1" newest
// .. ".N" oldest) and the console at info, both with bare message lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace base {

// 10 debug, 20 info, 30 warning, 40 error, 50 critical (in between: the next lower level).
spdlog::level::level_enum LevelFromNumber(int64_t level);

// Bare message lines on the console until the file log is set up.
void InitConsoleLogging();

// Attaches the rotating file (appended to across restarts) and the console.
// Returns false when the file cannot be opened.
bool InitFileLogging(const std::filesystem::path& file, int64_t level, uint64_t max_bytes,
                     int backups, std::string* error);

// A reply of another service as a log line may show it: a "token" member's
// value masked (the whole text withheld when it mentions a token that cannot
// be masked), and cut after 4096 bytes with the full size added.
std::string ReplyForLog(std::string_view text);

// Whether JSON text nests no deeper than `limit` (counted without parsing).
bool JsonNestingWithin(std::string_view text, int limit);

// Applies a new root level (the file gets it; the console stays at info or above).
void SetLogLevel(int64_t level);

}  // namespace base
