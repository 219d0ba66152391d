// The one copy of the json instances that json_extern.h declares extern to the
// test programs.
#include "cmake/precompiled/json_extern.h"

VEXA_JSON_INSTANCES()
