// The commands the wizard page calls, by name: each reads its arguments in a
// fixed key order, calls one library operation and answers the operation's
// record as JSON text, or its error text. The shell serves whatever this table
// holds; an unknown name is answered as not found. While a command runs, the
// passwords, token and subscription URL among its arguments are held back
// from everything the program writes (src/ssh/command_trace.h), and its error
// text and its record are answered redacted (src/text/redaction.h), but for the
// two records that carry the caller's own secrets to the page by design (the
// plan settings, the quickstart file).
#pragma once

#include "src/app/command_table.h"
#include "src/deploy/world.h"

namespace vexa::desktop::app {

// Every command whose library operation exists, each given the parts of `world`
// it reaches. The table's handlers keep a reference to `world`: it must outlive
// them.
CommandTable command_surface(World& world);

}  // namespace vexa::desktop::app
