/*
 * Finds the local IPv4 address by asking the kernel which source address a connected UDP socket
 * would use. Retries once a second until it gets an address or the tries run out.
 */
#include "base/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

namespace base {

namespace {

std::optional<std::string> ProbeAddress() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    spdlog::debug("  get_ip = {}", std::strerror(errno));
    return std::nullopt;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.255.255.255", &peer.sin_addr);
  std::optional<std::string> out;
  // Connecting a UDP socket sends nothing; it only picks the outgoing interface.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    // getsockname reports the local address the kernel picked for that route. Each failing step
    // logs errno at debug level and leaves the result empty.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &self.sin_addr, text, sizeof(text));
      out = text;
    } else {
      spdlog::debug("  get_ip = {}", std::strerror(errno));
    }
  } else {
    spdlog::debug("  get_ip = {}", std::strerror(errno));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> WaitForNetwork(
    int attempts, const std::function<void(std::chrono::milliseconds)>& sleep) {
  // Counts down from attempts to 0, which gives attempts + 1 tries; a negative count makes no try
  // at all. The wait also follows the last failed try. A given sleep function replaces the thread
  // sleep, so callers control the wait.
  for (int i = attempts; i >= 0; --i) {
    if (auto ip = ProbeAddress()) return ip;
    spdlog::debug("  Waiting for network {}", i);
    if (sleep) {
      sleep(std::chrono::milliseconds(1000));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return std::nullopt;
}

}  // namespace base
