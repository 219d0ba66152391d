#include "src/command_trace.h"

#include <array>

namespace vexa::deploy {
namespace {

// Texts that name an account password, a token, a subscription URL, an HTTP
// credential or a key. Tested on the ASCII-lower-cased text.
constexpr std::array<std::string_view, 7> kMarkers = {
    "mihomo.main.token", "mihomo.main.sub_url", "account_password", "authorization:", "password=",
    "passwd=",           "private key",
};

void append_block(std::vector<std::string>& lines, std::string_view output, bool command_sensitive) {
  if (output.empty()) {
    lines.emplace_back("<empty>");
    return;
  }
  if (command_sensitive) {
    lines.emplace_back(kRedacted);
    return;
  }
  while (!output.empty()) {
    std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(sanitize_command_trace_text(line));
  }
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
  return false;
}

std::string sanitize_command_trace_text(std::string_view text) {
  return std::string(command_trace_text_is_sensitive(text) ? kRedacted : text);
}

std::string format_command_trace(std::string_view command, const CommandOutput& output) {
  bool sensitive = command_trace_text_is_sensitive(command);
  std::vector<std::string> lines;
  lines.push_back("command: " + std::string(sensitive ? kRedacted : command));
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

GuardedList<std::string>& command_trace_buffer() {
  static GuardedList<std::string> list;
  return list;
}

GuardedList<std::string>& sensitive_diagnostic_buffer() {
  static GuardedList<std::string> list;
  return list;
}

void push_command_trace(std::string_view command, const CommandOutput& output) {
  command_trace_buffer().append(format_command_trace(command, output));
}

std::vector<std::string> take_command_traces() { return command_trace_buffer().take(); }
void clear_command_traces() { command_trace_buffer().clear(); }

void append_sensitive_diagnostic(std::string text) { sensitive_diagnostic_buffer().append(std::move(text)); }
std::vector<std::string> copy_sensitive_diagnostics() { return sensitive_diagnostic_buffer().copy(); }
void clear_sensitive_diagnostics() { sensitive_diagnostic_buffer().clear(); }

}  // namespace vexa::deploy
