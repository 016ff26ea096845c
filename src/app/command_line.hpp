// The command line: an optional port and single-dash switches with short aliases.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct CommandLine {
  int port = 80;
  // Zero or empty values count as not given.
  std::optional<std::string> server_ip;
  std::optional<int> loglevel;
  bool force = false;
  bool ignore = false;
  std::optional<int> waitnet;
  bool noload = false;
  bool noverify = false;
  std::optional<std::string> api;
  std::optional<double> delay;  // hours
  bool holdoff = false;
  bool update = false;

  // "Namespace(port=80, server_ip=None, ...)" as printed at start.
  std::string Describe() const;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  CommandLine args;
  std::string text;  // usage and help, or usage and the error
};

ParseOutcome ParseCommandLine(const std::vector<std::string>& argv);
// The usage line, e.g. for "Fix network connection and retry.".
std::string UsageLine();

}  // namespace app
