// Dotted IPv4 address texts.
#include "dns/ip_text.hpp"

#include <gtest/gtest.h>

namespace {

// Each case checks two things. IsIpAddress should accept any text of only digits and dots with at
// least one digit. ValidateIpAddress should also require four non-empty parts, each at most 255,
// with leading zeros allowed ("1.2.3.0004" passes).
TEST(IpText, IsIPaddrAndValidateIPaddress) {
  struct {
    const char* text;
    bool is_ip;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"010.001.000.255", true, true},
      {"192.168.1.10", true, true},
      {"256.1.1.1", true, false},
      {"1.2.3", true, false},
      {"1.2.3.4.5", true, false},
      {"1.2.3.4 ", false, false},
      {"a.b.c.d", false, false},
      {"1..2", true, false},
      {"1..2.3", true, false},
      {"1.2.3.", true, false},
      {".1.2.3", true, false},
      {"1.2.3.0004", true, true},
      {"1.2.3.99999999999999999999", true, false},
      {"", false, false},
      {"...", false, false},
      {"12", true, false},
      {"-1.2.3.4", false, false},
  };
  // The quotes around the text in each failure message make trailing spaces and empty inputs
  // visible in the report.
  for (const auto& c : cases) {
    EXPECT_EQ(dns::IsIpAddress(c.text), c.is_ip) << '"' << c.text << '"';
    EXPECT_EQ(dns::ValidateIpAddress(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
