// What device detection and the package operations read from a router's
// commands: `ubus call system board`, `df -m`, the GL.iNet model whitelist,
// `opkg print-architecture` and the application settings file.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "src/router_ops/device_detection.h"
#include "src/router_ops/glinet_whitelist.h"
#include "src/packages/payload_files.h"
#include "src/packages/pkg_operations.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  // Router output reaches the parsers as UTF-8 with invalid bytes replaced.
  const std::string text = utf8_lossy(in.rest());

  switch (which % 5) {
    case 0: {
      BoardInfo board = parse_ubus_board(text);
      (void)is_glinet_model(board.model);
      (void)is_glinet_model(board.model, true);
      (void)format_device_info_step(board.model, board.system, board.release_version, std::nullopt, std::nullopt);
      break;
    }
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
