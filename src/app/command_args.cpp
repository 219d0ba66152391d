#include "src/app/command_args.h"

#include <map>
#include <set>
#include <vector>

#include "src/text/json_text.h"

namespace vexa::desktop::app {
namespace {

// Where parse_command_arguments notes the repeated keys: argument key -> the
// key given twice. A NUL opens it, and a call's own key of that name is dropped.
const std::string kRepeatedKeys = std::string(1, '\0') + "repeated_keys";

}  // namespace

std::optional<nlohmann::json> parse_command_arguments(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  std::vector<std::optional<std::set<std::string>>> open;  // keys seen per open object; none for an array
  std::string argument;                                    // the argument key being read
  std::map<std::string, std::string> repeated;
  auto callback = [&](int depth, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
        open.emplace_back(std::set<std::string>());
        break;
      case Event::array_start:
        open.emplace_back(std::nullopt);
        break;
      case Event::object_end:
      case Event::array_end:
        open.pop_back();
        break;
      case Event::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          // A repeat inside the dropped value belongs to it, not to the argument before.
          argument = key;
          if (key == kRepeatedKeys) return false;
        }
        if (!open.back()->insert(key).second) repeated.emplace(argument, key);
        break;
      }
      case Event::value:
        break;
    }
    return true;
  };
  nlohmann::json args = nlohmann::json::parse(text, callback, false);
  if (args.is_discarded()) return std::nullopt;
  if (!repeated.empty() && args.is_object()) args[kRepeatedKeys] = repeated;
  return args;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Result<const nlohmann::json*> argument_value(const nlohmann::json& args, std::string_view command,
                                             std::string_view key, bool required) {
  if (!args.is_object()) return fail(argument_error(command, key, invalid_type_text(args, "a map")));
  if (auto noted = args.find(kRepeatedKeys); noted != args.end()) {
    if (auto twice = noted->find(key); twice != noted->end())
      return fail(argument_error(command, key, duplicate_field_text(twice->get<std::string>())));
  }
  auto it = args.find(key);
  if (it == args.end()) {
    if (required) return fail(argument_error(command, key, "missing required key " + std::string(key)));
    return static_cast<const nlohmann::json*>(nullptr);
  }
  return &*it;
}

}  // namespace vexa::desktop::app
