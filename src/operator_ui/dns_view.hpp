// What the recorders ask the name service, for the operator's page
// (www/dns.html): the latest queries and the queries per client.
//
// GET /dnsqueries.json answers
//   {"Enabled": true, "Since": "2024-01-14T17:00:00.000Z", "Total": 1234,
//    "Queries": [{"Time": "2024-01-14T18:00:00.123Z", "Client": "192.168.1.20",
//                 "Name": "guide.example.com",
//                 "Answer": "table" | "alias" | "blocked" | "forwarded" | "failed",
//                 "Address": "192.168.1.2" or null}, ...],   newest first
//    "Clients": [{"Client": "192.168.1.20", "Queries": 1200,
//                 "Last": "2024-01-14T18:00:00.123Z"}, ...], most recently heard first
//    "ClientsForgotten": 0}
// with times in UTC. "Total" and the client counts run from "Since", when the
// program started.
#pragma once

#include <string>

#include "base/http_types.hpp"
#include "dns/query_log.hpp"
#include "operator_ui/operator_host.hpp"

namespace operator_ui {

// The document above; `enabled` tells whether the name service runs.
std::string DnsQueriesJson(const dns::QueryLogView& view, bool enabled);

// GET /dnsqueries.json.
void HandleDnsQueries(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply);

}  // namespace operator_ui
