// The commands the wizard page calls, by name: each reads its arguments in a
// fixed key order, calls one library operation and answers the operation's
// record as JSON text, or its error text. The shell serves whatever this table
// holds; an unknown name is answered as not found.
#pragma once

#include "src/local/env.h"
#include "src/app/command_table.h"

namespace vexa::deploy::app {

// Every command whose library operation exists. `env` is what the operations
// that wait, read the clock or run a local program are given.
CommandTable command_surface(Env& env);

}  // namespace vexa::deploy::app
