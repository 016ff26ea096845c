/*
 * Checks the text formatters in base::util (local time, durations, minutes and seconds, version
 * numbers) against fixed instants under a pinned TZ, then checks the return codes of
 * base::TestWebServer against a loopback server that handles one connection. ZoneGuard sets TZ for
 * one scope and puts the previous value back, so one test's zone does not carry into the next.
 * TinyServer is listening by the time its constructor returns, and its destructor shuts the
 * listening socket down before joining the thread that serves the connection.
 */
#include "base/util.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"

using namespace std::chrono;

namespace {

// Runs the test body with the given TZ and restores the old one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Records whether TZ was set at all, so the destructor can tell an unset TZ from one that held
    // some value.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library read TZ again; without it the new zone may not take effect for
    // later local-time conversions.
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    // Called again after restoring, so the next test formats in the restored zone and not in the
    // one this guard set.
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// sys_days counts days in UTC, so the result is a UTC instant; At(2024, 1, 14, 20, 30, 45) is
// 20:30:45 UTC, which EST+5 shows as 15:30:45.
base::TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  const auto date = sys_days(year(y) / month(m) / day(d));
  return date + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(LocalTimeStr, AllSixForms) {
  // In a POSIX TZ string a positive offset lies west of UTC, so +5 is UTC-5 and every case expects
  // offset_minutes of -300.
  ZoneGuard tz("EST+5");  // a fixed zone named EST, five hours west
  const auto t = At(2024, 1, 14, 20, 30, 45);
  struct Case {
    bool sec, date, zone, wday;
    const char* text;
  } cases[] = {
      {false, true, true, true, "Sun 01-14 15:30(EST)"},
      {true, true, true, true, "Sun 01-14 15:30:45(EST)"},
      {false, true, true, false, "2024-01-14 15:30(EST)"},
      {true, true, false, true, "Sun 01-14 15:30:45"},
      {false, true, false, true, "Sun 01-14 15:30"},
      {true, false, false, true, "15:30:45"},
      {false, false, true, true, "15:30(EST)"},
      {false, false, false, true, "15:30"},
  };
  for (const auto& c : cases) {
    const auto r = base::LocalTimeStr(t, c.sec, c.date, c.zone, c.wday);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.offset_minutes, -300);
  }
}

TEST(LocalTimeStr, OffsetTruncatesTowardZero) {
  {
    // A negative POSIX offset lies east: 5:45 east gives +345 minutes, so midnight UTC shows as
    // 05:45.
    ZoneGuard tz("NPT-5:45");
    const auto r = base::LocalTimeStr(At(2024, 1, 14, 0, 0, 0));
    EXPECT_EQ(r.offset_minutes, 345);
    EXPECT_EQ(r.text, "Sun 01-14 05:45(NPT)");
  }
  {
    // 30 minutes 30 seconds west is -30.5 minutes; the expected -30 is cut toward zero, not
    // floored to -31. The expected text 00:30:00, rather than the exact 00:29:30, follows the cut
    // offset.
    ZoneGuard tz("ODD+0:30:30");  // 30.5 minutes west
    const auto r = base::LocalTimeStr(At(2024, 1, 14, 1, 0, 0), true);
    EXPECT_EQ(r.offset_minutes, -30);
    EXPECT_EQ(r.text, "Sun 01-14 00:30:00(ODD)");
  }
}

TEST(DurationStr, Forms) {
  EXPECT_EQ(base::DurationStr(hours(1) + minutes(2) + seconds(3)), "1:02:03");
  // The fraction appears only when the microseconds are non-zero and is always six digits;
  // 12,345,678 microseconds adds 12 seconds with .345678.
  EXPECT_EQ(base::DurationStr(minutes(5) + microseconds(12'345'678)), "0:05:12.345678");
  EXPECT_EQ(base::DurationStr(days(1) + hours(1) + minutes(2) + seconds(3) + microseconds(5)),
            "1 day, 1:02:03.000005");
  EXPECT_EQ(base::DurationStr(days(2) + seconds(5)), "2 days, 0:00:05");
  EXPECT_EQ(base::DurationStr(microseconds(0)), "0:00:00");
}

TEST(MinSecStr, Forms) {
  EXPECT_EQ(base::MinSecStr(seconds(754)), "12:34s");
  EXPECT_EQ(base::MinSecStr(hours(2) + minutes(5) + seconds(3)), "125:03s");
  // Minutes are not wrapped at the hour (125:03s), but whole days are dropped, so one day and five
  // seconds gives 00:05s; 2.5 seconds is cut to 00:02s.
  EXPECT_EQ(base::MinSecStr(days(1) + seconds(5)), "00:05s");
  EXPECT_EQ(base::MinSecStr(hours(1)), "60:00s");
  EXPECT_EQ(base::MinSecStr(milliseconds(2500)), "00:02s");
}

// The expected values keep the first dot and join every later digit after it: "3.8.10" gives
// 3.810, "V1.40 2024-Jan-14" gives 1.40202414, and text with no digits gives 0.
TEST(VersionStringToFloat, Table) {
  struct {
    const char* text;
    double value;
  } cases[] = {{"3.8.10", 3.81},
               {"9.5.0", 9.5},
               {"10.0.1", 10.01},
               {"3.10.2", 3.102},
               {"V1.40 2024-Jan-14", 1.40202414},
               {"7", 7.0},
               {"", 0.0},
               {"abc", 0.0},
               {"1.2.3.4", 1.234},
               {".5", 0.5},
               {"2.", 2.0}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(base::VersionStringToFloat(c.text), c.value) << c.text;
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/settings_store.hpp"
#include "support/support.hpp"

namespace {

// A listening socket on loopback that answers each connection with `reply`
// (or never answers when `reply` is empty) until destroyed.
class TinyServer {
 public:
  // The address is zero-initialised, so sin_port is 0 and the kernel picks a free port, which
  // getsockname reads back into port_.
  explicit TinyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves exactly one connection: it reads once, answers if it has a reply, then
    // closes.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!::recv(c, buf, sizeof(buf), 0);
      if (!reply_.empty()) (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // With no reply it holds the connection open for 3 seconds, long enough for the client to
      // give up waiting first.
      std::this_thread::sleep_for(std::chrono::milliseconds(reply_.empty() ? 3000 : 10));
      ::close(c);
    });
  }
  // Shutting the socket down before joining is meant to wake a thread still blocked in accept when
  // no client ever connected.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TestWebServer, AnswersTimeoutsAndFailures) {
  {
    TinyServer s("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    // A 404 and a 500 both give 0: any HTTP answer counts, whatever its status.
    EXPECT_EQ(base::TestWebServer("127.0.0.1:" + std::to_string(s.port())), 0);
  }
  {
    TinyServer s("HTTP/1.0 500 Oops\r\n\r\n");
    EXPECT_EQ(base::TestWebServer("127.0.0.1:" + std::to_string(s.port())), 0);
  }
  // Nothing listens on this port, so the connection is refused; the test expects -2, while a
  // server that accepts but never answers gives -1.
  EXPECT_EQ(base::TestWebServer("127.0.0.1:" + std::to_string(testsupport::FreeTcpPort())), -2);
  {
    TinyServer s("");  // accepts, never answers
    EXPECT_EQ(base::TestWebServer("127.0.0.1:" + std::to_string(s.port())), -1);
  }
}

}  // namespace
