// The name service's query log: the ring keeps the newest queries in order
// as it wraps, names are bounded and shown as text, clients are counted in a
// fixed table, and readers always see whole records while the service writes.
#include "dns/query_log.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using dns::AnswerKind;

const base::TimePoint kStart = base::TimePoint() + 1700000000s;

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(QueryLog, KeepsTheNewestQueriesAsItWrapsAndCountsEveryClient) {
  dns::QueryLog log(kStart);
  EXPECT_EQ(log.View().total, 0u);
  EXPECT_TRUE(log.View().recent.empty());

  const char* clients[] = {"192.168.1.20", "192.168.1.21", "10.0.0.5"};
  const size_t n = dns::kQueryLogSize + 5;
  for (size_t i = 0; i < n; ++i) {
    const auto kind = i % 2 ? AnswerKind::kBlocked : AnswerKind::kTable;
    log.Record(kStart + std::chrono::seconds(i), Ip(clients[i % 3]), fmt::format("q{}.example", i),
               kind, i % 2 ? "0.0.0.0" : "192.168.1.2");
  }

  const dns::QueryLogView v = log.View();
  EXPECT_EQ(v.since, kStart);
  EXPECT_EQ(v.total, n);
  ASSERT_EQ(v.recent.size(), dns::kQueryLogSize);
  // Newest first; the five oldest are gone.
  for (size_t k = 0; k < v.recent.size(); ++k) {
    const size_t i = n - 1 - k;
    SCOPED_TRACE(i);
    const dns::LoggedQuery& q = v.recent[k];
    EXPECT_EQ(q.name, fmt::format("q{}.example", i));
    EXPECT_EQ(q.at, kStart + std::chrono::seconds(i));
    EXPECT_EQ(q.client, clients[i % 3]);
    EXPECT_EQ(q.answer, i % 2 ? AnswerKind::kBlocked : AnswerKind::kTable);
    EXPECT_EQ(q.address, i % 2 ? "0.0.0.0" : "192.168.1.2");
  }

  // Every query counts, also those the ring no longer holds; the most
  // recently heard client comes first.
  ASSERT_EQ(v.clients.size(), 3u);
  EXPECT_EQ(v.clients[0].client, clients[(n - 1) % 3]);
  EXPECT_EQ(v.clients[0].last, kStart + std::chrono::seconds(n - 1));
  uint64_t sum = 0;
  for (const auto& c : v.clients) sum += c.queries;
  EXPECT_EQ(sum, n);
  EXPECT_EQ(v.clients[2].client, clients[(n - 3) % 3]);
  EXPECT_EQ(v.clients[2].queries, n / 3);
  EXPECT_EQ(v.clients_forgotten, 0u);
}

TEST(QueryLog, NamesAreBoundedAndShownAsText) {
  dns::QueryLog log(kStart);
  // A malformed query can carry a name of hundreds of bytes; "é" is two.
  std::string long_name(dns::kLoggedNameBytes - 1, 'a');
  long_name += "\xc3\xa9tc";
  log.Record(kStart, Ip("10.0.0.1"), long_name, AnswerKind::kFailed, "");
  log.Record(kStart, Ip("10.0.0.1"), "a\x01\nb.<i>x</i>", AnswerKind::kForwarded, "93.184.216.34");

  const auto v = log.View();
  ASSERT_EQ(v.recent.size(), 2u);
  EXPECT_EQ(v.recent[0].name, "a\\x01\\x0ab.<i>x</i>");
  EXPECT_EQ(v.recent[0].address, "93.184.216.34");
  // Cut before the "é" rather than inside it, and marked as cut.
  EXPECT_EQ(v.recent[1].name, std::string(dns::kLoggedNameBytes - 1, 'a') + "\xe2\x80\xa6");
  EXPECT_EQ(v.recent[1].address, "");
}

TEST(QueryLog, TheClientHeardFromLeastRecentlyMakesRoom) {
  dns::QueryLog log(kStart);
  for (size_t i = 0; i < dns::kQueryLogClients; ++i) {
    log.Record(kStart + std::chrono::seconds(i), Ip(fmt::format("10.0.1.{}", i).c_str()), "x",
               AnswerKind::kTable, "1.2.3.4");
  }
  // 10.0.1.0 asks again, so 10.0.1.1 is now the one heard from least recently.
  log.Record(kStart + 100s, Ip("10.0.1.0"), "x", AnswerKind::kTable, "1.2.3.4");
  log.Record(kStart + 101s, Ip("10.0.2.1"), "x", AnswerKind::kTable, "1.2.3.4");

  const auto v = log.View();
  EXPECT_EQ(v.clients.size(), dns::kQueryLogClients);
  EXPECT_EQ(v.clients_forgotten, 1u);
  EXPECT_EQ(v.clients[0].client, "10.0.2.1");
  EXPECT_EQ(v.clients[0].queries, 1u);
  EXPECT_EQ(v.clients[1].client, "10.0.1.0");
  EXPECT_EQ(v.clients[1].queries, 2u);
  for (const auto& c : v.clients) EXPECT_NE(c.client, "10.0.1.1");
}

// The service's thread writes while operator requests read: each record a
// reader sees is whole (its name, client and address belong together), the
// newest come first without gaps, and the totals only grow.
TEST(QueryLogThreaded, ReadersSeeWholeRecordsWhileTheServiceWrites) {
  dns::QueryLog log(kStart);
  constexpr uint32_t kQueries = 20000;
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (uint32_t i = 0; i < kQueries; ++i) {
      const uint32_t client = htonl(0x0A000000u | (i % 7));
      const std::string name = fmt::format("n{}.c{}.example", i, i % 7);
      const std::string address = fmt::format("10.9.{}.{}", (i / 256) % 256, i % 256);
      log.Record(kStart + std::chrono::milliseconds(i), client, name, AnswerKind::kForwarded,
                 address);
    }
    done = true;
  });

  auto reader = [&] {
    uint64_t last_total = 0;
    int views = 0;
    while (!done || views < 2) {
      const auto v = log.View();
      ++views;
      ASSERT_GE(v.total, last_total);
      last_total = v.total;
      ASSERT_EQ(v.recent.size(), std::min<uint64_t>(v.total, dns::kQueryLogSize));
      for (size_t k = 0; k < v.recent.size(); ++k) {
        const uint32_t i = static_cast<uint32_t>(v.total - 1 - k);
        const dns::LoggedQuery& q = v.recent[k];
        ASSERT_EQ(q.name, fmt::format("n{}.c{}.example", i, i % 7));
        ASSERT_EQ(q.client, fmt::format("10.0.0.{}", i % 7));
        ASSERT_EQ(q.address, fmt::format("10.9.{}.{}", (i / 256) % 256, i % 256));
        ASSERT_EQ(q.at, kStart + std::chrono::milliseconds(i));
      }
      uint64_t counted = 0;
      for (const auto& c : v.clients) counted += c.queries;
      ASSERT_EQ(counted, v.total);
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(log.View().total, kQueries);
}

}  // namespace
