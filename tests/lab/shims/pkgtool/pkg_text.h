// Text forms of the lab's package managers: control paragraphs ("Key: value",
// indented continuation lines), dependency lists and version order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lab::pkg {

// One paragraph of a control file, status database or package index, its
// fields in file order. Keys compare without regard to case.
struct Paragraph {
  std::vector<std::pair<std::string, std::string>> fields;

  std::string get(const std::string& key) const;  // "" when absent
  bool has(const std::string& key) const;
  void set(const std::string& key, const std::string& value);  // replaces or appends
  std::string text() const;                                     // "Key: value\n" lines
};

std::vector<Paragraph> parse_paragraphs(const std::string& text);

std::string trim(const std::string& text);
std::vector<std::string> split(const std::string& text, char separator);
std::vector<std::string> words(const std::string& text);

// One entry of a Depends list: alternatives, each a name with an optional
// version constraint ("libc", "luci-base (>= 23)").
struct Alternative {
  std::string name;
  std::string op;  // "", ">=", "<=", "=", ">>", "<<", ">", "<"
  std::string version;
};
std::vector<std::vector<Alternative>> parse_depends(const std::string& field);

// Debian's version order (epoch, upstream, revision), which opkg follows.
int compare_versions(const std::string& a, const std::string& b);
bool version_satisfies(const std::string& installed, const std::string& op, const std::string& wanted);

// The lab's stand-in for a file checksum (FNV-1a, 64 bits, in hex).
std::string checksum(const std::string& bytes);

}  // namespace lab::pkg
