// Runs the built program in a folder of its own, as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace testsupport {

class Program {
 public:
  // Copies the program and the static pages into a fresh temporary folder.
  Program();
  ~Program();

  const std::filesystem::path& dir() const { return dir_.path(); }
  int port() const { return port_; }
  // The running program's process id, -1 before Start.
  pid_t pid() const { return pid_; }

  // Writes a settings file before the start.
  void WriteSettings(const std::string& json);
  // Starts `tovo PORT args...`; returns false if it ended before answering.
  bool Start(const std::vector<std::string>& args,
             std::chrono::milliseconds wait = std::chrono::milliseconds(15000));
  // Runs to completion (for runs that end by themselves); returns the exit code.
  int Run(const std::vector<std::string>& args,
          std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  // Sends a signal and waits for the exit code (-1 on time-out).
  int Stop(int signal, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Everything the program printed so far.
  std::string Output() const;
  std::string ReadFile(const std::string& name) const;

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// The switches the tests start the program with: server address 127.0.0.1,
// go on without a network connection, wait one second for the network.
extern const std::vector<std::string> kProgramArgs;

// One raw HTTP exchange with 127.0.0.1:port; returns the whole answer.
std::string RawHttp(int port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// "GET target HTTP/1.1" with a Host header.
std::string HttpGet(int port, const std::string& target, const std::string& method = "GET");
// The status code of an answer's first line, or 0.
int StatusOf(const std::string& response);
// The reason phrase of an answer's first line.
std::string ReasonOf(const std::string& response);
// The body of an answer (after the blank line).
std::string BodyOf(const std::string& response);

}  // namespace testsupport
