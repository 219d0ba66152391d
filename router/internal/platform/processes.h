// The processes that run on the router, read from /proc instead of by
// starting pidof: the health check asks every minute, and a program start is
// the dearest thing it does.
#pragma once

#include <string_view>

namespace vexa::router::platform {

// Whether a live process is called `name`, as pidof matches it: by its
// command name or by the last part of its first argument. A zombie has ended
// and does not count.
bool ProcessRuns(std::string_view name);

}  // namespace vexa::router::platform
