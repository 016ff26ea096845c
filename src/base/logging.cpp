/*
 * Sets up the default spdlog logger with bare-message output, either console only or a
 * size-rotating file plus the console. Also maps numeric levels to spdlog levels and prepares
 * replies of other services for logging. RotatingFileSink starts its byte count from the file's
 * size at Open and renames the numbered copies when the next line would reach the limit.
 * ReplyForLog checks nesting with JsonNestingWithin before parsing, then masks or withholds a
 * token and cuts long text.
 */
#include "base/logging.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace base {

namespace fs = std::filesystem;

namespace {

// Rotates before a line would bring the file to `max_bytes` or more; the
// rotated copies are the file name plus ".1" (newest) to ".N".
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path file, uint64_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {}

  // Append mode keeps the lines of earlier runs, and the starting size is taken from the end
  // position so that rotation counts them.
  bool Open(std::string* error) {
    fp_ = std::fopen(file_.c_str(), "ab");
    if (!fp_) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    std::fseek(fp_, 0, SEEK_END);
    const long pos = std::ftell(fp_);
    size_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    return true;
  }

  ~RotatingFileSink() override {
    if (fp_) std::fclose(fp_);
  }

 protected:
  // spdlog's base_sink holds its mutex around this call, so size_ and fp_ need no lock of their
  // own. The size_ > 0 test means an empty file always takes the next line, even one longer than
  // max_bytes. With max_bytes 100 and a size of 90, a 10-byte line reaches 100 and rotates first.
  // If the file cannot be reopened after rotating, later lines are dropped.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (!fp_) return;
    if (max_bytes_ > 0 && size_ > 0 && size_ + buf.size() >= max_bytes_) Rotate();
    if (!fp_) return;
    std::fwrite(buf.data(), 1, buf.size(), fp_);
    std::fflush(fp_);
    size_ += buf.size();
  }
  void flush_() override {
    if (fp_) std::fflush(fp_);
  }

 private:
  fs::path Numbered(int i) const { return fs::path(file_.string() + "." + std::to_string(i)); }

  // Shifts copies from oldest to newest: .N is removed, each copy moves up one number starting
  // from N-1, and then the live file becomes .1. With backups 3, .2 moves to .3 before .1 moves to
  // .2. With no backups, the file is reopened truncated instead of renamed.
  void Rotate() {
    std::fclose(fp_);
    fp_ = nullptr;
    std::error_code ec;
    if (backups_ > 0) {
      fs::remove(Numbered(backups_), ec);
      for (int i = backups_ - 1; i >= 1; --i) {
        if (fs::exists(Numbered(i), ec)) fs::rename(Numbered(i), Numbered(i + 1), ec);
      }
      fs::rename(file_, Numbered(1), ec);
    }
    fp_ = std::fopen(file_.c_str(), backups_ > 0 ? "ab" : "wb");
    size_ = 0;
  }

  fs::path file_;
  uint64_t max_bytes_;
  int backups_;
  std::FILE* fp_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace

// Each bound is inclusive: 10 and below is debug, 15 is info, 25 is warn, and anything above 40 is
// critical.
spdlog::level::level_enum LevelFromNumber(int64_t level) {
  if (level <= 10) return spdlog::level::debug;
  if (level <= 20) return spdlog::level::info;
  if (level <= 30) return spdlog::level::warn;
  if (level <= 40) return spdlog::level::err;
  return spdlog::level::critical;
}

void InitConsoleLogging() {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("tovo", console);
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::info);
  // Flushing on trace makes every message flush as soon as it is logged.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

bool InitFileLogging(const fs::path& file, int64_t level, uint64_t max_bytes, int backups,
                     std::string* error) {
  // The file is opened before the default logger is replaced, so on failure the previous logger
  // stays in use.
  auto file_sink = std::make_shared<RotatingFileSink>(file, max_bytes, backups);
  if (!file_sink->Open(error)) return false;
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // The file sink has no level of its own and follows the logger's level; the console sink drops
  // anything below info.
  console->set_level(spdlog::level::info);
  auto logger = std::make_shared<spdlog::logger>(
      "tovo", spdlog::sinks_init_list{std::static_pointer_cast<spdlog::sinks::sink>(file_sink),
                                      std::static_pointer_cast<spdlog::sinks::sink>(console)});
  logger->set_pattern("%v");
  logger->set_level(LevelFromNumber(level));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  return true;
}

void SetLogLevel(int64_t level) {
  spdlog::default_logger()->set_level(LevelFromNumber(level));
}

namespace {

// Reply texts put into log lines are cut here: a runaway reply must not land
// whole in the rotating log.
constexpr std::size_t kMaxLoggedReply = 4096;
// Deeper than any reply of the services Tovo talks to.
constexpr int kMaxLoggedNesting = 256;

}  // namespace

// Counts brackets only outside strings; a backslash skips the next character, so an escaped quote
// does not end the string. Closing brackets lower the count with no floor, and false comes only
// when an opening bracket takes the depth past limit.
bool JsonNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string ReplyForLog(std::string_view text) {
  using nlohmann::json;
  std::string out;
  // Only text containing the quoted key is parsed. Text that is nested too deep or is not valid
  // JSON becomes discarded. A token member that is not at the top level of an object leaves the
  // whole text withheld. Dumping with replace turns invalid UTF-8 in the parsed strings into
  // replacement characters instead of throwing.
  if (text.find("\"token\"") != std::string_view::npos) {
    json v = JsonNestingWithin(text, kMaxLoggedNesting)
                 ? json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false)
                 : json(json::value_t::discarded);
    if (v.is_object() && v.contains("token")) {
      v["token"] = "********";
      out = v.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      out = "<reply withheld: it mentions a token>";
    }
  } else {
    out = std::string(text);
  }
  // A 5000-byte text keeps its first 4096 bytes, followed by "... (5000 bytes)".
  if (out.size() > kMaxLoggedReply) {
    const std::size_t total = out.size();
    out.resize(kMaxLoggedReply);
    out += fmt::format("... ({} bytes)", total);
  }
  return out;
}

}  // namespace base
