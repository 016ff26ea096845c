// DNS message handling: the check of a received query, the reading of its
// question, the host table and the building of the reply.
//
// Every reply holds the question (type A, class IN) and at most one answer:
// an IPv4 address record with a time to live of 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util.hpp"

namespace dns {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kHeaderSize = 12;
// An upstream lookup that took this long (seconds) is logged.
inline constexpr int kSlowLookupSecs = 20;

// Reasons a datagram is discarded by ValidatePacket.
enum PacketCheck : int {
  kPacketOk = 0,
  kPacketIsResponse = 1,     // QR set
  kPacketBadOpcode = 2,      // OPCODE not 0
  kPacketBadRcode = 3,       // RCODE not 0
  kPacketManyQuestions = 4,  // QDCOUNT above 1
  kPacketTooShort = 5,       // shorter than the 12-byte header
};

// The result of one upstream lookup: an IPv4 address text, or the error text.
struct Resolved {
  bool ok = false;
  std::string address;
  std::string error;
};
// Resolves a host name to one IPv4 address. Tests replace it.
using Resolver = std::function<Resolved(const std::string& name)>;
// The host computer's resolver (getaddrinfo, IPv4 only).
Resolver SystemResolver();

// Source of the current UTC time, replaceable where tests control time.
using NowFn = std::function<base::TimePoint()>;

// Who sent a query; shown in log lines only.
struct Peer {
  std::string ip;
  uint16_t port = 0;
  // "('1.2.3.4', 5678)", as the log lines show a peer.
  std::string Text() const;
};

// The host table `DnsHosts`, prepared for look-ups. Keys are matched exactly
// (the query name is lower-cased, the keys are not). A value that is not a
// JSON text is malformed: kept as its compact JSON form, it never passes as an
// address, and it never names another host.
class HostTable {
 public:
  HostTable() = default;
  explicit HostTable(const nlohmann::ordered_json& hosts);
  // The value for `name`, or nullptr.
  const std::string* Find(const std::string& name) const;
  // Whether the row for `name` holds a value that is not a text.
  bool Malformed(const std::string& name) const { return malformed_.count(name) > 0; }
  size_t size() const { return rows_.size(); }

 private:
  std::unordered_map<std::string, std::string> rows_;
  std::unordered_set<std::string> malformed_;
};

// The question as read from a query.
struct Question {
  // Labels as received, in the query's letter case; a complete name ends
  // with an empty label.
  std::vector<std::string> labels;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  // The labels joined with "." (no trailing dot), lower-cased, as UTF-8
  // (each byte is one character of the same code).
  std::string name;
};

// 0 for a query to answer, else a PacketCheck reason for discarding it.
int ValidatePacket(ByteView data);
// The two flag bytes of the reply: QR set, OPCODE copied, everything else 0.
std::array<uint8_t, 2> ReplyFlags(ByteView query);
// Reads the question after the header. Reading stops at the end of the
// datagram or at a compression pointer; what was read is kept.
Question ReadQuestion(ByteView data);
// Appends the echoed question: the labels as received, a closing zero byte
// unless the labels already end with the empty one, then type A and class IN.
void WriteQuestion(const Question& q, Bytes& out);
// Appends the answer record for `address` (a dotted IPv4 text): a pointer to
// the question name, type A, class IN, TTL 0, and the four address bytes.
// Returns false and appends nothing when the text is not a valid address.
bool AppendAddress(std::string_view address, Bytes& out);

// How a query was answered.
enum class AnswerKind : uint8_t {
  kTable,      // an address row of the host table ("*" or an address)
  kAlias,      // an alias row, followed to another name
  kBlocked,    // the address 0.0.0.0
  kForwarded,  // looked up through the system's resolver
  kFailed,     // no address: a failed lookup or an invalid table value
};
// "table", "alias", "blocked", "forwarded", "failed".
std::string_view AnswerKindText(AnswerKind kind);

struct Response {
  Bytes reply;
  // The name asked for, as Question::name.
  std::string name;
  // The name finally looked up (the alias when one was followed).
  std::string lookup;
  AnswerKind answer = AnswerKind::kFailed;
  // The address given; empty when the answer holds none.
  std::string address;
};

// Builds the reply to a query that passed ValidatePacket. `answer_ip` is the
// address given for "*" rows; `arrival` is when the query came in; `now`
// measures the time spent since then.
Response BuildResponse(ByteView query, std::string_view answer_ip, const Peer& sender,
                       const HostTable& hosts, const Resolver& resolve,
                       base::TimePoint arrival = base::Clock::now(), const NowFn& now = {});

// A name from the network as a log line shows it: control characters become
// \xNN, so that a query cannot start a log line of its own.
std::string LogName(std::string_view name);

// Seconds as the log lines show them: always with a fraction ("21.0", "0.0042").
std::string SecsText(double secs);

// The bytes as a log line shows them: b'..' with \xNN for non-printable bytes.
std::string BytesText(ByteView data);

}  // namespace dns
