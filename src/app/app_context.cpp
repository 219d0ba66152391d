#include "src/app/app_context.h"

#include <stdexcept>

namespace vexa::desktop::app {

AppContext create_app_context() {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  auto parsed = parse_semantic_version(c.version);
  if (!parsed) throw std::runtime_error(parsed.error());
  c.semantic_version = std::move(*parsed);
  c.identifier = std::string(kIdentifier);
  c.page = page_assets();
  c.shell = shell_assets();
  std::string entry = "/";
  entry += c.window.page;
  if (!c.page.find(entry)) throw std::runtime_error("the embedded page has no " + entry);
  return c;
}

}  // namespace vexa::desktop::app
