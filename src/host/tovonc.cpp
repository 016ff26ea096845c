#include "host/tovonc.hpp"

namespace tovonc {

int Main(int, char**) { return 0; }

}  // namespace tovonc
