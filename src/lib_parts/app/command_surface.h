// The commands the wizard page calls, by name. The shell serves whatever this
// table holds; an unknown name is answered as not found.
#pragma once

#include "src/lib_parts/app/command_table.h"

namespace vexa::deploy::app {

CommandTable command_surface();

}  // namespace vexa::deploy::app
