/*
 * Records each answered query and serves copies of the log. Record writes the ring slot picked by
 * the running total and updates the per-client counts, all under mu_. View copies the ring and the
 * client table under the same lock, then formats addresses and names and sorts the clients after
 * letting it go. Names are cut only on UTF-8 sequence boundaries and marked when cut.
 */
#include "dns/query_log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace dns {

namespace {

// The longest start of `text` that fits `limit` bytes without splitting a
// UTF-8 sequence.
size_t CutLength(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string IpText(uint32_t ip_network_order) {
  in_addr a{};
  a.s_addr = ip_network_order;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

}  // namespace

QueryLog::QueryLog(base::TimePoint since) : since_(since) {}

void QueryLog::Record(base::TimePoint at, uint32_t client_ip, std::string_view name,
                      AnswerKind answer, std::string_view address) {
  const size_t name_len = CutLength(name, kLoggedNameBytes);
  const size_t address_len = std::min(address.size(), kAddressBytes);
  std::lock_guard l(mu_);
  // The slot is chosen before the increment, so with total_ at 200 the write reuses ring_[0] and
  // overwrites the oldest query.
  Slot& s = ring_[total_ % kQueryLogSize];
  ++total_;
  s.at = at;
  s.client_ip = client_ip;
  s.answer = answer;
  s.cut = name_len < name.size();
  s.name_len = static_cast<uint16_t>(name_len);
  std::memcpy(s.name.data(), name.data(), name_len);
  s.address_len = static_cast<uint8_t>(address_len);
  std::memcpy(s.address.data(), address.data(), address_len);

  // A recorder asks again and again: its slot is usually the last one used.
  size_t c = last_client_;
  if (c >= client_count_ || clients_[c].ip != client_ip) {
    c = 0;
    while (c < client_count_ && clients_[c].ip != client_ip) ++c;
    if (c == client_count_) {
      if (client_count_ < kQueryLogClients) {
        ++client_count_;
      } else {
        // Every slot is taken: the client with the oldest last time is replaced, and on a tie the
        // earliest index wins.
        c = 0;
        for (size_t i = 1; i < kQueryLogClients; ++i) {
          if (clients_[i].last < clients_[c].last) c = i;
        }
        ++clients_forgotten_;
      }
      clients_[c] = ClientSlot{client_ip, 0, at};
    }
    last_client_ = c;
  }
  ++clients_[c].queries;
  clients_[c].last = at;
}

QueryLogView QueryLog::View() const {
  std::vector<Slot> slots;
  slots.reserve(kQueryLogSize);
  std::array<ClientSlot, kQueryLogClients> clients;
  size_t client_count = 0;
  QueryLogView view;
  view.since = since_;
  {
    std::lock_guard l(mu_);
    view.total = total_;
    view.clients_forgotten = clients_forgotten_;
    // Newest first.
    const uint64_t held = std::min<uint64_t>(total_, kQueryLogSize);
    // Walks back from the last written slot: with total_ at 205, k=1 reads ring_[4] and k=200
    // reads ring_[5].
    for (uint64_t k = 1; k <= held; ++k) slots.push_back(ring_[(total_ - k) % kQueryLogSize]);
    client_count = client_count_;
    std::copy_n(clients_.begin(), client_count, clients.begin());
  }

  view.recent.reserve(slots.size());
  for (const Slot& s : slots) {
    LoggedQuery q;
    q.at = s.at;
    q.client = IpText(s.client_ip);
    q.name = LogName(std::string_view(s.name.data(), s.name_len));
    // The UTF-8 ellipsis is added after escaping, so it is not turned into \xNN, and it marks a
    // cut name.
    if (s.cut) q.name += "\xe2\x80\xa6";
    q.answer = s.answer;
    q.address.assign(s.address.data(), s.address_len);
    view.recent.push_back(std::move(q));
  }
  std::sort(clients.begin(), clients.begin() + static_cast<std::ptrdiff_t>(client_count),
            [](const ClientSlot& a, const ClientSlot& b) { return a.last > b.last; });
  view.clients.reserve(client_count);
  for (size_t i = 0; i < client_count; ++i) {
    view.clients.push_back({IpText(clients[i].ip), clients[i].queries, clients[i].last});
  }
  return view;
}

}  // namespace dns
