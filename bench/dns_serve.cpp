// Runs the name service alone on a port, for bench/dns_bench.sh.
//
//   dns_serve [port] [listen-address]      (defaults: 5353 127.0.0.1)
//
// The table is the default host table; "*" rows answer with the listen
// address. Names outside the table are not looked up: they fail at once, so a
// run never sends lookups to the machine's resolver. Ends on SIGINT/SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "base/default_hosts.hpp"
#include "dns/dns_server.hpp"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 5353;
  const std::string listen = argc > 2 ? argv[2] : "127.0.0.1";
  spdlog::set_pattern("%v");
  spdlog::set_level(spdlog::level::info);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked here so that every thread leaves them to sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dns::DnsService::Options options;
  options.resolve = [](const std::string&) {
    dns::Resolved r;
    r.error = "not looked up in a benchmark";
    return r;
  };
  dns::DnsService dns(options);
  const dns::DnsThread thread = dns.Start(listen, listen, base::DefaultDnsHosts(), port);
  if (thread.Join(std::chrono::milliseconds(200))) {  // ended at once: the bind failed
    std::cerr << dns.Status().dump() << std::endl;
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  dns.Stop();
  thread.Join(std::chrono::seconds(2));
  std::cout << dns.Status().dump() << std::endl;
  return 0;
}
