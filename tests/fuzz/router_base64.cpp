// Base64 as the stored formats carry it: any text decodes or fails with the
// offending byte, and every byte string encodes and decodes back to itself;
// fed to the streaming encoder and decoder in pieces (as the profile is
// sealed and opened), the same bytes or the same error come out.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "router/internal/secureconfig/base64.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::secureconfig;

namespace {

// `text` cut into pieces whose lengths its own bytes choose (0 to 6), so
// that a cut falls anywhere in a quantum, a line end or the padding.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = static_cast<unsigned char>(text[(at + out.size()) % text.size()]) % 7;
    if (length == 0 && !out.empty() && out.back().empty()) length = 1;  // never two empty pieces in a row
    length = std::min(length, text.size() - at);
    out.push_back(text.substr(at, length));
    at += length;
  }
  return out;
}

void check_streams(std::string_view bytes, const std::string& encoded) {
  Base64Encoder encoder;
  std::string streamed;
  for (std::string_view piece : pieces(bytes)) encoder.Append(piece, streamed);
  encoder.Finish(streamed);
  VEXA_FUZZ_CHECK(streamed == encoded, streamed);

  // Decoding in pieces: the bytes of decoding the whole, or its error.
  for (std::string_view text : {std::string_view(encoded), bytes}) {
    const auto whole = Base64Decode(text);
    Base64Decoder decoder;
    std::string out;
    vexa::router::platform::Status status;
    for (std::string_view piece : pieces(text)) {
      status = decoder.Feed(piece, out);
      if (!status) break;
    }
    if (status) status = decoder.Finish();
    VEXA_FUZZ_CHECK(status.ok() == whole.ok(), std::string(text));
    if (whole) VEXA_FUZZ_CHECK(out == *whole, std::string(text));
    else VEXA_FUZZ_CHECK(status.error() == whole.error(), status.error() + " / " + whole.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vexa::fuzz::as_text(data, size);

  const std::string encoded = Base64Encode(bytes);
  VEXA_FUZZ_CHECK(encoded.size() == 4 * ((bytes.size() + 2) / 3), encoded);
  auto decoded = Base64Decode(encoded);
  VEXA_FUZZ_CHECK(decoded && *decoded == bytes, encoded);
  check_streams(bytes, encoded);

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
