// dns: the name service, its messages and host table, and its thread.
//
// The "DNS-Server" thread and its control surface: start, stop, alive and
// the name-service section of the status report.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dns/dns_message.hpp"
#include "dns/query_log.hpp"

namespace dns {

// Period of the idle check, in seconds.
inline constexpr int kIdleCheckWaits = 300;
// A reply that took this long (seconds) is logged.
inline constexpr int kSlowSendSecs = 25;
// The UDP port of the service.
inline constexpr int kDnsPort = 53;

class DnsService;

// One run of the DNS thread. Copies refer to the same thread.
class DnsThread {
 public:
  DnsThread() = default;
  // True while the thread runs.
  bool Alive() const;
  // Waits at most `timeout` for the thread to end; true once it has ended
  // (also for a handle that never had a thread).
  bool Join(std::chrono::milliseconds timeout) const;

  // The thread's own state; opaque outside the service.
  struct Run;

 private:
  friend class DnsService;
  explicit DnsThread(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  std::shared_ptr<Run> run_;
};

// The name service. The program's context owns one; every method may be
// called from any thread.
class DnsService {
 public:
  struct Options {
    // Upstream lookups for names outside the table.
    Resolver resolve = SystemResolver();
    // UTC time of arrivals and of the timing lines.
    NowFn now = [] { return base::Clock::now(); };
    // One receive wait; the idle check runs after `idle_waits` of them
    // passed without a datagram.
    std::chrono::milliseconds receive_timeout{1000};
    int idle_waits = kIdleCheckWaits;
  };

  DnsService();
  explicit DnsService(Options options);
  // Stops the thread and waits a little for it; a thread held up in an
  // upstream lookup is left to end on its own.
  ~DnsService();
  DnsService(const DnsService&) = delete;
  DnsService& operator=(const DnsService&) = delete;

  // Starts a new thread serving on (listen_ip, port). Replies carry
  // `listen_ip` for "*" rows, or `default_ip` when listen_ip is "0.0.0.0".
  // `hosts` is the `DnsHosts` table; later changes need a new start.
  // Does not check whether a thread already runs: a second one cannot bind
  // the port and ends with the bind-failure status.
  DnsThread Start(const std::string& listen_ip, const std::string& default_ip,
                  const nlohmann::ordered_json& hosts, int port = kDnsPort);
  // Asks the current thread to stop, without waiting; the status shows
  // `message` (or "None.") as its last error. Returns the thread to join.
  DnsThread Stop(const std::optional<std::string>& message = std::nullopt);
  // True while the current thread runs.
  bool Alive() const;
  // {"_Status": "Enabled"|"Disabled", "LastReq": time or "Never.", "LastErr": text}
  nlohmann::ordered_json Status() const;
  // The current thread (empty before the first start).
  DnsThread Current() const;
  // The latest queries of every run since the service was made.
  const QueryLog& Queries() const;

  // The state shared with the threads; public only so the thread body can
  // name it.
  struct Shared;

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dns
