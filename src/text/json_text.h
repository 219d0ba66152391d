// Texts shared by the desktop's JSON writers and readers: the written form of a
// 64-bit float and the descriptions of a value that a reader did not expect.
// The wording of reader errors follows one pattern everywhere ("invalid type:
// string \"x\", expected u64"), so the page, the logs and the tests see one voice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::desktop {

// Shortest decimal text that reads back to `value`: plain notation with at least
// one digit after the point for magnitudes in [1e-5, 1e16) (100 -> "100.0"),
// otherwise digits, "e", an explicit sign and the exponent ("1e+16", "1.5e-7").
// Zero is "0.0". Not finite: "null".
std::string json_float_text(double value);

// "null", "boolean `true`", "integer `-5`", "floating point `1.5`",
// "string \"abc\"", "map", "sequence".
std::string describe_json_value(const nlohmann::json& value);

std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);
std::string invalid_value_text(const nlohmann::json& found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);

}  // namespace vexa::desktop
