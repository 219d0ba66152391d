// What the package steps read back from a router before they act on it: the
// package's file list (`opkg files` / `apk info -L`, whose paths go into a
// stat loop), the GL.iNet feed search (`grep -rl ... /etc/opkg`, whose lines
// go into cp, sed -i and mv), `df -P -k` (the disk note of a failed write)
// and the legacy check's warning line (the changed settings' keys). Whatever
// the router prints, only paths of the kind each step works on reach its
// commands.
#include <cctype>
#include <cstdint>
#include <string>

#include "src/deploy/legacy_verify.h"
#include "src/deploy/package_install.h"
#include "src/packages/package_files.h"
#include "src/packages/pkg_operations.h"
#include "src/router_ops/router_queries.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The package's paths: absolute, lines of the listing, the settings left out.
void file_list(const std::string& text) {
  const auto paths = packages::parse_package_file_list(text);
  VEXA_FUZZ_CHECK(paths.size() <= split_lines(text).size(), text);
  for (const std::string& path : paths) {
    VEXA_FUZZ_CHECK(!path.empty() && path.front() == '/' && path.find('\n') == std::string::npos, path);
    VEXA_FUZZ_CHECK(!path.starts_with("/etc/config/"), path);
    VEXA_FUZZ_CHECK(trim(path) == path, path);
    VEXA_FUZZ_CHECK(text.find(path.substr(1)) != std::string::npos, path);
  }
}

// The files the mirror retry copies, edits and moves: lines of the search
// that name a file under /etc/opkg/, never a way out of it.
void feed_files(const std::string& text) {
  for (const std::string& path : packages::glinet_feed_files(text)) {
    VEXA_FUZZ_CHECK(path.starts_with("/etc/opkg/") && path.size() > 10, path);
    VEXA_FUZZ_CHECK(path.find('\n') == std::string::npos && trim(path) == path, path);
    VEXA_FUZZ_CHECK(path.find("/../") == std::string::npos && !path.ends_with("/.."), path);
    VEXA_FUZZ_CHECK(text.find(path) != std::string::npos, path);
  }
}

// " disk=<mount> size_kb=<n> available_kb=<n>" from the last line, or nothing.
void disk_note(const std::string& text) {
  const std::string note = disk_space_note(text);
  if (note.empty()) return;
  const auto words = split_words(note);
  VEXA_FUZZ_CHECK(note.front() == ' ' && words.size() == 3, note);
  VEXA_FUZZ_CHECK(words[0].starts_with("disk=/") && words[0].size() <= 5 + 64, note);
  for (char c : words[0].substr(5))
    VEXA_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/_-.").find(c) != std::string_view::npos,
                    note);
  VEXA_FUZZ_CHECK(words[1].starts_with("size_kb=") && is_digits(words[1].substr(8)), note);
  VEXA_FUZZ_CHECK(words[2].starts_with("available_kb=") && is_digits(words[2].substr(13)), note);
  VEXA_FUZZ_CHECK(text.find(words[0].substr(5)) != std::string::npos, note);
}

// The keys of the first warning line: one line's rest, whatever follows.
void warning_line(const std::string& text) {
  constexpr std::string_view kPrefix = "legacy_critical_uci_warning:keys=";
  const auto keys = warning_keys(text);
  if (text.find(kPrefix) == std::string::npos) VEXA_FUZZ_CHECK(!keys, text);
  if (keys) {
    VEXA_FUZZ_CHECK(keys->find('\n') == std::string::npos, *keys);
    VEXA_FUZZ_CHECK(text.find(std::string(kPrefix) + *keys) != std::string::npos, *keys);
  }
  // The first warning line holds, whatever lines follow it.
  const std::string whole = text.empty() || text.ends_with('\n') ? text : text + "\n";
  VEXA_FUZZ_CHECK(warning_keys(whole + std::string(kPrefix) + "later") == (keys ? warning_keys(whole) : std::optional<std::string>("later")), text);
  // A line of the script's own form is read back whole, its CR dropped.
  const std::string own = std::string(split_lines(text).empty() ? "" : split_lines(text).front());
  if (own.find('\r') == std::string::npos)
    VEXA_FUZZ_CHECK(warning_keys(std::string(kPrefix) + own + "\r\n" + text) == own, own);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  // Router output reaches the parsers as UTF-8 with invalid bytes replaced.
  const std::string text = utf8_lossy(in.rest());
  switch (which % 4) {
    case 0:
      file_list(text);
      break;
    case 1:
      feed_files(text);
      break;
    case 2:
      disk_note(text);
      break;
    default:
      warning_line(text);
      break;
  }
  return 0;
}
