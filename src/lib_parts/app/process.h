// Starting another program with an argument vector (never through a shell):
// the URL opener's xdg-open and the window's browser.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "src/result.h"

namespace vexa::deploy::app {

// Starts argv[0] (looked up in PATH) with a clean signal mask. Standard input
// reads /dev/null; with quiet, standard output and error go there too.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, bool quiet);

// Waits for the child and answers its exit status (128 + signal when killed).
Result<int> wait_program(pid_t pid);

// Whether a program of that name is an executable file in PATH.
bool program_in_path(const std::string& name);

}  // namespace vexa::deploy::app
