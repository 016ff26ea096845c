// Fuzz target: the DNS query check, the question reader and the reply builder.
// Every datagram that passes the check must give a well-formed reply that
// echoes the same question.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/dns_message.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzzing::Check;

const dns::HostTable& Table() {
  static const dns::HostTable table(nlohmann::ordered_json::parse(R"({
    "guide.channelmaster.com": "*",
    "stb.channelmaster.com": "0.0.0.0",
    "a": "*",
    "b": "1.2.3",
    "c": "a",
    "d": "c",
    "e": "B",
    "f": "999.1.1.1",
    "g": 7,
    "caf\u00e9": "10.0.0.1",
    "": "*"
  })"));
  return table;
}

// Resolves names of an even length, fails the others; never leaves the process.
dns::Resolved FakeResolve(const std::string& name) {
  dns::Resolved r;
  if (name.size() % 2 == 0) {
    r.ok = true;
    r.address = "10.20.30.40";
  } else {
    r.error = "Name or service not known";
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Datagrams are at most 512 bytes when they reach the reader.
  if (size > 512) size = 512;
  const dns::ByteView query(data, size);
  const int check = dns::ValidatePacket(query);
  Check(check >= 0 && check <= 5);
  if (check != dns::kPacketOk) return 0;

  const char* answer_ips[] = {"192.168.1.10", "", "1.2.3", "0.0.0.0"};
  const std::string_view answer_ip = answer_ips[data[1] % 4];
  const dns::Response r =
      dns::BuildResponse(query, answer_ip, dns::Peer{"10.0.0.2", 5353}, Table(), FakeResolve);

  const dns::Bytes& reply = r.reply;
  Check(reply.size() >= dns::kHeaderSize + 5);
  Check(reply[0] == data[0] && reply[1] == data[1]);
  Check(reply[2] == 0x80 && (reply[3] == 0x00 || reply[3] == 0x02));
  Check(reply[4] == 0 && reply[5] == 1 && reply[6] == 0 && reply[7] <= 1);
  Check(reply[8] == 0 && reply[9] == 0 && reply[10] == 0 && reply[11] == 0);

  // The echoed question reads back as the same name, complete, type A class IN.
  const dns::Question asked = dns::ReadQuestion(query);
  const dns::Question echoed = dns::ReadQuestion(reply);
  Check(echoed.name == asked.name);
  Check(!echoed.labels.empty() && echoed.labels.back().empty());
  Check(echoed.qtype == 1 && echoed.qclass == 1);
  size_t question = 0;
  for (const std::string& l : echoed.labels) question += 1 + l.size();
  const size_t answer = reply[7] ? 16 : 0;
  Check(reply.size() == dns::kHeaderSize + question + 4 + answer);
  if (answer) {
    const uint8_t* a = reply.data() + dns::kHeaderSize + question + 4;
    const uint8_t head[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
    Check(std::equal(std::begin(head), std::end(head), a));
  }
  return 0;
}
