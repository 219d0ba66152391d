#include "src/app/command_args.h"

#include "src/text/json_text.h"

namespace vexa::deploy::app {

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Result<const nlohmann::json*> argument_value(const nlohmann::json& args, std::string_view command,
                                             std::string_view key, bool required) {
  if (!args.is_object()) return fail(argument_error(command, key, invalid_type_text(args, "a map")));
  auto it = args.find(key);
  if (it == args.end()) {
    if (required) return fail(argument_error(command, key, "missing required key " + std::string(key)));
    return static_cast<const nlohmann::json*>(nullptr);
  }
  return &*it;
}

}  // namespace vexa::deploy::app
