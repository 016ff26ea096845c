/*
 * Passes argc and argv to app::Main and returns its exit code.
 */
#include "app/program.hpp"

int main(int argc, char** argv) {
  return app::Main(argc, argv);
}
