// The root certificates the account client trusts: the Mozilla root program's
// list, compiled in at build time so that the program never depends on (or is
// swayed by) the computer's own certificate store.
#pragma once

#include <string_view>

namespace vexa::desktop {

// Concatenated PEM certificates.
std::string_view compiled_in_trust_roots();

}  // namespace vexa::desktop
