// The Builder's view of the rest of the program, backed by the context.
#pragma once

#include <memory>

#include "orchestration/builder.hpp"

namespace app {

struct Context;

std::unique_ptr<orchestration::BuilderHost> MakeBuilderHost(Context& ctx);

}  // namespace app
