// The secret masks of the diagnostic pack, which copies the router's settings
// and kernel profile for support. The input is the text around secret options
// and the secrets themselves; each secret is written the way uci (settings
// file or `uci show`) or a YAML profile writes it, in any of the forms the
// masks know. Every byte of a secret is marked with BEL, which the text around
// it never holds, so a BEL in the masked copy is a leaked piece of a secret.
// Masking a masked copy again changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/diag_masks.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::service;

namespace {

constexpr char kMark = '\a';

const char* const kServiceNames[] = {"api_secret", "email", "plan_id", "sub_url", "token", "userid"};
const char* const kNetworkNames[] = {"key",  "key1",         "password",       "psk",         "sae_password",
                                     "private_key", "preshared_key", "auth_secret", "wpa_passphrase"};
const char* const kProfileKeys[] = {"secret", "password", "passwd", "uuid", "private-key",
                                    "pre-shared-key", "psk", "auth-str", "token"};

template <std::size_t N>
const char* pick(const char* const (&names)[N], std::uint8_t choice) {
  return names[choice % N];
}

// The text around secrets: no mark, and no quote or backslash that could open
// a value running into the secret's line.
std::string filler(std::string_view raw) {
  std::string out;
  for (char c : raw)
    if (c != kMark && c != '\'' && c != '"' && c != '\\') out += c;
  return out;
}

std::string without(std::string_view raw, std::string_view drop) {
  std::string out;
  for (char c : raw)
    if (drop.find(c) == std::string_view::npos) out += c;
  return out;
}

// As uci writes a value: single quotes, an inner quote as '\''.
std::string uci_single(std::string_view value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string uci_double(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A UCI option holding `value` (uci values hold no NUL; any other byte,
// line breaks included, is kept inside the quotes).
std::string uci_line(std::uint8_t form, const std::string& name, const std::string& value) {
  const char* lead = (form & 4) ? "  " : "\t";
  switch (form % 4) {
    case 0: return std::string(lead) + "option " + name + " " + uci_single(value);
    case 1: return std::string(lead) + "list " + name + " " + uci_single(value);
    case 2: return std::string(lead) + "option '" + name + "' " + uci_double(value);
    default: return "pkg.section." + name + "=" + uci_single(value);  // uci show
  }
}

// A profile mapping entry holding `value` on one line, block or flow form.
std::string profile_line(std::uint8_t form, const std::string& key, const std::string& value) {
  std::string scalar;
  switch (form % 3) {
    case 0: {  // plain: nothing YAML reads as structure
      scalar = without(value, "'\"#:,{}[]&*!|>%@`\t ");
      if (scalar.size() < 2) scalar = std::string(2, kMark);
      break;
    }
    case 1: {
      scalar = "'";
      for (char c : value) scalar += c == '\'' ? std::string("''") : std::string(1, c);
      scalar += "'";
      break;
    }
    default: scalar = uci_double(value); break;
  }
  if (form & 4) return "  - {name: node, " + key + ": " + scalar + ", port: 1}";
  return "    " + key + ": " + scalar;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte() % 3;
  std::string text;
  while (!in.empty()) {
    std::string around = filler(in.part());
    if (!around.empty() && around.back() != '\n') around += '\n';
    text += around;
    if (in.empty()) break;
    const std::uint8_t form = in.byte();
    const std::uint8_t name = in.byte();
    std::string value = without(in.part(), std::string_view("\0\a", 2));
    // A plain profile value is one line; a quoted one may run over several,
    // its line breaks a lone CR as well as LF.
    if (which == 2 && form % 3 == 0)
      for (char& c : value) c = c == '\n' || c == '\r' ? ' ' : c;
    std::string marked(1, kMark);
    for (char c : value) marked += std::string{c, kMark};
    text += (which == 2   ? profile_line(form, pick(kProfileKeys, name), marked)
             : which == 0 ? uci_line(form, pick(kServiceNames, name), marked)
                          : uci_line(form, pick(kNetworkNames, name), marked)) +
            "\n";
  }

  auto mask = which == 0 ? MaskServiceSecrets : which == 1 ? MaskNetworkSecrets : MaskProfileSecrets;
  const std::string masked = mask(text);
  if (which == 2 && text.starts_with(vexa::router::secureconfig::kFilePrefix)) {
    VEXA_FUZZ_CHECK(masked == text, masked);  // a sealed profile holds no plain secret
    return 0;
  }
  VEXA_FUZZ_CHECK(masked.find(kMark) == std::string::npos, text + "\n=> " + masked);
  VEXA_FUZZ_CHECK(mask(masked) == masked, masked);
  return 0;
}
