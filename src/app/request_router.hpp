// Every HTTP request starts here: routing by method and by words in the path.
#pragma once

#include "base/http_types.hpp"

namespace tovonc {

struct Context;

void HandleRequest(Context& ctx, const HttpRequest& req, HttpReply& reply);

}  // namespace tovonc
