// The command trace's formatter and its redaction: a marked secret, held back
// (wherever it stands, glued to a name or broken over lines), or written as a
// secret option's quoted value over lines, never shows in a record, wherever
// it stands against the line and block cuts; holding back the words of the
// option's line (a password "mihomo", "main" or "token") does not turn the
// line rule off; and no router line reads as one of the record's own lines or
// the deploy log's.
//
// Input: a choice byte, then the secret's letters, the command, and three
// texts of router output, separated by 0x1E. The secret is made of capital
// letters only and every other text has its capitals lowered, so that a
// capital letter in the record is a byte of the secret (the record's own
// words, escapes and marks have none).
#include <cstdint>
#include <string>
#include <vector>

#include "src/ssh/command_trace.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_capital(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// At least six capitals, from the letters of `text`.
std::string secret_from(std::string_view text) {
  std::string secret;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || is_capital(c)) secret += static_cast<char>(c & ~0x20);
  }
  while (secret.size() < 6) secret += "SECRET";
  return secret;
}

// `secret` broken over lines at the places the input's bytes pick.
std::string over_lines(const std::string& secret, std::string_view cuts) {
  std::string out;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (i > 0 && i < cuts.size() && (cuts[i] & 1)) out += (cuts[i] & 2) ? "\r\n" : "\n";
    out += secret[i];
  }
  return out;
}

constexpr std::string_view kOpeners[] = {
    "\toption token ", "mihomo.main.sub_url=", "password=", "sub_url=", "mihomo.@main[0].api_secret=",
    "Authorization: ", "\"token\": ",          "secret: "};

// What stands on either side of a held-back value: what ends a value, what
// joins the pieces of a name, or nothing.
constexpr std::string_view kSeparators[] = {" ", "\t", "\n", "\r\n", "'", "\"", "=",
                                            ":", ".",  "/",  "-",    "_", "x",  ""};

// Words of the openers' lines, held back as a password may be.
const std::vector<std::string> kOpenerWords = {"mihomo",     "main",         "homo",   "token",
                                               "option",     "password",     "secret", "sub_url",
                                               "api_secret", "authorization"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string_view letters = in.part();
  const std::string secret = secret_from(letters);
  const std::string command = lowered(in.part());
  const std::string before = lowered(in.part()), between = lowered(in.part()), after = lowered(in.rest());

  // Held back, the secret may stand anywhere, even in the command, and the
  // first time broken over lines; as a quoted value, broken over lines, it
  // follows the option that names it on a line of its own.
  const bool held = choice & 1;
  std::string placed;
  std::vector<std::string> held_back;
  if (held) {
    auto sep = [&](int shift) {
      return std::string(kSeparators[(choice >> shift) % std::size(kSeparators)]);
    };
    const std::string first = (choice & 0x20) ? over_lines(secret, letters) : secret;
    placed = before + sep(1) + first + sep(2) + between + sep(3) + secret + sep(4) + after;
    held_back.push_back(secret);
  } else {
    const char quote = (choice & 2) ? '"' : '\'';
    placed = before + "\n" + std::string(kOpeners[(choice >> 2) % std::size(kOpeners)]) + quote +
             over_lines(secret, letters) + quote + "\n" + after;
    if (choice & 0x20) held_back = kOpenerWords;
  }
  CommandOutput output;
  output.stdout_text = (choice & 0x40) ? between : placed;
  output.stderr_text = (choice & 0x40) ? placed : after;
  output.status = static_cast<std::int8_t>(choice);
  const Redaction redaction(held_back);
  const std::string record =
      format_command_trace(held && (choice & 0x80) ? command + " " + secret : command, output, redaction);

  for (char c : record) VEXA_FUZZ_CHECK(!is_capital(c), record);

  // The record's own lines stand where they belong, once each; no other line
  // begins like one of them or like a line of the deploy log.
  std::size_t stdout_at = 0, stderr_at = 0, count_stdout = 0, count_stderr = 0, count_end = 0, index = 0;
  std::string_view rest = record, last;
  while (true) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line == "stdout:") stdout_at = index, ++count_stdout;
    if (line == "stderr:") stderr_at = index, ++count_stderr;
    if (line == "command_end") ++count_end;
    VEXA_FUZZ_CHECK(!line.starts_with("command_trace") && !line.starts_with("step:"), record);
    last = line;
    ++index;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  VEXA_FUZZ_CHECK(record.starts_with("command: ") && count_stdout == 1 && count_stderr == 1 && count_end == 1 &&
                      stdout_at == 2 && stderr_at > stdout_at + 1 && last == "command_end",
                  record);
  return 0;
}
