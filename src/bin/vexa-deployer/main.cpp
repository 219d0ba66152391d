#include "src/app/run.h"
#include "src/deploy/world.h"

int main() {
  // The program's one world: the real machine, the files beside the program and
  // the account service it was built for.
  vexa::desktop::World world(vexa::desktop::Env::system(), vexa::desktop::ProgramFolders::from_process(),
                             vexa::desktop::AccountService::built_in());
  vexa::desktop::app::run(world);
  return 0;
}
