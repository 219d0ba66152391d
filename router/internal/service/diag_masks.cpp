#include "router/internal/service/diag_masks.h"

#include <cctype>
#include <set>

#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/secureuci/secure_uci.h"
#include "router/internal/service/profile_patch.h"

namespace vexa::router::service {

namespace {

std::string Unquoted(std::string_view value) {
  value = platform::TrimSpaceView(value);
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// One line of a UCI file ("\toption NAME VALUE") or of `uci show`
// ("pkg.section.NAME=VALUE") with the value masked when `secret` says so;
// `masked` is then the value as it stands on the line.
template <class Secret>
std::string MaskUCILine(std::string_view line, const Secret& secret, std::string_view& masked) {
  const std::string mask = std::string("'") + kSecretMask + "'";
  size_t lead = line.find_first_not_of(" \t");
  if (lead != std::string_view::npos) {
    std::string_view rest = line.substr(lead);
    for (std::string_view keyword : {"option", "list"}) {
      if (!rest.starts_with(keyword) || rest.size() <= keyword.size() ||
          (rest[keyword.size()] != ' ' && rest[keyword.size()] != '\t'))
        continue;
      size_t name_at = rest.find_first_not_of(" \t", keyword.size());
      if (name_at == std::string_view::npos) return std::string(line);
      size_t name_end = rest.find_first_of(" \t", name_at);
      if (name_end == std::string_view::npos) return std::string(line);
      std::string name = Unquoted(rest.substr(name_at, name_end - name_at));
      if (!secret(name, Unquoted(rest.substr(name_end)))) return std::string(line);
      masked = rest.substr(name_end);
      return std::string(line.substr(0, lead + name_end)) + " " + mask;
    }
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string(line);
  std::string_view key = line.substr(0, eq);
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || key.find_first_of(" \t") != std::string_view::npos) return std::string(line);
  if (!secret(std::string(key.substr(dot + 1)), Unquoted(line.substr(eq + 1)))) return std::string(line);
  masked = line.substr(eq + 1);
  return std::string(line.substr(0, eq + 1)) + mask;
}

// The quote a piece of a UCI value leaves open ('\'' or '"', 0 for none), when
// `open` was open at its start. A backslash escapes the next byte outside
// single quotes (uci writes an inner single quote as '\''); a "#" outside
// quotes starts a comment.
char OpenQuoteAfter(std::string_view text, char open) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (open == '\'') {
      if (c == '\'') open = 0;
    } else if (c == '\\') {
      ++i;
    } else if (open == '"') {
      if (c == '"') open = 0;
    } else if (c == '\'' || c == '"') {
      open = c;
    } else if (c == '#') {
      break;
    }
  }
  return open;
}

// A UCI file or `uci show` output with the secret values masked. A quoted
// value may hold line breaks: the lines up to its closing quote are part of
// the masked value and are left out with it.
template <class Secret>
std::string MaskUCIText(std::string_view text, const Secret& secret) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  char open = 0;  // the quote a masked value left open at its line's end
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (open) {
      open = OpenQuoteAfter(line, open);
      continue;
    }
    if (!first) out += '\n';
    first = false;
    std::string_view masked;
    out += MaskUCILine(line, secret, masked);
    open = OpenQuoteAfter(masked, 0);
  }
  if (text.ends_with('\n')) out += '\n';
  return out;
}

// Where a quoted YAML scalar whose opening `quote` lies before `from` ends:
// after its closing quote ('' inside single quotes and a backslash escape
// inside double ones do not close it); npos when the line ends first (a
// quoted scalar may run over several lines).
size_t QuotedScalarEnd(std::string_view line, size_t from, char quote) {
  for (size_t i = from; i < line.size(); ++i) {
    if (quote == '"' && line[i] == '\\') {
      ++i;
    } else if (line[i] == quote) {
      if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IsProfileSecretKey(std::string_view key) {
  static const std::set<std::string, std::less<>> keys = {
      "secret", "password", "passwd", "uuid", "private-key", "pre-shared-key", "psk", "auth-str", "token"};
  return keys.contains(key);
}

// Every `key: value` of a profile line whose key holds a credential, in the
// block form and inside a flow mapping ({name: a, password: b}). `open` is
// set to the quote of a masked value that runs past the line's end.
std::string MaskProfileLine(std::string_view line, char& open) {
  open = 0;
  std::string out;
  size_t i = 0;
  bool in_flow = false;
  while (i < line.size()) {
    char c = line[i];
    if (c == '{') in_flow = true;
    if (c == '}') in_flow = false;
    bool boundary = i == 0 || std::string_view(" \t{,-").find(line[i - 1]) != std::string_view::npos;
    if (!boundary || !(std::isalpha(static_cast<unsigned char>(c)) || c == '"' || c == '\'')) {
      out += c;
      ++i;
      continue;
    }
    // The key: a quoted text or a run of name characters, then ": ".
    size_t colon = i;
    if (c == '"' || c == '\'') {
      colon = line.find(c, i + 1);
      colon = colon == std::string_view::npos ? line.size() : colon + 1;
    } else {
      while (colon < line.size() && (std::isalnum(static_cast<unsigned char>(line[colon])) ||
                                     line[colon] == '-' || line[colon] == '_'))
        ++colon;
    }
    const bool is_key = colon < line.size() && line[colon] == ':' &&
                        (colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t');
    if (!is_key || !IsProfileSecretKey(Unquoted(line.substr(i, colon - i)))) {
      out.append(line.substr(i, colon - i));
      i = colon;
      continue;
    }
    out.append(line.substr(i, colon + 1 - i));
    size_t v = line.find_first_not_of(" \t", colon + 1);
    if (v == std::string_view::npos) {
      out.append(line.substr(colon + 1));
      break;
    }
    out.append(line.substr(colon + 1, v - colon - 1));
    size_t end;
    if (line[v] == '\'' || line[v] == '"') {
      end = QuotedScalarEnd(line, v + 1, line[v]);
      if (end == std::string_view::npos) {
        open = line[v];
        end = line.size();
      }
    } else {
      end = in_flow ? line.find_first_of(",}", v) : std::string_view::npos;
      if (end == std::string_view::npos) end = line.size();
    }
    out += kSecretMask;
    i = end;
  }
  return out;
}

}  // namespace

std::string MaskServiceSecrets(std::string_view text) {
  static const auto sensitive = [] {
    auto keys = secureuci::SensitiveKeys();
    return std::set<std::string>(keys.begin(), keys.end());
  }();
  return MaskUCIText(text, [](const std::string& name, const std::string& value) {
    return sensitive.contains(name) && !secureuci::IsEncryptedValue(value);
  });
}

std::string MaskNetworkSecrets(std::string_view text) {
  static const std::set<std::string> secret = {"key",          "key1",          "key2",          "key3",
                                               "key4",         "password",      "psk",           "sae_password",
                                               "private_key",  "preshared_key", "auth_secret",   "acct_secret",
                                               "priv_key_pwd", "priv_key2_pwd", "wpa_passphrase"};
  return MaskUCIText(text, [](const std::string& name, const std::string&) { return secret.contains(name); });
}

std::string MaskProfileSecrets(std::string_view text) {
  if (text.starts_with(secureconfig::kFilePrefix)) return std::string(text);
  // Lines as the kernel reads them: a key after a lone "\r" starts a line.
  // A masked quoted value that runs over several lines is masked whole: the
  // lines up to its closing quote are left out with it.
  std::string out;
  out.reserve(text.size());
  char open = 0;
  ForEachProfileLine(text, [&](std::string_view line, std::string_view end) {
    if (open) {
      size_t close = QuotedScalarEnd(line, 0, open);
      if (close == std::string_view::npos) return;
      line.remove_prefix(close);
    }
    out += MaskProfileLine(line, open);
    if (!open) out += end;
  });
  return out;
}

}  // namespace vexa::router::service
