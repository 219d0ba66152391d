// What device detection and the package operations read from a router's
// commands: `ubus call system board` (and the record and step detection
// makes of it), `df -m`, the GL.iNet model whitelist, `opkg
// print-architecture` and the application settings file.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "src/router_ops/device_detection.h"
#include "src/router_ops/glinet_whitelist.h"
#include "src/packages/payload_files.h"
#include "src/packages/pkg_operations.h"
#include "src/text/redaction.h"
#include "src/text/text_format.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

// The board's texts as detection records them: the device_info step names
// the GL.iNet flag, and the record's texts, written as every reply carries
// them, are bounded and never show a held-back value standing as a value of
// its own (the login's password, here put on the system text's last line).
void board_texts(const std::string& text) {
  const BoardInfo board = parse_ubus_board(text);
  const bool glinet = is_glinet_model(board.model);
  if (glinet) VEXA_FUZZ_CHECK(is_glinet_model(board.model, true), *board.model);
  // The architecture as `opkg print-architecture` names it, else the distribution's text.
  const auto arches = packages::parse_architecture_list(text);
  const std::optional<std::string> arch = arches.empty() ? board.distribution : arches.back();
  const auto step = format_device_info_step(board.model, board.system, board.release_version, arch, glinet);
  VEXA_FUZZ_CHECK(step && step->name == "device_info" && step->ok, text);
  VEXA_FUZZ_CHECK(step->message.ends_with(glinet ? " glinet=true" : " glinet=false"), step->message);

  const std::string password = "Router-Pass-7";
  DetectDeviceResponse device;
  device.model = board.model;
  device.system = board.system.value_or("") + "\n" + password;
  device.release_version = board.release_version;
  device.arch = arch;
  writable_device_texts(device, Redaction({password}));
  for (const auto* value : {&device.model, &device.system, &device.release_version, &device.arch}) {
    if (!*value) continue;
    VEXA_FUZZ_CHECK((*value)->size() <= kLineLimit, **value);
  }
  VEXA_FUZZ_CHECK(!device.system->ends_with(password), *device.system);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  // Router output reaches the parsers as UTF-8 with invalid bytes replaced.
  const std::string text = utf8_lossy(in.rest());

  switch (which % 5) {
    case 0:
      board_texts(text);
      break;
    case 1:
      if (auto mb = parse_df_available(text)) {
        VEXA_FUZZ_CHECK(text.find(std::to_string(*mb)) != std::string::npos, text);
      }
      break;
    case 2:
      if (auto models = parse_glinet_whitelist(text)) {
        for (const std::string& model : *models) {
          // Every listed model matches itself, however the router cases or pads it.
          if (!trim(model).empty()) VEXA_FUZZ_CHECK(model_whitelisted(" " + lower_ascii(model) + "\t", *models), model);
        }
      }
      break;
    case 3:
      for (const std::string& arch : packages::parse_architecture_list(text)) {
        VEXA_FUZZ_CHECK(!arch.empty() && split_words(arch).size() == 1, arch);
      }
      break;
    default:
      (void)packages::parse_app_config_mode(text);
      break;
  }
  return 0;
}
