// Captures the log lines written while it lives (bare messages, all levels).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace guidetest {

// Keeps only each message's payload, without the time or level the pattern would add, so tests
// match on the bare message.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // base_sink holds this same mutex while it calls sink_it_. Copying under it gives a snapshot
    // that no concurrent append can tear.
    std::lock_guard lk(this->mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  // Replaces the default logger with one that writes only to the capture sink. The previous
  // default is kept so that it can be put back.
  LogCapture() : old_(spdlog::default_logger()), sink_(std::make_shared<CaptureSink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  // Puts back the logger that was the default at construction. Nested captures must therefore end
  // in the reverse order of their creation.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() { return sink_->lines(); }
  // Number of lines that contain `text`.
  size_t Count(const std::string& text) {
    // Works on a fresh copy of the lines each time, so the count includes everything logged up to
    // this call.
    const auto l = lines();
    return static_cast<size_t>(std::count_if(l.begin(), l.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    }));
  }
  bool Has(const std::string& text) { return Count(text) > 0; }

 private:
  std::shared_ptr<spdlog::logger> old_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace guidetest
