/*
 * Runs the built program as a child process in the directory dir(), on a free TCP port, with
 * optional settings written there first. Start forks through Spawn, then polls until the child
 * either exits or answers an HTTP HEAD on its port. Stop and Run wait through WaitExit and fall
 * back to SIGKILL once a limit passes. The raw HTTP helpers talk to the child over loopback
 * sockets and split a reply into parts without a parser.
 */
#include "support/program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TOVO_BINARY
#error "TOVO_BINARY must name the built program"
#endif

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono;

// Copies the binary into dir() and makes it owner-executable, and copies the www tree from the
// source directory when that tree exists.
Program::Program() : port_(FreeTcpPort()) {
  fs::copy_file(TOVO_BINARY, dir() / "tovo");
  fs::permissions(dir() / "tovo", fs::perms::owner_all, fs::perm_options::add);
  const fs::path www = fs::path(TOVO_SOURCE_DIR) / "www";
  if (fs::exists(www)) fs::copy(www, dir(), fs::copy_options::recursive);
}

Program::~Program() {
  // A child still running at destruction is killed outright, with no request to stop first.
  if (pid_ > 0) Stop(SIGKILL, milliseconds(5000));
}

void Program::WriteSettings(const std::string& json) {
  std::ofstream(dir() / "tovo.json", std::ios::binary) << json;
}

// In the child, stdout and stderr are appended to stdout.txt in dir, stdin reads /dev/null, and
// the working directory becomes "/". Exit code 127 means execv failed.
static pid_t Spawn(const fs::path& dir, int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {(dir / "tovo").string(), std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    (void)!::chdir("/");
    // Nothing leaves the machine: no update site, name service on a free port.
    ::setenv("TOVO_UPDATE_SITE", "http://127.0.0.1:1", 1);
    ::setenv("TOVO_CM_SERVER", "127.0.0.1:1", 0);  // unless the test names its own
    ::setenv("TOVO_DNS_PORT", std::to_string(FreeUdpPort()).c_str(), 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  return pid;
}

// Polls waitpid every 20 ms until limit. It returns the exit status, or 128 plus the signal number
// for a signalled child (SIGKILL gives 137), or -1 on timeout.
static int WaitExit(pid_t pid, milliseconds limit) {
  const auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

// The child counts as ready once it answers a HEAD request with any HTTP status line. A child that
// exits first is reaped and gives false. On timeout pid_ stays set, so Stop or the destructor
// still ends the child.
bool Program::Start(const std::vector<std::string>& args, milliseconds wait) {
  pid_ = Spawn(dir(), port_, args);
  const auto until = steady_clock::now() + wait;
  while (steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    const std::string r = RawHttp(port_, "HEAD / HTTP/1.0\r\n\r\n", milliseconds(500));
    if (StatusOf(r) != 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Waits for a child that should exit by itself. On timeout it is killed and reaped so no zombie
// remains, and -1 is returned.
int Program::Run(const std::vector<std::string>& args, milliseconds limit) {
  const pid_t pid = Spawn(dir(), port_, args);
  const int code = WaitExit(pid, limit);
  if (code == -1) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, milliseconds(5000));
  }
  return code;
}

// Sends signal first and falls back to SIGKILL. The code returned is that of the first wait, so -1
// means the process did not exit within limit.
int Program::Stop(int signal, milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int code = WaitExit(pid_, limit);
  if (code == -1) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, milliseconds(5000));
  }
  pid_ = -1;
  return code;
}

std::string Program::Output() const {
  return ReadFile("stdout.txt");
}

std::string Program::ReadFile(const std::string& name) const {
  std::ifstream in(dir() / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends request on a new loopback connection and reads until the peer closes, an error occurs or
// limit passes; a failed connect gives an empty string. MSG_NOSIGNAL stops a peer that closed
// early from raising SIGPIPE here.
std::string RawHttp(int port, const std::string& request, milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  const auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const int left =
        static_cast<int>(duration_cast<milliseconds>(until - steady_clock::now()).count());
    // Waits at least 1 ms, so the last poll before the deadline still waits briefly.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string HttpGet(int port, const std::string& target, const std::string& method) {
  return RawHttp(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

const std::vector<std::string> kProgramArgs = {"-s", "127.0.0.1", "-i", "-w", "1"};

std::string ReasonOf(const std::string& response) {
  const std::string line = response.substr(0, response.find("\r\n"));
  // The search starts at index 9, past "HTTP/1.1 ", so the space found is the one after the code:
  // "HTTP/1.1 404 Not Found" gives "Not Found".
  const size_t sp = line.find(' ', 9);
  return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

int StatusOf(const std::string& response) {
  if (response.rfind("HTTP/", 0) != 0) return 0;
  const size_t sp = response.find(' ');
  if (sp == std::string::npos) return 0;
  // atoi reads the digits after the first space and stops at the next space.
  return std::atoi(response.c_str() + sp + 1);
}

std::string BodyOf(const std::string& response) {
  // Returns everything after the first blank line as received, so a chunked body keeps its chunk
  // framing.
  const size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

}  // namespace testsupport
