#include "src/app/launch_refused_page.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "src/app/loopback_server.h"

namespace vexa::desktop::app {

namespace {

// The wizard's dark theme and fonts (ui/styles.css), and its line breaking.
constexpr std::string_view kStyle =
    "html,body{margin:0;height:100%;background:#3e3e3e;color:#e8e8e8;font-size:14px;"
    "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,\"Noto Sans\","
    "\"Hiragino Sans\",\"Noto Sans CJK JP\",\"Yu Gothic\",\"Apple SD Gothic Neo\",\"Noto Sans CJK KR\","
    "\"Malgun Gothic\",\"Noto Sans CJK SC\",\"Microsoft YaHei\",sans-serif;color-scheme:dark;"
    "overflow-wrap:break-word}"
    "html:lang(ko){word-break:keep-all}"
    "html:lang(ja){word-break:auto-phrase;line-break:strict}"
    "main{box-sizing:border-box;min-height:100%;display:flex;align-items:center;justify-content:center;padding:20px}"
    "section{max-width:360px;background:#363636;border-radius:8px;padding:24px 20px;text-align:center}"
    "h1{margin:0 0 12px;font-size:14px;font-weight:700;color:#909090;letter-spacing:.04em}"
    "p{margin:0;line-height:1.5;text-wrap:pretty}";

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string policy_with_own_style() {
  std::string policy = kContentSecurityPolicy;
  constexpr std::string_view style_src = "style-src 'self'";
  policy.insert(policy.find(style_src) + style_src.size(), " 'sha256-" + sha256_base64(kStyle) + "'");
  return policy;
}

std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

nlohmann::json dictionary(const AssetTable& page, std::string_view language) {
  const PageAsset* asset = page.find("/i18n/" + std::string(language) + ".json");
  if (!asset) return nlohmann::json::object();
  auto text = decompress(*asset);
  if (!text) return nlohmann::json::object();
  nlohmann::json d = nlohmann::json::parse(*text, nullptr, false);
  return d.is_object() ? d : nlohmann::json::object();
}

// As the wizard looks a key up: its language, else English, else the key.
std::string lookup(const nlohmann::json& own, const nlohmann::json& english, const std::string& key) {
  for (const nlohmann::json* d : {&own, &english}) {
    auto it = d->find(key);
    if (it != d->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return key;
}

}  // namespace

std::string_view first_page_language(std::string_view accept_language) {
  std::string_view first = accept_language.substr(0, accept_language.find_first_of(",;"));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  auto starts = [&](std::string_view code) {
    return first.size() >= 2 && std::tolower(static_cast<unsigned char>(first[0])) == code[0] &&
           std::tolower(static_cast<unsigned char>(first[1])) == code[1];
  };
  if (starts("ja")) return "ja";
  if (starts("ko")) return "ko";
  return "en";
}

LaunchRefusedPage launch_refused_page(const AssetTable& page, std::string_view accept_language) {
  static const std::string policy = policy_with_own_style();
  std::string_view language = first_page_language(accept_language);
  nlohmann::json english = dictionary(page, "en");
  nlohmann::json own = language == "en" ? english : dictionary(page, language);
  std::string title = html_text(lookup(own, english, "title_app"));
  std::string html = "<!doctype html>\n<html lang=\"" + std::string(language) +
                     "\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                     // No icon request: without a session it would be refused too.
                     "<link rel=\"icon\" href=\"data:,\">\n<title>" +
                     title + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main><section>\n<h1>" +
                     title + "</h1>\n<p>" + html_text(lookup(own, english, "launch_link_refused")) +
                     "</p>\n</section></main>\n</body>\n</html>\n";
  return {std::move(html), policy};
}

}  // namespace vexa::desktop::app
