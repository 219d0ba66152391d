// File names taken from paths that came from outside (archive entries, the
// user's package path), the way a path library names them.
#pragma once

#include <optional>
#include <string_view>

namespace vexa::desktop::packages {

// The last component of `path`: trailing "/" and "/." are no components; a
// path that ends in ".." or is only a root has none.
std::optional<std::string_view> last_path_component(std::string_view path);

}  // namespace vexa::desktop::packages
