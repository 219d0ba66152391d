// The router's JSON writer with texts and raw JSON from outside (router
// output, the account service's members): any text is written as a JSON
// string that reads back as that text (invalid UTF-8 as U+FFFD), raw JSON
// keeps its value through the layout, and nothing but valid JSON comes out.
// The text's first bytes are also a number, a float and a flag, written as
// members (left out when empty, if the text's length is odd), and the raw
// JSON is written again as a map-built value: each reads back as itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/json_writer.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::platform;
using nlohmann::json;

namespace {

bool valid_utf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Eight bytes of `text` from `at`, zeros past its end.
std::uint64_t bits_of(const std::string& text, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | (at + i < text.size() ? static_cast<std::uint8_t>(text[at + i]) : 0);
  return bits;
}

// A float as the writer puts it: the fewest digits that read back the same,
// an exponent only outside 1e-6 to 1e21.
void check_number(double value) {
  std::string out;
  const bool written = AppendJsonNumber(out, value);
  VEXA_FUZZ_CHECK(written == std::isfinite(value), out);
  if (!written) return;
  VEXA_FUZZ_CHECK(std::strtod(out.c_str(), nullptr) == value, out);
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  VEXA_FUZZ_CHECK((out.find('e') == std::string::npos) == plain, out);
  VEXA_FUZZ_CHECK(json::parse(out, nullptr, false).is_number(), out);
}

// The other members and the map-built value.
void check_members(const std::string& text, const std::string& raw) {
  const auto number = static_cast<std::int64_t>(bits_of(text, 0));
  double real;
  const std::uint64_t real_bits = bits_of(text, 8);
  std::memcpy(&real, &real_bits, sizeof real);
  check_number(real);
  const bool flag = !text.empty() && (text[0] & 1);
  const Omit omit = text.size() % 2 ? Omit::kWhenEmpty : Omit::kNever;
  // The program builds its trees from what it read, within the readers' nesting bound.
  const json tree = CheckJson(raw) ? json(json::value_t::discarded) : json::parse(raw, nullptr, false);

  JsonWriter w;
  w.BeginObject();
  w.IntField("int", number, omit);
  w.BoolField("bool", flag, omit);
  w.RawField("null", "", omit);
  w.Key("list");
  w.BeginArray();
  w.Null();
  w.Bool(flag);
  w.Int(number);
  w.EndArray();
  if (!tree.is_discarded()) {
    w.Key("tree");
    w.Value(tree);
  }
  w.EndObject();
  auto doc = w.FinishCompact();
  // A float JSON cannot hold (a number too large for a double) is the only failure.
  if (!doc) {
    VEXA_FUZZ_CHECK(!tree.is_discarded() && doc.error().starts_with("json: unsupported value: "), doc.error());
    return;
  }
  const json parsed = json::parse(*doc, nullptr, false);
  VEXA_FUZZ_CHECK(parsed.is_object(), *doc);
  const bool kept = omit == Omit::kNever;
  VEXA_FUZZ_CHECK(parsed.contains("int") == (kept || number != 0), *doc);
  VEXA_FUZZ_CHECK(parsed.contains("bool") == (kept || flag), *doc);
  VEXA_FUZZ_CHECK(parsed.contains("null") == kept, *doc);
  if (parsed.contains("int")) VEXA_FUZZ_CHECK(parsed["int"] == number, *doc);
  if (parsed.contains("bool")) VEXA_FUZZ_CHECK(parsed["bool"] == flag, *doc);
  if (kept) VEXA_FUZZ_CHECK(parsed["null"].is_null(), *doc);
  VEXA_FUZZ_CHECK(parsed["list"] == json::array({nullptr, flag, number}), *doc);
  if (!tree.is_discarded()) VEXA_FUZZ_CHECK(parsed["tree"] == tree, *doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string text(in.part());
  const std::string raw(in.rest());
  check_members(text, raw);

  JsonWriter w;
  w.BeginObject();
  w.TextField("text", text);
  w.RawField("raw", raw, Omit::kWhenEmpty);
  w.TextListField("list", {text, raw});
  w.EndObject();
  auto doc = w.Finish();

  // Raw JSON is written when the router reads it: valid and within the nesting bound.
  const bool raw_ok = raw.empty() || !CheckJson(raw);
  VEXA_FUZZ_CHECK(doc.ok() == raw_ok, raw);
  if (!doc) return 0;
  VEXA_FUZZ_CHECK(doc->find_first_of("<>&") == std::string::npos, *doc);
  json parsed = json::parse(*doc, nullptr, false);
  VEXA_FUZZ_CHECK(!parsed.is_discarded(), *doc);
  if (valid_utf8(text)) VEXA_FUZZ_CHECK(parsed["text"] == text, *doc);
  if (!raw.empty()) VEXA_FUZZ_CHECK(parsed["raw"] == json::parse(raw), *doc);

  // The layout is a pure re-indentation: laid out again, nothing changes.
  json compact = json::parse(IndentJson(parsed.dump()), nullptr, false);
  VEXA_FUZZ_CHECK(compact == parsed, *doc);
  return 0;
}
