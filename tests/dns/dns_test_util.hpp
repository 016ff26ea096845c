// Helpers shared by the name-service tests: query datagrams and a log capture.
#pragma once

#include "support/log_capture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

using testsupport::LogCapture;

}  // namespace dnstest
