#include "router/internal/service/normalize.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "router/internal/config/build_values.h"
#include "router/internal/platform/text.h"

namespace vexa::router::service {

namespace {

using platform::TrimSpace;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" or "-", then one or more ASCII digits, nothing else, and a
// value that fits a signed 64-bit integer.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) return std::nullopt;
  // from_chars takes the minus sign itself (and refuses "+"), which keeps
  // INT64_MIN in range.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string NormalizeTunDeviceValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsAsciiDigit(c) || c == '-' || c == '.' ||
                c == '_';
    if (keep) out.push_back(c);
  }
  return out.empty() ? "tun0" : out;
}

std::string NormalizeUintValue(std::string_view value, std::string_view def) {
  std::string v = TrimSpace(value);
  return ParseDecimal(v) ? v : std::string(def);
}

std::string NormalizePortValue(std::string_view value, std::string_view def) {
  auto n = ParseDecimal(TrimSpace(value));
  if (!n || *n < 1 || *n > 65535) return std::string(def);
  return std::to_string(*n);
}

std::string NormalizeMarkValue(std::string_view value, std::string_view def) {
  std::string v = TrimSpace(ToLowerAscii(value));
  if (v.starts_with("0x")) {
    std::string_view hex = std::string_view(v).substr(2);
    uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), parsed, 16);
    // from_chars would also take a leading sign; only hex digits count here.
    bool all_hex = !hex.empty() && std::all_of(hex.begin(), hex.end(), [](char c) {
      return IsAsciiDigit(c) || (c >= 'a' && c <= 'f');
    });
    if (all_hex && ec == std::errc() && end == hex.data() + hex.size()) return "0x" + ToUpperAscii(hex);
  }
  if (ParseDecimal(v)) return v;
  return std::string(def);
}

config::Backend NormalizeBackendValue(std::string_view value) {
  return TrimSpace(value) == config::kBackendTun ? std::string(config::kBackendTun)
                                                 : std::string(config::kBackendTProxy);
}

std::string NormalizeModeValue(std::string_view mode) {
  std::string m = ToLowerAscii(TrimSpace(mode));
  return m == "smart" ? "rule" : m;
}

std::string NormalizeSubURL(std::string_view url) {
  std::string out = TrimSpace(url);
  const std::string ours = std::string("/") + config::kSubscriptionClientID + "/";
  for (std::string_view segment : {"/Vexawindows/", "/vexawindows/", "/vexawrt/"}) ReplaceAll(out, segment, ours);
  return out;
}

std::string NormalizeRegionForOptions(const std::string& region, const std::vector<std::string>& options) {
  if (region.empty()) return region;
  auto has = [&](const std::string& s) { return std::find(options.begin(), options.end(), s) != options.end(); };
  if (has(region)) return region;
  std::string spaced = region;
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return has(spaced) ? spaced : region;
}

}  // namespace vexa::router::service
