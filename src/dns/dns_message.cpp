/*
 * Builds the reply to one DNS query: it reads the single question, answers it from a host table
 * (following at most one alias) or through a resolver, and writes a reply holding one A record
 * with TTL 0, or none. BuildResponse drives the path through ReplyFlags, ReadQuestion,
 * HostTable::Find, the resolver, WriteQuestion and AppendAddress, then sorts the outcome into an
 * AnswerKind. ValidatePacket screens a packet's header on its own; BuildResponse reads whatever
 * bytes it is given, clipping a truncated name. The remaining helpers lower-case Latin-1 names and
 * escape names, bytes and seconds for logging.
 */
#include "dns/dns_message.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dns/ip_text.hpp"

namespace dns {

namespace {

// Appends the UTF-8 form of a code point below 0x800.
void AppendCodePoint(std::string& out, unsigned cp) {
  // Emits at most two bytes, so cp must stay below 0x800; LowerLatin1 only returns values under
  // 0x100, e.g. 0xE9 becomes 0xC3 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower case of one Latin-1 character: A-Z and the accented capitals.
unsigned LowerLatin1(unsigned c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // 0xC0 to 0xDE are capitals with their lower case 0x20 above, except 0xD7, the multiplication
  // sign; e.g. 0xC9 becomes 0xE9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  return c;
}

// Lower case of a UTF-8 text for the characters of the Latin-1 range, which
// is every character a query name can hold.
std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII bytes are lowered in place; a 0xC3 lead with a continuation byte encodes U+00C0 to
    // U+00FF; any other byte, including 0xC2 sequences and stray bytes, is copied unchanged.
    if (c < 0x80) {
      out.push_back(static_cast<char>(LowerLatin1(c)));
    } else if (c == 0xC3 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Example: "\xC3\x89" gives cp 0xC9, lowered to 0xE9 and written back as 0xC3 0xA9.
      const unsigned cp = 0xC0 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      AppendCodePoint(out, LowerLatin1(cp));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

uint16_t Be16(ByteView d, size_t at) {
  // The caller must ensure at + 1 is inside d.
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}

void PutBe16(Bytes& out, unsigned v) {
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

double SecondsSince(base::TimePoint arrival, const NowFn& now) {
  // With no clock function given it reads base::Clock, so tests can pin the elapsed time by
  // passing one.
  const base::TimePoint t = now ? now() : base::Clock::now();
  return std::chrono::duration<double>(t - arrival).count();
}

}  // namespace

std::string LogName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and DEL become \xNN so a name cannot break a log line; bytes from 0x80 up pass
    // through.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string_view AnswerKindText(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kTable:
      return "table";
    case AnswerKind::kAlias:
      return "alias";
    case AnswerKind::kBlocked:
      return "blocked";
    case AnswerKind::kForwarded:
      return "forwarded";
    case AnswerKind::kFailed:
      break;
  }
  return "failed";
}

std::string SecsText(double secs) {
  std::string text = fmt::format("{}", secs);
  // A whole number formats as "2", so ".0" is appended to give "2.0"; texts holding a point, an
  // exponent, "inf" or "nan" are left as they are.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string Peer::Text() const {
  return fmt::format("('{}', {})", ip, port);
}

Resolver SystemResolver() {
  return [](const std::string& name) {
    Resolved r;
    // The C resolver would read only up to the first NUL: refuse such a name
    // rather than look up another one.
    if (name.find('\0') != std::string::npos) {
      r.error = "embedded null character";
      return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      // With EAI_SYSTEM the cause lies in errno rather than in gai_strerror, so only a fixed text
      // is kept.
      r.error = rc == EAI_SYSTEM ? std::string("system error") : std::string(gai_strerror(rc));
      return r;
    }
    // The first IPv4 entry that converts to text is taken and the rest are ignored.
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family != AF_INET || !a->ai_addr) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
        r.ok = true;
        r.address = text;
        break;
      }
    }
    ::freeaddrinfo(res);
    if (!r.ok) r.error = "no IPv4 address";
    return r;
  };
}

HostTable::HostTable(const nlohmann::ordered_json& hosts) {
  if (!hosts.is_object()) return;
  rows_.reserve(hosts.size());
  for (const auto& [key, value] : hosts.items()) {
    // A value that is not a string is stored as its JSON dump and its key marked malformed, so
    // BuildResponse will not follow it as an alias and its dump then fails IP validation.
    rows_.emplace(key, value.is_string() ? value.get<std::string>() : value.dump());
    if (!value.is_string()) malformed_.insert(key);
  }
}

const std::string* HostTable::Find(const std::string& name) const {
  const auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

int ValidatePacket(ByteView data) {
  // Checks in order: header length, QR bit set, non-zero opcode, non-zero rcode, then a question
  // count above 1; a count of zero passes.
  if (data.size() < kHeaderSize) return kPacketTooShort;
  if (data[2] & 0x80) return kPacketIsResponse;
  if (data[2] & 0x78) return kPacketBadOpcode;
  if (data[3] & 0x0F) return kPacketBadRcode;
  if (data[4] > 0 || data[5] > 1) return kPacketManyQuestions;
  return kPacketOk;
}

std::array<uint8_t, 2> ReplyFlags(ByteView query) {
  // The reply sets QR and echoes the query's opcode; the second byte 0 means no error, and
  // BuildResponse sets it to 2 when the resolver fails.
  const uint8_t opcode = query.size() > 2 ? (query[2] & 0x78) : 0;
  return {static_cast<uint8_t>(0x80 | opcode), 0x00};
}

Question ReadQuestion(ByteView data) {
  Question q;
  size_t at = kHeaderSize;
  bool complete = false;
  // Each length byte is followed by up to len bytes, clipped at the packet's end, so a truncated
  // name leaves a short last label and complete false; the terminating zero label is kept as an
  // empty entry.
  while (at < data.size()) {
    const uint8_t len = data[at];
    // A compression pointer (top bits 11) ends the name where it stands:
    // a question is the first name of a message and has nothing to point to.
    if ((len & 0xC0) == 0xC0) break;
    ++at;
    const size_t take = std::min<size_t>(len, data.size() - at);
    q.labels.emplace_back(reinterpret_cast<const char*>(data.data() + at), take);
    at += take;
    if (len == 0) {
      complete = true;
      break;
    }
  }
  // qtype and qclass are read only after a complete name with four bytes left; otherwise they keep
  // Question's defaults.
  if (complete && at + 4 <= data.size()) {
    q.qtype = Be16(data, at);
    q.qclass = Be16(data, at + 2);
  }
  // The name: labels joined with ".", each byte one Latin-1 character.
  std::string& name = q.name;
  bool first = true;
  for (const std::string& label : q.labels) {
    if (label.empty()) continue;
    if (!first) name.push_back('.');
    first = false;
    for (char ch : label) AppendCodePoint(name, LowerLatin1(static_cast<unsigned char>(ch)));
  }
  return q;
}

void WriteQuestion(const Question& q, Bytes& out) {
  for (const std::string& label : q.labels) {
    // Stops at the first empty label, the terminator ReadQuestion stored; the question is always
    // written as A and IN, whatever type was asked.
    if (label.empty()) break;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  PutBe16(out, 1);  // QTYPE A
  PutBe16(out, 1);  // QCLASS IN
}

bool AppendAddress(std::string_view address, Bytes& out) {
  if (!ValidateIpAddress(address)) return false;
  std::array<uint8_t, 4> ip{};
  size_t field = 0;
  unsigned value = 0;
  for (char c : address) {
    if (c == '.') {
      ip[field++] = static_cast<uint8_t>(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  ip[field] = static_cast<uint8_t>(value);
  // The pointer 0xC0 0x0C refers to offset 12, where WriteQuestion puts the name directly after
  // the header.
  const uint8_t record[] = {0xC0, 0x0C,              // name: the question at byte 12
                            0x00, 0x01, 0x00, 0x01,  // TYPE A, CLASS IN
                            0x00, 0x00, 0x00, 0x00,  // TTL 0
                            0x00, 0x04};             // RDLENGTH
  out.insert(out.end(), std::begin(record), std::end(record));
  out.insert(out.end(), ip.begin(), ip.end());
  return true;
}

Response BuildResponse(ByteView query, std::string_view answer_ip, const Peer& sender,
                       const HostTable& hosts, const Resolver& resolve, base::TimePoint arrival,
                       const NowFn& now) {
  Response r;
  // Debug lines are built only when they will be written.
  const bool debug = spdlog::should_log(spdlog::level::debug);
  std::array<uint8_t, 2> flags = ReplyFlags(query);
  Question q = ReadQuestion(query);
  const std::string& asked = q.name;
  r.lookup = asked;

  // One alias step: a row whose text is neither "*" nor digits and dots
  // names another host, looked up in its place.
  bool aliased = false;
  // Only one step is taken: the target is lowered but not followed again, so row "tv" to "Box"
  // makes the next lookup use "box".
  if (const std::string* value = hosts.Find(r.lookup);
      value && *value != "*" && !IsIpAddress(*value) && !hosts.Malformed(r.lookup)) {
    aliased = true;
    r.lookup = LowerText(*value);
    if (debug) {
      spdlog::debug("TOVODNS: Doing CName {} --> {} at {}", LogName(asked), LogName(r.lookup),
                    base::LocalTimeStr(arrival, true, false, false, true).text);
    }
  }

  std::optional<std::string> address;
  bool from_table = false;
  if (const std::string* value = hosts.Find(r.lookup)) {
    from_table = true;
    // A "*" row answers with the server's own answer_ip.
    const std::string_view target = *value == "*" ? answer_ip : std::string_view(*value);
    if (ValidateIpAddress(target)) {
      address = std::string(target);
    } else {
      spdlog::info("TOVODNS: {} IP validation error ({})", LogName(r.lookup), target);
    }
    if (debug) {
      spdlog::debug("TOVODNS: {} resolved to {}", LogName(r.lookup), address ? *address : "None");
    }
  } else {
    Resolved up;
    if (resolve) {
      up = resolve(r.lookup);
    } else {
      up.error = "no resolver";
    }
    // Resolver results are validated too; a text that is not IPv4 turns the lookup into a failure.
    if (up.ok && !ValidateIpAddress(up.address)) {
      up.ok = false;
      up.error = fmt::format("not an IPv4 address: {}", LogName(up.address));
    }
    const double secs = SecondsSince(arrival, now);
    if (up.ok) {
      address = up.address;
    } else {
      flags[1] = 0x02;  // RCODE 2: server failure
      if (debug) {
        spdlog::debug("TOVODNS:GHBN Error({}) {} secs {}: {}", LogName(r.lookup), SecsText(secs),
                      sender.Text(), up.error);
      }
    }
    // A lookup at or above kSlowLookupSecs is logged even when it succeeded.
    if (debug && secs >= kSlowLookupSecs) {
      spdlog::debug("TOVODNS:GHBN Info({}) {} secs {}: ", LogName(r.lookup), SecsText(secs),
                    sender.Text());
    }
  }

  if (aliased && debug) {
    spdlog::debug("TOVODNS: CName {}-->{} for {} IP={}", LogName(asked), LogName(r.lookup),
                  sender.ip, address ? *address : "None");
  }

  Bytes& out = r.reply;
  out.reserve(kHeaderSize + asked.size() + 24);
  out.push_back(query.size() > 0 ? query[0] : 0);
  out.push_back(query.size() > 1 ? query[1] : 0);
  out.push_back(flags[0]);
  out.push_back(flags[1]);
  PutBe16(out, 1);                // QDCOUNT
  PutBe16(out, address ? 1 : 0);  // ANCOUNT
  PutBe16(out, 0);                // NSCOUNT
  PutBe16(out, 0);                // ARCOUNT
  WriteQuestion(q, out);
  // If the address cannot be encoded, the low byte of ANCOUNT is cleared so the header matches the
  // empty answer; its high byte is already 0.
  if (address && !AppendAddress(*address, out)) {
    out[7] = 0;
    address.reset();
  }

  if (!address) {
    r.answer = AnswerKind::kFailed;
  } else if (*address == "0.0.0.0") {
    r.answer = AnswerKind::kBlocked;
  } else if (aliased) {
    r.answer = AnswerKind::kAlias;
  } else {
    r.answer = from_table ? AnswerKind::kTable : AnswerKind::kForwarded;
  }
  if (address) r.address = std::move(*address);
  r.name = std::move(q.name);
  return r;
}

std::string BytesText(ByteView data) {
  // Renders the bytes as a b'...' literal, escaping backslash, quote, newline, return and tab, and
  // writing other non-printable bytes as \xNN.
  std::string out = "b'";
  for (uint8_t c : data) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace dns
