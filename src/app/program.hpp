// The program's main line: command line, start-up, serve loop and shutdown.
#pragma once

namespace app {

int Main(int argc, char** argv);

}  // namespace app
