// Every HTTP request starts here: routing by method and by words in the path.
#pragma once

#include "base/http_types.hpp"

namespace app {

struct Context;

void HandleRequest(Context& ctx, const base::HttpRequest& req, base::HttpReply& reply);

}  // namespace app
