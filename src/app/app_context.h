// The application context: the fixed configuration the shell starts from (the
// identity values, the one window, the embedded page and the shell's own
// script). It holds no logic; creating it checks that it is whole.
#pragma once

#include <string>

#include "src/app/identity.h"
#include "src/app/page_assets.h"
#include "src/app/semantic_version.h"

namespace vexa::desktop::app {

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  WindowSpec window;
  AssetTable page;
  AssetTable shell;
};

// Throws std::runtime_error when the context cannot be built (a version text
// that does not parse, a page without its entry file).
AppContext create_app_context();

}  // namespace vexa::desktop::app
