#include "src/app/run.h"
#include "src/deploy/world.h"

int main() {
  // The program's one world: the real machine, the files beside the program and
  // the account service it was built for.
  vexa::deploy::World world(vexa::deploy::Env::system(), vexa::deploy::ProgramFolders::from_process(),
                            vexa::deploy::AccountService::built_in());
  vexa::deploy::app::run(world);
  return 0;
}
