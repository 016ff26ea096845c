// Checks of dotted IPv4 texts, shared by the name service and start-up.
#pragma once

#include <string_view>

namespace dns {

// True when the text, with every "." removed, is a non-empty run of digits.
bool IsIpAddress(std::string_view text);
// True for a dotted IPv4 address: four digit fields of at most 255, three dots.
bool ValidateIpAddress(std::string_view text);

}  // namespace dns
