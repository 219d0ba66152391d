// Base64 as the stored formats carry it: any text decodes or fails with the
// offending byte, and every byte string encodes and decodes back to itself.
#include <cstdint>
#include <string>

#include "router/internal/secureconfig/base64.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::secureconfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vexa::fuzz::as_text(data, size);

  const std::string encoded = Base64Encode(bytes);
  VEXA_FUZZ_CHECK(encoded.size() == 4 * ((bytes.size() + 2) / 3), encoded);
  auto decoded = Base64Decode(encoded);
  VEXA_FUZZ_CHECK(decoded && *decoded == bytes, encoded);

  // As text: a decoded value re-encodes to the same length without its line ends.
  auto read = Base64Decode(bytes);
  if (read) {
    std::size_t symbols = 0;
    for (char c : bytes) symbols += c != '\n' && c != '\r';
    VEXA_FUZZ_CHECK(Base64Encode(*read).size() == symbols, std::string(bytes));
  } else {
    VEXA_FUZZ_CHECK(read.error().starts_with("illegal base64 data at input byte "), read.error());
  }
  return 0;
}
