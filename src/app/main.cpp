#include "app/program.hpp"

int main(int argc, char** argv) {
  return tovonc::Main(argc, argv);
}
