// Collects the lines written through spdlog's default logger while alive,
// at debug level, and puts the previous logger back afterwards.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  // The previous default logger is saved before it is replaced, so the destructor can put it back;
  // the debug level lets debug lines be captured as well.
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  // Captures that overlap must end in reverse order, since each one restores the logger that was
  // the default when it began.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  // Returns a copy taken under the lock, so callers can look through it while other threads keep
  // logging.
  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // Texts of the lines at `level`, in order.
  std::vector<std::string> At(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  // Needs an exact match with a whole line, while Mentions below accepts a part of one.
  bool Has(std::string_view text) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; });
  }
  // True when any line contains `part`.
  bool Mentions(std::string_view part) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Line& l) { return l.text.find(part) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard lock(sink_->lines_mu);
    sink_->lines.clear();
  }

 private:
  // base_sink locks its own mutex only around sink_it_; Lines and Clear reach the vector from
  // outside that path, so lines_mu guards it.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mu);
      // Only the payload is stored, without the logger's pattern, so lines carry no time or level
      // prefix.
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
