#include "src/ssh/command_trace.h"

#include <array>

#include "src/text/bounded_lines.h"
#include "src/text/text_format.h"

namespace vexa::deploy {
namespace {

// Texts that name an account password, a token, a subscription URL, an HTTP
// credential or a key. Tested on the ASCII-lower-cased text.
constexpr std::array<std::string_view, 7> kMarkers = {
    "mihomo.main.token", "mihomo.main.sub_url", "account_password", "authorization:", "password=",
    "passwd=",           "private key",
};

// The router options that hold the account token and the subscription URL.
constexpr std::array<std::string_view, 2> kSecretOptions = {"token", "sub_url"};

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `name` is at `pos` of `text` and ends there: a secret option's name.
bool secret_option_at(std::string_view text, std::size_t pos) {
  for (std::string_view name : kSecretOptions) {
    if (text.substr(pos, name.size()) != name) continue;
    std::size_t end = pos + name.size();
    if (end == text.size() || !is_name_char(text[end])) return true;
  }
  return false;
}

// The forms in which uci prints or takes a secret option of any section of the
// router's package: "mihomo.main.token=...", "mihomo.@main[0].sub_url=...",
// "mihomo.cfg0a1b2c.token" (show, get, set), and "option token '...'" (export).
// `folded` is already in lower case.
bool names_secret_option(std::string_view folded) {
  constexpr std::string_view kPackage = "mihomo.";
  for (std::size_t at = folded.find(kPackage); at != std::string_view::npos; at = folded.find(kPackage, at + 1)) {
    std::size_t dot = folded.find_first_of(". \t='\"", at + kPackage.size());
    if (dot == std::string_view::npos || folded[dot] != '.' || dot == at + kPackage.size()) continue;
    if (secret_option_at(folded, dot + 1)) return true;
  }
  constexpr std::string_view kOption = "option";
  for (std::size_t at = folded.find(kOption); at != std::string_view::npos; at = folded.find(kOption, at + 1)) {
    if (at > 0 && !is_blank(folded[at - 1])) continue;
    std::size_t pos = at + kOption.size();
    if (pos >= folded.size() || !is_blank(folded[pos])) continue;
    while (pos < folded.size() && is_blank(folded[pos])) ++pos;
    if (pos < folded.size() && (folded[pos] == '\'' || folded[pos] == '"')) ++pos;
    if (secret_option_at(folded, pos)) return true;
  }
  return false;
}

// True when `line` ends inside a single-quoted value, as uci prints a value
// that holds a line feed: the value goes on on the next lines.
bool ends_inside_quotes(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (quoted) {
      quoted = line[i] != '\'';
    } else if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '\'') {
      quoted = true;
    }
  }
  return quoted;
}

void append_block(std::vector<std::string>& lines, std::string_view output, bool command_sensitive) {
  if (output.empty()) {
    lines.emplace_back("<empty>");
    return;
  }
  if (command_sensitive) {
    lines.emplace_back(kRedacted);
    return;
  }
  // Lines are judged whole, before anything is cut off them: a marker must not
  // be split away from the secret that follows it.
  BoundedLines block(kTraceBlockHalf);
  // Inside a sensitive value that spans lines, every line is part of it.
  bool in_secret = false;
  while (!output.empty()) {
    std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (in_secret) {
      block.add(std::string(kRedacted));
      in_secret = ends_inside_quotes("'" + std::string(line));
    } else if (command_trace_text_is_sensitive(line)) {
      block.add(std::string(kRedacted));
      in_secret = ends_inside_quotes(line);
    } else {
      block.add(printable_line(line));
    }
  }
  for (std::string& line : block.finish()) lines.push_back(std::move(line));
}

}  // namespace

bool command_trace_text_is_sensitive(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : kMarkers) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return names_secret_option(folded);
}

std::string sanitize_command_trace_text(std::string_view text) {
  return std::string(command_trace_text_is_sensitive(text) ? kRedacted : text);
}

std::string format_command_trace(std::string_view command, const CommandOutput& output) {
  bool sensitive = command_trace_text_is_sensitive(command);
  std::vector<std::string> lines;
  lines.push_back("command: " + (sensitive ? std::string(kRedacted) : printable_line(command, kTraceCommandLimit)));
  lines.push_back("status: " + std::to_string(output.status));
  lines.emplace_back("stdout:");
  append_block(lines, output.stdout_text, sensitive);
  lines.emplace_back("stderr:");
  append_block(lines, output.stderr_text, sensitive);
  lines.emplace_back("command_end");
  std::string record;
  for (const auto& line : lines) {
    if (!record.empty()) record += '\n';
    record += line;
  }
  return record;
}

void push_command_trace(CommandTraces& traces, std::string_view command, const CommandOutput& output) {
  traces.records.append(format_command_trace(command, output));
}

std::vector<std::string> take_command_traces(CommandTraces& traces) { return traces.records.take(); }
void clear_command_traces(CommandTraces& traces) { traces.records.clear(); }

void append_sensitive_diagnostic(CommandTraces& traces, std::string text) {
  traces.sensitive_diagnostics.append(std::move(text));
}
std::vector<std::string> copy_sensitive_diagnostics(CommandTraces& traces) {
  return traces.sensitive_diagnostics.copy();
}
void clear_sensitive_diagnostics(CommandTraces& traces) { traces.sensitive_diagnostics.clear(); }

}  // namespace vexa::deploy
