/*
 * Tests how DNS datagrams are checked and answered: header validation, reading the question,
 * answers from a host table, alias rows, upstream look-ups, log text and answer-record bytes. Most
 * cases go through Handle, which runs ValidatePacket and then BuildResponse, and compare the reply
 * bytes, the looked-up name, the answer kind and the address with hand-built expectations.
 * FakeResolver replaces the host resolver so forwarded names resolve the same way every run, and
 * it records what was asked. LogCapture checks the logged lines, and an injected clock makes the
 * timings in those lines exact.
 */
#include "dns/dns_message.hpp"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/default_hosts.hpp"
#include "base/vendor.hpp"
#include "dns_test_util.hpp"

using dnstest::Bytes;
using dnstest::Query;
using namespace std::chrono_literals;

namespace {

// Address that rows with "*" are answered with; the cases compare it as the bytes 192, 168, 1, 10.
const char* kAnswerIp = "192.168.1.10";
const dns::Peer kPeer{"10.1.2.3", 5353};

nlohmann::ordered_json TestTable() {
  return nlohmann::ordered_json::parse(R"({
    "guide.channelmaster.com": "*",
    "stb.channelmaster.com": "0.0.0.0",
    "bad.example": "1.2.3",
    "lead.example": "guide.channelmaster.com",
    "chain.example": "lead.example",
    "upper.example": "OUTSIDE.Example",
    "Upper.Key": "1.1.1.1",
    "num.example": 5,
    "caf\u00e9.example": "10.0.0.7",
    "zeros.example": "010.001.000.255"
  })");
}

// Stands in for the host's resolver: knows one name, fails every other.
struct FakeResolver {
  // Only this name resolves; every other name fails with the error text that the failure log lines
  // repeat.
  std::map<std::string, std::string> known = {{"outside.example", "93.184.216.34"}};
  // Every name passed to the resolver, in order, so a test can prove that no upstream look-up
  // happened.
  std::vector<std::string> asked;

  // The returned resolver captures this, so the FakeResolver must outlive every call made through
  // it.
  dns::Resolver Fn() {
    return [this](const std::string& name) {
      asked.push_back(name);
      dns::Resolved r;
      if (auto it = known.find(name); it != known.end()) {
        r.ok = true;
        r.address = it->second;
      } else {
        r.error = "Name or service not known";
      }
      return r;
    };
  }
};

// The expected reply: header, the echoed labels, type A class IN, and the
// answer record when `ip` is given.
Bytes Reply(uint16_t id, uint8_t rcode, const std::vector<std::string>& labels,
            std::optional<std::array<uint8_t, 4>> ip) {
  // Byte 2 is always 0x80, so QR is set and none of the query's flag bits are echoed. Byte 3
  // carries the RCODE, QDCOUNT is 1 and ANCOUNT is 1 only when ip is given. Example: Reply(7, 0,
  // ...) starts 0x00 0x07 0x80 0x00 0 1 0 1.
  Bytes r = {static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             0x80,
             rcode,
             0,
             1,
             0,
             static_cast<uint8_t>(ip ? 1 : 0),
             0,
             0,
             0,
             0};
  // labels omit the root label; each one is written as its length byte followed by its text.
  for (const std::string& l : labels) {
    r.push_back(static_cast<uint8_t>(l.size()));
    r.insert(r.end(), l.begin(), l.end());
  }
  // The zero closes the name, then type 1 (A) and class 1 (IN). A query of type 28 still expects
  // type A echoed back.
  r.insert(r.end(), {0, 0, 1, 0, 1});
  if (ip) {
    // The answer's name is the pointer 0xC00C to offset 12, where the question name starts. Then
    // come type A, class IN, TTL 0 and RDLENGTH 4, followed by the four address bytes.
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4});
    r.insert(r.end(), ip->begin(), ip->end());
  }
  return r;
}

// A bare 12-byte header with only ID, both flag bytes and QDCOUNT set, used to build packets that
// Query cannot.
Bytes Header(uint16_t id, uint8_t f1, uint8_t f2, uint16_t qdcount) {
  return {static_cast<uint8_t>(id >> 8),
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
}

// a is taken by value, so the caller's bytes are not changed.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One datagram and what must come of it.
struct Case {
  const char* what;
  Bytes query;
  std::optional<Bytes> reply;  // nullopt: discarded, no reply
  // Name that was looked up: for an alias row this is the target, and it is empty for discarded
  // datagrams.
  std::string lookup;
};

// What the thread does with one datagram: check it, then answer it.
std::optional<dns::Response> Handle(const Bytes& query, const dns::HostTable& table,
                                    FakeResolver& fake, std::string_view answer_ip = kAnswerIp) {
  // A datagram that ValidatePacket rejects gets no reply at all. Every datagram it accepts gets a
  // reply.
  if (dns::ValidatePacket(query) != dns::kPacketOk) return std::nullopt;
  return dns::BuildResponse(query, answer_ip, kPeer, table, fake.Fn());
}

// The first case is written out byte by byte to show that the reply echoes the labels in the case
// they were asked, while the look-up uses lower case. Byte 2 flags 0x01 (RD), 0x02 (TC), 0x04 (AA)
// and byte 3 bits 0xF0 are all accepted. RCODE 2 marks a failed upstream look-up; RCODE 0 with no
// answer marks an unusable table value.
TEST(DnsMessage, DatagramsAndReplies) {
  // kAnswerIp as the four bytes of an A record.
  const std::array<uint8_t, 4> self = {192, 168, 1, 10};
  const Case cases[] = {
      {"vendor host in capitals with RD: found, echoed as asked",
       Query(0x1234, 0x01, 0x00, {"GUIDE", "ChannelMaster", "com", ""}),
       Bytes{0x12, 0x34, 0x80, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
             5,    'G',  'U',  'I',  'D',  'E',  13,   'C',  'h',  'a',  'n',  'n',
             'e',  'l',  'M',  'a',  's',  't',  'e',  'r',  3,    'c',  'o',  'm',
             0,    0x00, 0x01, 0x00, 0x01, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x04, 192,  168,  1,    10},
       "guide.channelmaster.com"},
      {"blocked host: one answer 0.0.0.0",
       Query(7, 0x00, 0x00, {"stb", "channelmaster", "com", ""}),
       Reply(7, 0, {"stb", "channelmaster", "com"}, std::array<uint8_t, 4>{0, 0, 0, 0}),
       "stb.channelmaster.com"},
      {"AAAA answered as A", Query(8, 0x01, 0x00, {"guide", "channelmaster", "com", ""}, 28),
       Reply(8, 0, {"guide", "channelmaster", "com"}, self), "guide.channelmaster.com"},
      {"TC set", Query(9, 0x02, 0x00, {"guide", "channelmaster", "com", ""}),
       Reply(9, 0, {"guide", "channelmaster", "com"}, self), "guide.channelmaster.com"},
      {"AA set, RA and Z set", Query(10, 0x04, 0xF0, {"guide", "channelmaster", "com", ""}),
       Reply(10, 0, {"guide", "channelmaster", "com"}, self), "guide.channelmaster.com"},
      {"unresolvable name: RCODE 2, no answer", Query(11, 0x01, 0x00, {"nothing", "invalid", ""}),
       Reply(11, 2, {"nothing", "invalid"}, std::nullopt), "nothing.invalid"},
      {"name outside the table, resolved upstream",
       Query(12, 0x01, 0x00, {"Outside", "example", ""}),
       Reply(12, 0, {"Outside", "example"}, std::array<uint8_t, 4>{93, 184, 216, 34}),
       "outside.example"},
      {"table value 1.2.3: no answer, RCODE 0", Query(13, 0, 0, {"bad", "example", ""}),
       Reply(13, 0, {"bad", "example"}, std::nullopt), "bad.example"},
      {"alias to a \"*\" row", Query(14, 0, 0, {"lead", "example", ""}),
       Reply(14, 0, {"lead", "example"}, self), "guide.channelmaster.com"},
      {"alias to an alias: no answer", Query(15, 0, 0, {"chain", "example", ""}),
       Reply(15, 0, {"chain", "example"}, std::nullopt), "lead.example"},
      {"alias lower-cased, then resolved upstream", Query(16, 0, 0, {"upper", "example", ""}),
       Reply(16, 0, {"upper", "example"}, std::array<uint8_t, 4>{93, 184, 216, 34}),
       "outside.example"},
      {"key with capitals never matches", Query(17, 0, 0, {"Upper", "Key", ""}),
       Reply(17, 2, {"Upper", "Key"}, std::nullopt), "upper.key"},
      {"value that is not a text: no answer", Query(18, 0, 0, {"num", "example", ""}),
       Reply(18, 0, {"num", "example"}, std::nullopt), "num.example"},
      {"leading zeros in the address", Query(19, 0, 0, {"zeros", "example", ""}),
       Reply(19, 0, {"zeros", "example"}, std::array<uint8_t, 4>{10, 1, 0, 255}), "zeros.example"},
      {"Latin-1 capital byte lower-cased for the look-up",
       Query(20, 0, 0, {"CAF\xC9", "example", ""}),
       Reply(20, 0, {"CAF\xC9", "example"}, std::array<uint8_t, 4>{10, 0, 0, 7}),
       "caf\xC3\xA9.example"},
      {"QR set: discarded", Query(21, 0x80, 0, {"guide", "channelmaster", "com", ""}), std::nullopt,
       ""},
      {"OPCODE 1: discarded", Query(22, 0x08, 0, {"guide", "channelmaster", "com", ""}),
       std::nullopt, ""},
      {"RCODE 1: discarded", Query(23, 0x00, 0x01, {"guide", "channelmaster", "com", ""}),
       std::nullopt, ""},
      {"QDCOUNT 2: discarded", Query(24, 0x00, 0x00, {"guide", "channelmaster", "com", ""}, 1, 2),
       std::nullopt, ""},
      {"header only, shorter than 12 bytes: discarded", Bytes{0, 25, 0, 0, 0, 1, 0, 0, 0, 0, 0},
       std::nullopt, ""},
      {"QDCOUNT 0 and nothing after the header: the empty name, sent upstream", Header(26, 0, 0, 0),
       Reply(26, 2, {}, std::nullopt), ""},
      {"QDCOUNT 0 with a question: the question is still read",
       Cat(Header(27, 0, 0, 0),
           {3,   's', 't', 'b', 13, 'c', 'h', 'a', 'n', 'n', 'e', 'l', 'm', 'a',
            's', 't', 'e', 'r', 3,  'c', 'o', 'm', 0,   0,   1,   0,   1}),
       Reply(27, 0, {"stb", "channelmaster", "com"}, std::array<uint8_t, 4>{0, 0, 0, 0}),
       "stb.channelmaster.com"},
      {"label running past the end: the bytes there are read",
       Cat(Header(28, 0, 0, 1), {7, 'o', 'u', 't', 's'}), Reply(28, 2, {"outs"}, std::nullopt),
       "outs"},
      {"name without its closing zero byte",
       Cat(Header(29, 0, 0, 1), {3,   'S', 'T', 'B', 13,  'c', 'h', 'a', 'n', 'n', 'e',
                                 'l', 'm', 'a', 's', 't', 'e', 'r', 3,   'c', 'o', 'm'}),
       Reply(29, 0, {"STB", "channelmaster", "com"}, std::array<uint8_t, 4>{0, 0, 0, 0}),
       "stb.channelmaster.com"},
      {"compression pointer ends the name",
       Cat(Header(30, 0, 0, 1), {5, 'g', 'u', 'i', 'd', 'e', 0xC0, 0x0C, 0, 1, 0, 1}),
       Reply(30, 2, {"guide"}, std::nullopt), "guide"},
      {"pointer as the first byte: the empty name", Cat(Header(31, 0, 0, 1), {0xC0, 0x0C}),
       Reply(31, 2, {}, std::nullopt), ""},
      {"records after the question are ignored",
       Cat(Query(32, 0x01, 0x00, {"guide", "channelmaster", "com", ""}),
           {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}),
       Reply(32, 0, {"guide", "channelmaster", "com"}, self), "guide.channelmaster.com"},
  };

  // One table serves every case, but each case gets a fresh FakeResolver so asked starts empty.
  const dns::HostTable table(TestTable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeResolver fake;
    const auto got = Handle(c.query, table, fake);
    // ASSERT rather than EXPECT, so *c.reply is never read when a reply was expected and none
    // came.
    ASSERT_EQ(got.has_value(), c.reply.has_value());
    if (!got) continue;
    EXPECT_EQ(got->reply, *c.reply);
    EXPECT_EQ(got->lookup, c.lookup);
  }
}

// Results: 0 accepted, 1 QR set, 2 OPCODE bits 0x78 not zero, 3 RCODE nibble not zero, 4 QDCOUNT
// above one, 5 shorter than 12 bytes. Byte 2 = 0x88 gives 1, so QR is checked before OPCODE.
// QDCOUNT 0x100 gives 4, so both count bytes are read. 0x07 with 0xF0 shows the other flag bits
// are ignored.
TEST(DnsMessage, ValidatePacketReasons) {
  struct {
    Bytes header;
    int result;
  } cases[] = {
      {Header(1, 0x00, 0x00, 1), 0},
      {Header(1, 0x80, 0x00, 1), 1},
      {Header(1, 0x08, 0x00, 1), 2},
      {Header(1, 0x78, 0x00, 1), 2},
      {Header(1, 0x88, 0x00, 1), 1},
      {Header(1, 0x00, 0x01, 1), 3},
      {Header(1, 0x00, 0x0F, 1), 3},
      {Header(1, 0x00, 0x00, 2), 4},
      {Header(1, 0x00, 0x00, 0x100), 4},
      {Header(1, 0x00, 0x00, 0), 0},
      {Header(1, 0x07, 0xF0, 1), 0},
      {Bytes{}, 5},
      {Bytes(11, 0), 5},
  };
  for (const auto& c : cases) {
    // BytesText prints the packet when a case fails.
    EXPECT_EQ(dns::ValidatePacket(c.header), c.result) << dns::BytesText(c.header);
  }
}

// An empty answering address cannot serve a "*" row. The reply keeps RCODE 0 with no answer, and
// the log shows the empty value in parentheses.
TEST(DnsMessage, StarWithoutAValidAnsweringAddressGivesNoAnswer) {
  dnstest::LogCapture log;
  const dns::HostTable table(TestTable());
  FakeResolver fake;
  const auto got = Handle(Query(5, 0, 0, {"guide", "channelmaster", "com", ""}), table, fake, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reply, Reply(5, 0, {"guide", "channelmaster", "com"}, std::nullopt));
  EXPECT_TRUE(log.Has("TOVODNS: guide.channelmaster.com IP validation error ()"));
}

// A row whose value is not a text is malformed: answered with RCODE 0 and no
// address, as an invalid address is, and never looked up as a host name.
TEST(DnsMessage, ValuesThatAreNotTextsAreInvalid) {
  const auto table_doc = nlohmann::ordered_json::parse(
      R"({"null.example": null, "true.example": true, "obj.example": {}, "arr.example": []})");
  // Rows are null, true, an object and an array; shown is the text each one is logged as.
  const dns::HostTable table(table_doc);
  for (const auto& [label, shown] : std::vector<std::pair<std::string, std::string>>{
           {"null", "null"}, {"true", "true"}, {"obj", "{}"}, {"arr", "[]"}}) {
    SCOPED_TRACE(label);
    dnstest::LogCapture log;
    FakeResolver fake;
    const auto got = Handle(Query(7, 0, 0, {label, "example", ""}), table, fake);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reply, Reply(7, 0, {label, "example"}, std::nullopt));
    // An empty list proves that the value was never sent to the resolver as a host name.
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_TRUE(log.Has("TOVODNS: " + label + ".example IP validation error (" + shown + ")"));
  }
}

// The clock is set 500 ms after arrival, so elapsed times in the lines read 0.5 secs unless a
// resolver moves it.
TEST(DnsMessage, LogLines) {
  dnstest::LogCapture log;
  const dns::HostTable table(TestTable());
  const base::TimePoint arrival = base::Clock::now();
  base::TimePoint clock = arrival + 500ms;
  // now reads clock by reference, so the slow resolver below can move time forward during a
  // look-up.
  const dns::NowFn now = [&] { return clock; };
  FakeResolver fake;

  dns::BuildResponse(Query(1, 0, 0, {"bad", "example", ""}), kAnswerIp, kPeer, table, fake.Fn(),
                     arrival, now);
  // A malformed address logs the value it rejected, then "resolved to None".
  EXPECT_TRUE(log.Has("TOVODNS: bad.example IP validation error (1.2.3)"));
  EXPECT_TRUE(log.Has("TOVODNS: bad.example resolved to None"));

  log.Clear();
  dns::BuildResponse(Query(1, 0, 0, {"chain", "example", ""}), kAnswerIp, kPeer, table, fake.Fn(),
                     arrival, now);
  // The alias line carries the arrival time, so the expected text is formatted from the same
  // TimePoint with the same LocalTimeStr arguments.
  const std::string at = base::LocalTimeStr(arrival, true, false, false, true).text;
  EXPECT_TRUE(log.Has("TOVODNS: Doing CName chain.example --> lead.example at " + at));
  EXPECT_TRUE(log.Has("TOVODNS: lead.example IP validation error (guide.channelmaster.com)"));
  // Only one alias step is taken: lead.example's value is then checked as an address, fails, and
  // the summary shows IP=None.
  EXPECT_TRUE(log.Has("TOVODNS: CName chain.example-->lead.example for 10.1.2.3 IP=None"));

  log.Clear();
  dns::BuildResponse(Query(1, 0, 0, {"lead", "example", ""}), kAnswerIp, kPeer, table, fake.Fn(),
                     arrival, now);
  // An alias that ends at a "*" row resolves to the answering address.
  EXPECT_TRUE(log.Has("TOVODNS: guide.channelmaster.com resolved to 192.168.1.10"));
  EXPECT_TRUE(log.Has(
      "TOVODNS: CName lead.example-->guide.channelmaster.com for 10.1.2.3 IP=192.168.1.10"));

  log.Clear();
  dns::BuildResponse(Query(1, 0, 0, {"nothing", "invalid", ""}), kAnswerIp, kPeer, table, fake.Fn(),
                     arrival, now);
  // A failed upstream look-up logs the name, the 0.5 secs elapsed, the requester and the
  // resolver's error text.
  EXPECT_TRUE(
      log.Has("TOVODNS:GHBN Error(nothing.invalid) 0.5 secs ('10.1.2.3', 5353): Name or service "
              "not known"));
  // A look-up that is both fast and failing gets no Info line.
  EXPECT_FALSE(log.HasPrefix("TOVODNS:GHBN Info("));

  // An upstream lookup that takes kSlowLookupSecs seconds or more is logged,
  // whether or not it succeeds.
  log.Clear();
  // The clock moves to kSlowLookupSecs + 1 s after arrival before answering; the 21.0 secs
  // expected below is that sum.
  const dns::Resolver slow = [&](const std::string& name) {
    clock = arrival + std::chrono::seconds(dns::kSlowLookupSecs) + 1s;
    return fake.Fn()(name);
  };
  dns::BuildResponse(Query(1, 0, 0, {"outside", "example", ""}), kAnswerIp, kPeer, table, slow,
                     arrival, now);
  EXPECT_TRUE(log.Has("TOVODNS:GHBN Info(outside.example) 21.0 secs ('10.1.2.3', 5353): "));

  // Names from the network never put control characters into the log.
  log.Clear();
  // The label carries a newline byte, which the log must show escaped as \x0a.
  dns::BuildResponse(Query(1, 0, 0, {"a\nb", "invalid", ""}), kAnswerIp, kPeer, table, fake.Fn(),
                     arrival, now);
  EXPECT_TRUE(log.HasPrefix("TOVODNS:GHBN Error(a\\x0ab.invalid) "));
}

// AppendAddress accepts only four dotted decimal parts, each up to 255. Leading zeros are read as
// decimal, so 010 gives 10.
TEST(DnsMessage, AnswerRecordBytes) {
  struct {
    const char* text;
    bool ok;
    std::array<uint8_t, 4> ip;
  } cases[] = {
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"010.001.000.255", true, {10, 1, 0, 255}},
      {"1.2.3", false, {}},
      {"", false, {}},
      {"256.1.1.1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 0xAA sentinel checks that the record is appended after existing bytes and that a failure
    // leaves the buffer as it was.
    Bytes out = {0xAA};
    ASSERT_EQ(dns::AppendAddress(c.text, out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, Bytes{0xAA});
      continue;
    }
    Bytes want = {0xAA, 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
    want.insert(want.end(), c.ip.begin(), c.ip.end());
    EXPECT_EQ(out, want);
  }
}

TEST(DnsMessage, QuestionReading) {
  // Labels keep their case and include the empty root label, while name is lower-cased and joined
  // with dots without a trailing dot.
  const auto q = dns::ReadQuestion(Query(1, 0, 0, {"Example", "COM", ""}, 28));
  EXPECT_EQ(q.labels, (std::vector<std::string>{"Example", "COM", ""}));
  EXPECT_EQ(q.name, "example.com");
  EXPECT_EQ(q.qtype, 28);
  EXPECT_EQ(q.qclass, 1);
}

// Uses the host's real resolver: a .invalid name fails with some error text, and a numeric address
// comes back unchanged.
TEST(DnsMessage, SystemResolver) {
  const dns::Resolver resolve = dns::SystemResolver();
  const dns::Resolved bad = resolve("tovo-test-name.invalid");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.error.empty());
  // A NUL would cut the name short for the C resolver: refused outright.
  const dns::Resolved nul = resolve(std::string("localhost\0.invalid", 18));
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.error, "embedded null character");
  const dns::Resolved literal = resolve("127.0.0.1");
  EXPECT_TRUE(literal.ok);
  EXPECT_EQ(literal.address, "127.0.0.1");
}

// The default table has to answer the guide host with the answering address.
TEST(DnsMessage, DefaultTableAnswersTheVendorHosts) {
  const dns::HostTable table(base::DefaultDnsHosts());
  FakeResolver fake;
  const auto guide = Handle(Query(1, 0x01, 0, {"guide", "channelmaster", "com", ""}), table, fake);
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->reply, Reply(1, 0, {"guide", "channelmaster", "com"},
                                std::array<uint8_t, 4>{192, 168, 1, 10}));
  EXPECT_EQ(std::string(base::kVendorGuideHost), "guide.channelmaster.com");
  // Underscore rows are never asked for; "forwarded url" ends upstream.
  const auto fwd = Handle(Query(2, 0x01, 0, {"_pool", "ntp", "org", ""}), table, fake);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->lookup, "forwarded url");
  // Byte 3 is the RCODE: 2, because the fake resolver fails every name but one.
  EXPECT_EQ(fwd->reply[3], 0x02);
}

// A "*" row reports the answering address, while other table rows report the text as written,
// leading zeros included. Aliases report the final address. Upstream failures, invalid values and
// alias chains give kFailed with an empty address.
TEST(DnsMessage, AnswerKinds) {
  struct KindCase {
    std::vector<std::string> labels;
    dns::AnswerKind answer;
    std::string address;
  };
  using dns::AnswerKind;
  const KindCase cases[] = {
      {{"GUIDE", "ChannelMaster", "com", ""}, AnswerKind::kTable, kAnswerIp},
      {{"zeros", "example", ""}, AnswerKind::kTable, "010.001.000.255"},
      {{"stb", "channelmaster", "com", ""}, AnswerKind::kBlocked, "0.0.0.0"},
      {{"lead", "example", ""}, AnswerKind::kAlias, kAnswerIp},
      {{"upper", "example", ""}, AnswerKind::kAlias, "93.184.216.34"},
      {{"outside", "example", ""}, AnswerKind::kForwarded, "93.184.216.34"},
      {{"nothing", "invalid", ""}, AnswerKind::kFailed, ""},
      {{"bad", "example", ""}, AnswerKind::kFailed, ""},
      {{"chain", "example", ""}, AnswerKind::kFailed, ""},
  };
  const dns::HostTable table(TestTable());
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.labels.front());
    FakeResolver fake;
    const auto got = Handle(Query(1, 0x01, 0x00, c.labels), table, fake);
    ASSERT_TRUE(got);
    // Compared through AnswerKindText so that a failure prints readable names.
    EXPECT_EQ(dns::AnswerKindText(got->answer), dns::AnswerKindText(c.answer));
    EXPECT_EQ(got->address, c.address);
  }
  // The name as asked, lower-cased, also when an alias was followed.
  FakeResolver fake;
  EXPECT_EQ(Handle(Query(1, 0, 0, {"Lead", "EXAMPLE", ""}), table, fake)->name, "lead.example");
}

}  // namespace
