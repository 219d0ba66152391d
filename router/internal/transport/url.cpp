#include "router/internal/transport/url.h"

#include <cctype>
#include <vector>

#include "router/internal/platform/text.h"
#include "router/internal/transport/dial.h"

namespace vexa::router::transport {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  std::string rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  while (i <= rest.size()) {
    size_t slash = rest.find('/', i);
    if (slash == std::string::npos) slash = rest.size();
    std::string seg = rest.substr(i, slash - i);
    bool last = slash == rest.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string joined = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) joined += (k ? "/" : "") + out[k];
  if (trailing && (joined.empty() || joined.back() != '/')) joined += "/";
  return joined;
}

// A control character would reach the request line or the Host header as it
// stands, and could start a header of its own there.
bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string Url::HostPort() const { return JoinHostPort(host, port); }

std::string Url::target() const { return (path.empty() ? "/" : path) + (query.empty() ? "" : "?" + query); }

std::string Url::str() const {
  bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + (default_port ? "" : ":" + port) + target();
}

Result<Url> ParseUrl(std::string_view text) {
  if (HasControlCharacter(text)) return Fail("invalid_url: invalid control character in URL");
  std::string s(text);
  auto sep = s.find("://");
  if (sep == std::string::npos) return Fail("invalid_url: missing scheme");
  Url u;
  u.scheme = Lower(s.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return Fail("invalid_url: unsupported scheme " + u.scheme);
  std::string rest = s.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  size_t auth_end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, auth_end);
  std::string tail = auth_end == std::string::npos ? "" : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Fail("invalid_url: missing ']' in host");
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("invalid_url: bad host");
      u.port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail("invalid_url: missing host");
  // A blank would split the Host header; a stray bracket makes a host that
  // no longer reads back from the URL written out.
  if (u.host.find_first_of(" []") != std::string::npos) return Fail("invalid_url: invalid character in host");
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail("invalid_url: invalid port");
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  u.host = Lower(u.host);
  auto q = tail.find('?');
  u.path = tail.substr(0, q);
  if (q != std::string::npos) u.query = tail.substr(q + 1);
  if (u.path.empty()) u.path = "/";
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view ref_view) {
  if (HasControlCharacter(ref_view)) return Fail("invalid_url: invalid control character in URL");
  std::string ref(ref_view);
  if (auto hash = ref.find('#'); hash != std::string::npos) ref.resize(hash);
  if (ref.find("://") != std::string::npos && ref.find("://") < ref.find_first_of("/?")) return ParseUrl(ref);
  if (ref.rfind("//", 0) == 0) return ParseUrl(base.scheme + ":" + ref);
  Url u = base;
  u.userinfo.clear();
  if (ref.empty()) return u;
  auto q = ref.find('?');
  std::string path = ref.substr(0, q);
  std::string query = q == std::string::npos ? "" : ref.substr(q + 1);
  if (path.empty()) {
    u.query = query;
    return u;
  }
  if (path[0] != '/') {
    auto slash = base.path.rfind('/');
    path = (slash == std::string::npos ? "/" : base.path.substr(0, slash + 1)) + path;
  }
  u.path = RemoveDotSegments(path);
  if (u.path.empty()) u.path = "/";
  u.query = query;
  return u;
}

std::string EscapePathSegment(std::string_view segment) { return platform::PercentEncode(segment); }

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vexa::router::transport
