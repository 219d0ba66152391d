// The strict JSON reader under every kind of shape it knows: records (also in
// their array form), lists, and each scalar kind. Whatever it accepts must
// have the shape: declared keys only, required keys present, the right types.
#include <cstdint>
#include <string>

#include "src/text/strict_json.h"
#include "tests/fuzz/fuzz_support.h"

using vexa::desktop::JsonShape;
using vexa::desktop::read_strict_json;
using Kind = JsonShape::Kind;
using nlohmann::json;

namespace {

const JsonShape kId{Kind::u64_or_string, "Id"};
const JsonShape kPair{Kind::record, "struct Pair",
                      {{"a", &vexa::desktop::kJsonF64, true}, {"b", &vexa::desktop::kJsonString, false}},
                      nullptr, true, 1};
const JsonShape kPairs{Kind::list, "", {}, &kPair};
const JsonShape kInner{Kind::record, "struct Inner",
                       {{"n", &vexa::desktop::kJsonU64, true}, {"pairs", &kPairs, false}}};
const JsonShape kInners{Kind::list, "", {}, &kInner};
const JsonShape kRoot{Kind::record, "struct Root",
                      {{"flag", &vexa::desktop::kJsonBoolean, true},
                       {"name", &vexa::desktop::kJsonString, false},
                       {"id", &kId, false},
                       {"inner", &kInner, false},
                       {"list", &kInners, false}},
                      nullptr, true, 1};
const JsonShape kRootList{Kind::list, "", {}, &kRoot};

bool conforms(const json& v, const JsonShape& shape) {
  switch (shape.kind) {
    case Kind::boolean:
      return v.is_boolean();
    case Kind::string:
      return v.is_string();
    case Kind::u64:
      return v.is_number_unsigned();
    case Kind::f64:
      return v.is_number_float();
    case Kind::u64_or_string:
      return v.is_number_unsigned() || v.is_string();
    case Kind::list:
      if (!v.is_array()) return false;
      for (const json& e : v)
        if (!conforms(e, *shape.element)) return false;
      return true;
    case Kind::record:
      if (!v.is_object()) return false;
      for (const auto& [key, value] : v.items()) {
        const vexa::desktop::JsonField* field = nullptr;
        for (const auto& f : shape.fields)
          if (f.key == key) field = &f;
        if (!field || !conforms(value, *field->shape)) return false;
      }
      for (const auto& f : shape.fields)
        if (f.required && !v.contains(f.key)) return false;
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexa::fuzz::as_text(data, size);
  for (const JsonShape* shape : {&kRoot, &kRootList, &kPairs, &kId}) {
    auto read = read_strict_json(text, *shape);
    if (read) {
      VEXA_FUZZ_CHECK(conforms(*read, *shape), read->dump());
    } else {
      VEXA_FUZZ_CHECK(!read.error().empty(), "an error without text");
    }
  }
  return 0;
}
