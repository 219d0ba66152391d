// What the page and the browser send the desktop shell, past its guard: a
// command's arguments as the program's own readers take them (keys read in
// order, each by its kind, a key given twice refused, the function called
// only with every key read), the firmware image path whose last component
// names the file on the router (into scp and shell commands), and the
// Accept-Language header of a refused launch link (nothing of it goes into
// the page).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/command_args.h"
#include "src/app/launch_refused_page.h"
#include "src/firmware/firmware_modes.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;
using nlohmann::json;

namespace {

class NoWindow : public ApplicationHandle {
 public:
  bool emit(std::string_view, const std::string&) override { return false; }
  Result<std::filesystem::path> app_data_dir() override { return fail("none"); }
  Result<std::filesystem::path> download_dir() override { return fail("none"); }
  Result<std::filesystem::path> resource_dir() override { return fail("none"); }
  Result<std::filesystem::path> temp_dir() override { return fail("none"); }
};

// The argument keys under which some object, at any depth, gives a key twice.
class RepeatedKeys : public nlohmann::json_sax<json> {
 public:
  std::set<std::string> arguments;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open_.emplace_back(std::set<std::string>());
    return true;
  }
  bool key(string_t& key) override {
    if (open_.size() == 1) argument_ = key;
    if (!open_.back()->insert(key).second) arguments.insert(argument_);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.emplace_back(std::nullopt);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::optional<std::set<std::string>>> open_;
  std::string argument_;
};

constexpr auto kKeys = app::keys("host", "port", "deviceInfo", "preseed");

struct Call {
  bool made = false;
  std::string host;
  std::uint64_t port = 0;
  std::optional<DetectDeviceResponse> device;
  std::optional<DeployPreseed> preseed;
};

// Whether the value under `key` reads as its kind.
bool reads(const json& value, std::string_view key) {
  if (key == "host") return app::read_text_value(value).ok();
  if (key == "port") return app::read_unsigned_value(value).ok();
  if (key == "deviceInfo") return app::read_device_info(&value).ok();
  return app::read_preseed(&value).ok();
}

void command_arguments(std::string_view text) {
  const auto args = app::parse_command_arguments(text);
  VEXA_FUZZ_CHECK(args.has_value() == json::accept(text), text);
  if (!args) return;
  RepeatedKeys repeated;
  json::sax_parse(text, &repeated);

  // The first key that cannot be read, as the keys go in order.
  std::optional<std::string_view> failing;
  for (std::string_view key : kKeys) {
    if (!args->is_object() || repeated.arguments.count(std::string(key))) {
      failing = key;
      break;
    }
    auto it = args->find(key);
    const bool required = key == "host" || key == "port";
    if ((it == args->end() && required) || (it != args->end() && !reads(*it, key))) {
      failing = key;
      break;
    }
  }

  Call call;
  NoWindow window;
  auto handler = app::command_handler(
      "flash", kKeys,
      [&](std::string host, ApplicationHandle& app, std::uint64_t port, std::optional<DetectDeviceResponse> device,
          std::optional<DeployPreseed> preseed) {
        VEXA_FUZZ_CHECK(&app == &window, "another handle");
        call = {true, host, port, std::move(device), std::move(preseed)};
        return host;
      });
  const app::CommandValue answer = handler(*args, window);
  if (failing) {
    VEXA_FUZZ_CHECK(!call.made && !answer, text);
    VEXA_FUZZ_CHECK(answer.error().starts_with(app::argument_error("flash", *failing, "")), answer.error());
    return;
  }
  VEXA_FUZZ_CHECK(call.made && answer, std::string(text) + " -> " + (answer ? "" : answer.error()));
  VEXA_FUZZ_CHECK(call.host == (*args)["host"].get<std::string>(), text);
  VEXA_FUZZ_CHECK(call.port == (*args)["port"].get<std::uint64_t>(), text);
  VEXA_FUZZ_CHECK(json::parse(answer->text) == call.host, answer->text);
  auto device = args->find("deviceInfo"), preseed = args->find("preseed");
  VEXA_FUZZ_CHECK(call.device == (device == args->end() ? std::nullopt : *app::read_device_info(&*device)), text);
  VEXA_FUZZ_CHECK(call.preseed == (preseed == args->end() ? std::nullopt : *app::read_preseed(&*preseed)), text);
}

// The image's name on the router: one component, a file name, text that
// neither a C string nor scp's file line cuts short.
void image_name(std::string_view path) {
  const auto name = firmware::image_file_name(path);
  if (!name) return;
  VEXA_FUZZ_CHECK(!name->empty() && *name != "." && *name != "..", *name);
  VEXA_FUZZ_CHECK(name->find_first_of(std::string_view("/\0\n\r", 4)) == std::string::npos, *name);
  VEXA_FUZZ_CHECK(utf8_valid(*name), *name);
  VEXA_FUZZ_CHECK(path.find(*name) != std::string_view::npos, *name);
  // The last component, wherever the file lies and however the path ends.
  VEXA_FUZZ_CHECK(firmware::image_file_name("/home/u/" + *name) == name, *name);
  VEXA_FUZZ_CHECK(firmware::image_file_name(std::string(path) + "/./") == name, *name);
}

// The refused launch page knows the header only as one of its languages.
void accept_language(std::string_view header) {
  const std::string_view language = app::first_page_language(header);
  VEXA_FUZZ_CHECK(language == "ja" || language == "ko" || language == "en", language);
  VEXA_FUZZ_CHECK(app::first_page_language(language) == language, language);
  VEXA_FUZZ_CHECK(app::launch_refused_page({}, header).html == app::launch_refused_page({}, language).html, header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 3) {
    case 0:
      command_arguments(text);
      break;
    case 1:
      image_name(text);
      break;
    default:
      accept_language(text);
      break;
  }
  return 0;
}
