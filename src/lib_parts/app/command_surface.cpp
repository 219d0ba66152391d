#include "src/lib_parts/app/command_surface.h"

namespace vexa::deploy::app {

// The library operations behind the commands land separately; until then the
// table is empty and every call is answered as not found.
CommandTable command_surface() { return CommandTable(); }

}  // namespace vexa::deploy::app
