// The serve loop: binds the web server and serves until a stop, binding a
// new server each time the Builder asks for a restart.
#pragma once

#include <optional>
#include <string>

namespace app {

struct Context;

// Serves until interrupted or asked to stop without a restart. False when
// the port cannot be bound; `found_ip` (this computer's address) goes into
// the advice logged then.
bool ServeUntilStopped(Context& ctx, const std::optional<std::string>& found_ip);

}  // namespace app
