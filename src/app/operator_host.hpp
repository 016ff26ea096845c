// The operator endpoints' view of the rest of the program, backed by the context.
#pragma once

#include <memory>

#include "operator_ui/operator_host.hpp"

namespace app {

struct Context;

std::unique_ptr<operator_ui::OperatorHost> MakeOperatorHost(Context& ctx);

}  // namespace app
