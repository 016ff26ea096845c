// A few lines of SMTP on 127.0.0.1 for the alert tests: greets, accepts
// EHLO, AUTH, MAIL, RCPT and DATA, and records the commands and the message.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orchtest {

// Handles one client at a time on a loopback port picked by the kernel. Any credentials, sender
// and recipients are accepted, except that RCPT can be refused.
class FakeSmtpServer {
 public:
  // `refuse_rcpt`: answer RCPT TO with 550.
  explicit FakeSmtpServer(bool refuse_rcpt = false) : refuse_rcpt_(refuse_rcpt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // a{} zeroes sin_port, so bind takes any free port; getsockname writes the chosen port back
    // into a, and port_ stores it in host order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    // The thread starts last, after the socket is listening and port_ and refuse_rcpt_ are set,
    // because Serve reads them.
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set first; shutdown and close make a blocked accept return a negative value, so Serve
  // returns. join still waits for a session that is in progress to end.
  ~FakeSmtpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy under mu, because the server thread may be appending at the same time.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::string Message() const {
    std::lock_guard lock(mu_);
    return message_;
  }
  // Counts accepted connections, including any that are still open.
  int Sessions() const { return sessions_.load(); }

 private:
  // Sessions run in sequence: the next accept happens only after Session returns and the socket is
  // closed, so later clients wait in the backlog of 4.
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++sessions_;
      Session(c);
      ::close(c);
    }
  }
  // MSG_NOSIGNAL makes a send to a client that hung up return an error instead of raising SIGPIPE;
  // the result is ignored.
  static void Send(int c, const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads one CR LF line; false when the peer is gone.
  static bool ReadLine(int c, std::string& buf, std::string& line) {
    for (;;) {
      // buf keeps bytes across calls. For example, buf "EHLO x\r\nMAIL" yields the line "EHLO x"
      // and leaves "MAIL" for the next call.
      const auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        line = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        return true;
      }
      char tmp[4096];
      const ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  void Session(int c) {
    std::string buf, line;
    Send(c, "220 fake.smtp ESMTP\r\n");
    while (ReadLine(c, buf, line)) {
      {
        std::lock_guard lock(mu_);
        commands_.push_back(line);
      }
      // The verb is the first four characters, case-sensitive, so "ehlo" falls through to the
      // plain 250 reply; a shorter line is taken whole.
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO") {
        Send(c, "250-fake.smtp\r\n250 AUTH PLAIN\r\n");
      } else if (verb == "AUTH") {
        // "AUTH PLAIN" has no space after index 4, so it gets 334, and the reply line is read but
        // not added to commands_. "AUTH PLAIN xyz" is accepted at once. Credentials are never
        // checked.
        if (line.find(' ', 5) == std::string::npos) {
          // "AUTH PLAIN" without the credentials: ask for them.
          Send(c, "334 \r\n");
          if (!ReadLine(c, buf, line)) return;
        }
        Send(c, "235 2.7.0 Accepted\r\n");
      } else if (verb == "MAIL") {
        Send(c, "250 OK\r\n");
      } else if (verb == "RCPT") {
        Send(c, refuse_rcpt_ ? "550 No such user\r\n" : "250 OK\r\n");
      } else if (verb == "DATA") {
        Send(c, "354 Go ahead\r\n");
        std::string data;
        // Keeps appending bytes until the collected text ends in CR LF . CR LF. Bytes already in
        // buf from an earlier read are used before recv is called again.
        while (data.size() < 5 || data.compare(data.size() - 5, 5, "\r\n.\r\n") != 0) {
          if (buf.empty()) {
            char tmp[4096];
            const ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
          }
          data += buf;
          buf.clear();
        }
        {
          std::lock_guard lock(mu_);
          message_ = data.substr(0, data.size() - 3);  // keep the final CR LF, drop ".\r\n"
        }
        Send(c, "250 OK queued\r\n");
      } else if (verb == "QUIT") {
        Send(c, "221 Bye\r\n");
        return;
      } else {
        // RSET, NOOP and any unknown verb get a plain 250.
        Send(c, "250 OK\r\n");
      }
    }
  }

  bool refuse_rcpt_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while Serve reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  // Guards commands_ and message_; it is mutable so the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::string message_;
  std::thread thread_;
};

}  // namespace orchtest
