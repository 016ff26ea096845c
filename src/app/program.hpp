// The program's main line: command line, start-up, serve loop and shutdown.
#pragma once

namespace tovonc {

int Main(int argc, char** argv);

}  // namespace tovonc
