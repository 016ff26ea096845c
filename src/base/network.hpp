// Finding this computer's own IPv4 address.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace base {

// The address the system would send from (no datagram is sent); `attempts` + 1
// tries, 1 s apart. nullopt when every try failed.
std::optional<std::string> WaitForNetwork(
    int attempts = 30, const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);

}  // namespace base
