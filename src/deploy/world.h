// World: everything a desktop program reaches besides the router it is given:
// the clocks, sleeper and local program runner (Env), the data files shipped
// beside the program, the account service, and the program's two trace lists.
// Each program builds one at its start (Env::system(), ProgramFolders::
// from_process()) and passes it by reference to what it runs; the operations
// reach this computer's clock, programs, environment variables and folders only
// through it. (The shell's own start, app/run.cpp, picks the window's browser
// and the application folders of the real machine for the shell.) Tests build
// their own, with a fake Env and the fake account service.
//
// Operations below the deployment take only the parts they use.
#pragma once

#include <utility>

#include "src/account/account_api.h"
#include "src/local/env.h"
#include "src/local/program_files.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

struct World {
  World(Env& env, ProgramFolders folders, AccountService account)
      : env(env), folders(std::move(folders)), account(std::move(account)) {}

  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Env& env;
  ProgramFolders folders;  // the GL.iNet whitelist, the dependency mode, the bundled payload, quickstart
  AccountService account;
  CommandTraces traces;  // filled by every traced router command of the program
};

}  // namespace vexa::desktop
