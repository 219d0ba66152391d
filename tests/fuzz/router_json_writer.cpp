// The router's JSON writer with texts and raw JSON from outside (router
// output, the account service's members): any text is written as a JSON
// string that reads back as that text (invalid UTF-8 as U+FFFD), raw JSON
// keeps its value through the layout, and nothing but valid JSON comes out.
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string text(in.part());
  const std::string raw(in.rest());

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
