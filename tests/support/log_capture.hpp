// Collects the lines written through spdlog's default logger while it lives
// (bare message texts, every level) and puts the previous logger back after.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace testsupport {

// spdlog's registry is made on first use. When that first use is on a thread
// a test started, the thread sanitizer cannot see the (uninstrumented)
// library's guard and reports the main thread's later read as a race; make
// it here, on the main thread, before any test runs.
inline const bool kLogRegistryReady = (spdlog::default_logger_raw(), true);

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line's text, in order.
  std::vector<std::string> Lines() const {
    return Select([](auto) { return true; });
  }
  // The texts of the lines at `level`, in order.
  std::vector<std::string> At(spdlog::level::level_enum level) const {
    return Select([level](auto l) { return l == level; });
  }
  std::vector<std::string> Warnings() const { return At(spdlog::level::warn); }

  // A line that is exactly `text`.
  bool Has(std::string_view text) const {
    return Any(Lines(), [&](auto& l) { return l == text; });
  }
  bool HasWarning(std::string_view text) const {
    return Any(Warnings(), [&](auto& l) { return l == text; });
  }
  bool HasPrefix(std::string_view prefix) const {
    return Any(Lines(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Lines that contain `part`.
  size_t CountContaining(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Mentions(std::string_view part) const { return CountContaining(part) > 0; }
  // Waits for a line that is exactly `text`.
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return WaitUntil([&] { return Has(text); }, limit);
  }

  void Clear() {
    std::lock_guard lock(sink_->lines_mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

  template <typename Pred>
  std::vector<std::string> Select(Pred keep) const {
    std::lock_guard lock(sink_->lines_mu);
    std::vector<std::string> out;
    for (const auto& [level, text] : sink_->lines) {
      if (keep(level)) out.push_back(text);
    }
    return out;
  }
  template <typename Pred>
  static bool Any(const std::vector<std::string>& lines, Pred pred) {
    for (const auto& l : lines) {
      if (pred(l)) return true;
    }
    return false;
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
