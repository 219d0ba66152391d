#include <iostream>
#include <string>
#include <vector>

#include "src/bin/vexa_devtool/dispatcher.h"
#include "src/deploy/world.h"

int main(int argc, char** argv) {
  // Arguments are handed on as the bytes they are.
  std::vector<std::string> args(argv + 1, argv + argc);
  vexa::devtool::Io io{std::cout, std::cerr};
  // The program's one world: the real machine, the files beside the program and
  // the account service it was built for.
  vexa::desktop::World world(vexa::desktop::Env::system(), vexa::desktop::ProgramFolders::from_process(),
                             vexa::desktop::AccountService::built_in());
  return vexa::devtool::run(args, io, world);
}
