#include "dns/dns_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace dns {

// One run of the thread: its own stop request, the pipe on which a stop wakes
// its receive wait at once, and the done signal that Join waits for.
struct DnsThread::Run {
  std::atomic<bool> abort{false};
  std::atomic<bool> alive{true};
  int wake_r = -1;
  int wake_w = -1;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;   // guarded by m
  std::thread thread;  // guarded by m

  Run() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r = fds[0];
      wake_w = fds[1];
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Sets the stop request and wakes the receive wait.
  void Stop() {
    abort = true;
    if (wake_w >= 0) {
      const char c = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_w, &c, 1);
    }
  }

  ~Run() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
    if (!thread.joinable()) return;
    // The last owner can be the thread itself, once the service let it go.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

struct DnsService::Shared {
  mutable std::mutex mu;
  std::string last_error = "None.";             // guarded by mu
  std::optional<base::TimePoint> last_request;  // guarded by mu
  std::shared_ptr<DnsThread::Run> current;      // guarded by mu
  // Threads started and not yet joined; guarded by mu.
  std::vector<std::shared_ptr<DnsThread::Run>> runs;
  // Valid queries since the last idle check, over all runs.
  std::atomic<long> request_counter{0};
  // The latest queries, for the operator; kept over stops and starts.
  QueryLog queries;

  // The thread's own status updates count only while it has not been asked
  // to stop, so a stop message stays in place.
  void SetError(const DnsThread::Run& run, std::string text) {
    std::lock_guard l(mu);
    if (!run.abort) last_error = std::move(text);
  }
  void NoteRequest(const DnsThread::Run& run, base::TimePoint at) {
    std::lock_guard l(mu);
    if (run.abort) return;
    last_request = at;
    if (last_error != "None.") last_error = "None.";
  }
};

bool DnsThread::Alive() const {
  return run_ && run_->alive;
}

bool DnsThread::Join(std::chrono::milliseconds timeout) const {
  if (!run_) return true;
  std::unique_lock l(run_->m);
  if (!run_->cv.wait_for(l, timeout, [&] { return run_->done; })) return false;
  // The thread has nothing left to do but return.
  if (run_->thread.joinable()) run_->thread.join();
  return true;
}

namespace {

struct ServerArgs {
  std::string listen_ip;
  std::string default_ip;
  HostTable hosts;
  int port = kDnsPort;
};

std::string SecondsText(std::chrono::milliseconds period, int count) {
  // Whole milliseconds first, so 300 one-second waits read "300".
  return fmt::format("{}", static_cast<double>(period.count()) * count / 1000.0);
}

// Answers one datagram that arrived at `arrival`.
std::string ErrnoText(int err) {
  return std::system_category().message(err);
}

// Answers one datagram that arrived at `arrival` from `from`.
void Answer(int fd, ByteView data, const sockaddr_in& from, base::TimePoint arrival,
            const std::string& answer_ip, const ServerArgs& args, const DnsService::Options& opts,
            DnsService::Shared& shared, DnsThread::Run& run) {
  const int check = ValidatePacket(data);
  if (check != kPacketOk) {
    spdlog::info("TOVODNS: Invalid DNS Packet({})... Discarding.", check);
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("  DATA: {}", BytesText(data));
    return;
  }
  shared.NoteRequest(run, arrival);
  ++shared.request_counter;

  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  const Peer peer{ip, ntohs(from.sin_port)};
  const Response resp =
      BuildResponse(data, answer_ip, peer, args.hosts, opts.resolve, arrival, opts.now);
  const double secs = std::chrono::duration<double>(opts.now() - arrival).count();
  if (secs >= kSlowSendSecs) {
    spdlog::info("TOVODNS:Slow DNS Response ({}) {} Secs {}: ", LogName(resp.lookup),
                 SecsText(secs), peer.Text());
  }
  const auto send = [&] {
    return ::sendto(fd, resp.reply.data(), resp.reply.size(), 0,
                    reinterpret_cast<const sockaddr*>(&from), sizeof(from));
  };
  ssize_t sent = send();
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The socket does not wait by itself: wait until it can take the reply.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) > 0) sent = send();
  }
  if (sent < 0) spdlog::error("TOVODNS: DNS Socket sendto() Error: {}", ErrnoText(errno));
  shared.queries.Record(arrival, from.sin_addr.s_addr, resp.name, resp.answer, resp.address);
}

// Opens the socket bound to (ip, port), not waiting on receives; -1 on failure.
int OpenSocket(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ServerRun(const std::shared_ptr<DnsService::Shared>& shared,
               const std::shared_ptr<DnsThread::Run>& run, const ServerArgs& args,
               const DnsService::Options& opts) {
  const std::string& answer_ip = args.listen_ip == "0.0.0.0" ? args.default_ip : args.listen_ip;
  const int fd = OpenSocket(args.listen_ip, args.port);
  if (fd < 0) {
    spdlog::warn("TOVODNS: Could not bind to port {}", args.port);
    spdlog::warn("TOVODNS: On Linux, dnsmasq loaded?  try 'sudo lsof -i :53' for pid");
    spdlog::warn("TOVODNS: On Windows, check firewall - allow Tovo full access");
    shared->SetError(*run, fmt::format("Could not bind to port {}", args.port));
    run->abort = true;
  } else {
    spdlog::info("TOVODNS: Waiting for DNS requests on port {}", args.port);
  }

  // Datagrams are read without waiting while they keep coming; the thread
  // waits only when none is there, for at most one receive time-out, or
  // until a stop wakes it.
  std::array<uint8_t, 512> buf{};  // longer datagrams are cut to 512 bytes
  const int timeout_ms = static_cast<int>(opts.receive_timeout.count());
  int waits = 0;  // receive waits that ended without a datagram
  while (!run->abort) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t received =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (received < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        spdlog::error("TOVODNS: DNS Socket recvfrom() Error: {}", ErrnoText(err));
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {run->wake_r, POLLIN, 0}};
      const int ready = ::poll(p, run->wake_r >= 0 ? 2 : 1, timeout_ms);
      if (run->abort) break;
      if (ready == 0 && ++waits >= opts.idle_waits) {
        if (shared->request_counter == 0) {
          const std::string text = fmt::format("No DVR DNS request for {} seconds...",
                                               SecondsText(opts.receive_timeout, waits));
          spdlog::warn("TOVODNS: {}", text);
          shared->SetError(*run, text);
        }
        shared->request_counter = 0;
        waits = 0;
      }
      continue;
    }
    const base::TimePoint arrival = opts.now();
    try {
      Answer(fd, ByteView(buf.data(), static_cast<size_t>(received)), from, arrival, answer_ip,
             args, opts, *shared, *run);
    } catch (const std::exception& e) {
      spdlog::warn("TOVODNS: Could not answer a query: {}", e.what());
    }
  }

  spdlog::info("TOVODNS: Stopping DNS & closing socket.");
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace

DnsService::DnsService() : DnsService(Options{}) {}

DnsService::DnsService(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (!options_.now) options_.now = [] { return base::Clock::now(); };
}

DnsService::~DnsService() {
  Stop();
  std::vector<std::shared_ptr<DnsThread::Run>> runs;
  {
    std::lock_guard l(shared_->mu);
    runs.swap(shared_->runs);
    shared_->current.reset();
  }
  // Threads started twice without a stop between are stopped as well.
  for (const auto& run : runs) run->Stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const auto& run : runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (DnsThread(run).Join(std::max(left, std::chrono::milliseconds(0)))) continue;
    // Held up in an upstream lookup: it owns everything it uses and ends on
    // its own.
    std::lock_guard l(run->m);
    if (run->thread.joinable()) run->thread.detach();
  }
}

DnsThread DnsService::Start(const std::string& listen_ip, const std::string& default_ip,
                            const nlohmann::ordered_json& hosts, int port) {
  auto run = std::make_shared<DnsThread::Run>();
  std::vector<std::shared_ptr<DnsThread::Run>> finished;
  {
    std::lock_guard l(shared_->mu);
    // One service thread at a time: a second start (two toggles at once)
    // would leave a thread serving that no stop reaches.
    if (const auto& current = shared_->current; current && current->alive && !current->abort) {
      spdlog::info("TOVODNS: DnsStart ignored: the DNS thread is already running");
      return DnsThread(current);
    }
    shared_->last_error = "None.";
    shared_->last_request.reset();
    // Threads that ended are joined here, outside the lock.
    auto& runs = shared_->runs;
    for (auto it = runs.begin(); it != runs.end();) {
      if (!(*it)->alive) {
        finished.push_back(std::move(*it));
        it = runs.erase(it);
      } else {
        ++it;
      }
    }
    runs.push_back(run);
    shared_->current = run;
  }
  for (const auto& f : finished) DnsThread(f).Join(std::chrono::milliseconds(100));

  ServerArgs args{listen_ip, default_ip, HostTable(hosts), port};
  {
    // The thread takes run->m to report its end, so it cannot finish before
    // its handle is stored.
    std::lock_guard l(run->m);
    run->thread = std::thread([shared = shared_, run, args = std::move(args), opts = options_] {
#ifdef __linux__
      pthread_setname_np(pthread_self(), "DNS-Server");
#endif
      try {
        ServerRun(shared, run, args, opts);
      } catch (const std::exception& e) {
        spdlog::warn("TOVODNS: DNS thread failed: {}", e.what());
      }
      {
        std::lock_guard l(run->m);
        run->done = true;
        run->alive = false;
      }
      run->cv.notify_all();
    });
  }
  spdlog::info("TOVODNS: DnsStart ListenIP={}, DefaultIP={}, Alive:{}", listen_ip, default_ip,
               run->alive ? "True" : "False");
  return DnsThread(run);
}

DnsThread DnsService::Stop(const std::optional<std::string>& message) {
  std::shared_ptr<DnsThread::Run> run;
  {
    std::lock_guard l(shared_->mu);
    shared_->last_error = message.value_or("None.");
    shared_->last_request.reset();
    run = shared_->current;
    if (run) run->Stop();
  }
  return DnsThread(run);
}

bool DnsService::Alive() const {
  std::lock_guard l(shared_->mu);
  return shared_->current && shared_->current->alive;
}

const QueryLog& DnsService::Queries() const {
  return shared_->queries;
}

DnsThread DnsService::Current() const {
  std::lock_guard l(shared_->mu);
  return DnsThread(shared_->current);
}

nlohmann::ordered_json DnsService::Status() const {
  bool alive = false;
  std::optional<base::TimePoint> last_request;
  std::string last_error;
  {
    std::lock_guard l(shared_->mu);
    alive = shared_->current && shared_->current->alive;
    last_request = shared_->last_request;
    last_error = shared_->last_error;
  }
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["_Status"] = alive ? "Enabled" : "Disabled";
  status["LastReq"] =
      last_request ? base::LocalTimeStr(*last_request, true, false, false, true).text : "Never.";
  status["LastErr"] = last_error;
  return status;
}

}  // namespace dns
