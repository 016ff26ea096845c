// What the name service was asked lately, kept for the operator's view: the
// last kQueryLogSize queries in a ring of fixed slots, and per client the
// number of queries and the time of the last one. Memory is fixed when the
// log is made; nothing is written to disk and nothing grows.
//
// The name-service thread records each answered query under a short lock: a
// bounded copy of the name into its slot, no allocation. Readers (operator
// requests) copy the slots under the same lock and build their texts after
// letting it go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.hpp"
#include "dns/dns_message.hpp"

namespace dns {

// Queries the ring holds.
inline constexpr size_t kQueryLogSize = 200;
// Clients counted; when a new one comes and all are taken, the one heard from
// least recently makes room.
inline constexpr size_t kQueryLogClients = 64;
// Bytes of a name kept; a longer one is cut (a name on the wire has at most
// 253 characters, so only malformed queries are cut).
inline constexpr size_t kLoggedNameBytes = 255;

// One query as a reader gets it.
struct LoggedQuery {
  base::TimePoint at;
  std::string client;  // dotted IPv4
  // As read from the query (lower case, UTF-8), control characters as \xNN,
  // and "…" at the end when it was cut.
  std::string name;
  AnswerKind answer = AnswerKind::kFailed;
  std::string address;  // dotted IPv4 given in the answer; empty when none
};

struct ClientQueries {
  std::string client;  // dotted IPv4
  uint64_t queries = 0;
  base::TimePoint last;
};

struct QueryLogView {
  base::TimePoint since;               // when the log began
  uint64_t total = 0;                  // queries recorded since then
  std::vector<LoggedQuery> recent;     // newest first, at most kQueryLogSize
  std::vector<ClientQueries> clients;  // the most recently heard first
  uint64_t clients_forgotten = 0;      // clients that made room for newer ones
};

class QueryLog {
 public:
  explicit QueryLog(base::TimePoint since = base::Clock::now());
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Records one answered query. `client_ip` is the sender's IPv4 address in
  // network byte order (as in sockaddr_in); `address` the dotted address the
  // answer gave, or empty. Safe from any thread.
  void Record(base::TimePoint at, uint32_t client_ip, std::string_view name, AnswerKind answer,
              std::string_view address);

  // A copy of what the log holds now.
  QueryLogView View() const;

 private:
  static constexpr size_t kAddressBytes = 15;  // "255.255.255.255"
  struct Slot {
    base::TimePoint at;
    uint32_t client_ip = 0;
    AnswerKind answer = AnswerKind::kFailed;
    bool cut = false;
    uint8_t address_len = 0;
    uint16_t name_len = 0;
    std::array<char, kAddressBytes> address{};
    std::array<char, kLoggedNameBytes> name{};
  };
  struct ClientSlot {
    uint32_t ip = 0;
    uint64_t queries = 0;
    base::TimePoint last;
  };

  const base::TimePoint since_;
  mutable std::mutex mu_;  // guards the members below
  std::array<Slot, kQueryLogSize> ring_{};
  uint64_t total_ = 0;  // the next query goes into ring_[total_ % kQueryLogSize]
  std::array<ClientSlot, kQueryLogClients> clients_{};
  size_t client_count_ = 0;
  size_t last_client_ = 0;  // the slot of the latest query's client
  uint64_t clients_forgotten_ = 0;
};

}  // namespace dns
