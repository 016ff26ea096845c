// Helpers shared by the name-service tests: query datagrams and a log capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace dnstest {

using Bytes = std::vector<uint8_t>;

// A query datagram: header with the given id, flag bytes and QDCOUNT, then
// the labels (a final "" writes the closing zero byte), QTYPE and QCLASS IN.
inline Bytes Query(uint16_t id, uint8_t f1, uint8_t f2, const std::vector<std::string>& labels,
                   uint16_t qtype = 1, uint16_t qdcount = 1) {
  Bytes q = {static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             f1,
             f2,
             static_cast<uint8_t>(qdcount >> 8),
             static_cast<uint8_t>(qdcount),
             0,
             0,
             0,
             0,
             0,
             0};
  for (const std::string& l : labels) {
    q.push_back(static_cast<uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.push_back(static_cast<uint8_t>(qtype >> 8));
  q.push_back(static_cast<uint8_t>(qtype));
  q.push_back(0);
  q.push_back(1);
  return q;
}

// Collects the log lines of the default logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), old_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void Clear() { sink_->Clear(); }
  // Waits up to 2 s for a line to appear.
  bool WaitFor(const std::string& line) const {
    for (int i = 0; i < 200; ++i) {
      if (Has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Lines() {
      std::lock_guard l(mutex_);
      return lines_;
    }
    void Clear() {
      std::lock_guard l(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

}  // namespace dnstest
