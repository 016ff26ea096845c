/*
 * Checks dotted IPv4 texts: IsIpAddress only screens the characters, and ValidateIpAddress builds
 * on it by splitting at each dot and counting the fields.
 */
#include "dns/ip_text.hpp"

namespace dns {

bool IsIpAddress(std::string_view text) {
  bool digit = false;
  for (char c : text) {
    if (c == '.') continue;
    if (c < '0' || c > '9') return false;
    digit = true;
  }
  return digit;
}

bool ValidateIpAddress(std::string_view text) {
  if (!IsIpAddress(text)) return false;
  int fields = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view field =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (field.empty()) return false;
    unsigned value = 0;
    for (char c : field) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit stops long fields early: "0256" fails at its fourth digit,
      // while leading zeros as in "007" pass.
      if (value > 255) return false;
    }
    ++fields;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return fields == 4;
}

}  // namespace dns
