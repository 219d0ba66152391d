#include <iostream>
#include <string>
#include <vector>

#include "src/bin/vexa_devtool/dispatcher.h"

int main(int argc, char** argv) {
  // Arguments are handed on as the bytes they are.
  std::vector<std::string> args(argv + 1, argv + argc);
  vexa::devtool::Io io{std::cout, std::cerr};
  return vexa::devtool::run(args, io);
}
