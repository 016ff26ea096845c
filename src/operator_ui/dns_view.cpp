/*
 * Builds the name-service query page's JSON from a query-log view and sends it. HandleDnsQueries
 * takes a view from the host's query log, adds whether the service is alive, and passes the text
 * to SendJsonReply. The recent queries and the per-client lines are written in the order the view
 * holds them.
 */
#include "operator_ui/dns_view.hpp"

#include "base/json_writer.hpp"
#include "operator_ui/json_reply.hpp"

namespace operator_ui {

std::string DnsQueriesJson(const dns::QueryLogView& view, bool enabled) {
  std::string out;
  // The capacity is a guess from the item counts, so most answers are built without the string
  // growing again.
  out.reserve(256 + view.recent.size() * 160 + view.clients.size() * 96);
  base::JsonOut w(out, base::JsonLayout::kCompact);
  w.BeginObject();
  w.Member("Enabled", enabled);
  w.Member("Since", UtcMillisText(view.since));
  // Counters are widened to int64_t for the JSON writer.
  w.Member("Total", static_cast<int64_t>(view.total));
  w.Key("Queries");
  w.BeginArray();
  for (const dns::LoggedQuery& q : view.recent) {
    w.BeginObject();
    w.Member("Time", UtcMillisText(q.at));
    w.Member("Client", q.client);
    w.Member("Name", q.name);
    w.Member("Answer", dns::AnswerKindText(q.answer));
    w.Key("Address");
    // A query with no address, such as a blocked or failed one, is written as null instead of an
    // empty string.
    if (q.address.empty()) {
      w.Null();
    } else {
      w.String(q.address);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("Clients");
  w.BeginArray();
  for (const dns::ClientQueries& c : view.clients) {
    w.BeginObject();
    w.Member("Client", c.client);
    w.Member("Queries", static_cast<int64_t>(c.queries));
    w.Member("Last", UtcMillisText(c.last));
    w.EndObject();
  }
  w.EndArray();
  w.Member("ClientsForgotten", static_cast<int64_t>(view.clients_forgotten));
  w.EndObject();
  return out;
}

void HandleDnsQueries(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply) {
  const std::string body = DnsQueriesJson(host.DnsQueries().View(), host.DnsAlive());
  SendJsonReply(req, reply, body);
}

}  // namespace operator_ui
