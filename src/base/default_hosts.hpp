// The name service's default host table.
#pragma once

#include <nlohmann/json.hpp>

namespace base {

// The default `DnsHosts` table, in its order.
nlohmann::ordered_json DefaultDnsHosts();

}  // namespace base
