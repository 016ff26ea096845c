// The Builder's view of the rest of the program, backed by the context.
#pragma once

#include <memory>

#include "orchestration/builder.hpp"

namespace tovonc {

struct Context;

std::unique_ptr<BuilderHost> MakeBuilderHost(Context& ctx);

}  // namespace tovonc
