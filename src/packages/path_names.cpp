/*
 * Finds a path's last component by trimming its end first; the result is a view into the caller's
 * text and must not outlive it.
 */
#include "src/packages/path_names.h"

namespace vexa::desktop::packages {

std::optional<std::string_view> last_path_component(std::string_view path) {
  for (;;) {
    if (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || (path.size() >= 2 && path.substr(path.size() - 2) == "/.")) {
      // Removes just the dot; the next round takes the slash: "a/b/." becomes "a/b/", then "a/b".
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace vexa::desktop::packages
