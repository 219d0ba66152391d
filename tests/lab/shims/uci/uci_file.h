// The lab's uci: a configuration package in memory, read from and written to the
// text form of /etc/config/<package> (OpenWrt's "config / option / list" lines).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab::uci {

struct Option {
  std::string name;
  bool is_list = false;
  std::vector<std::string> values;  // exactly one for a plain option
};

struct Section {
  std::string name;  // "cfgNNHHHH" for an anonymous section (Package::anonymous_name)
  std::string type;
  bool anonymous = false;
  std::vector<Option> options;

  Option* find(std::string_view option);
};

struct Package {
  std::string name;
  std::vector<Section> sections;
  int created = 0;  // sections created so far: numbers the anonymous names

  Section* find(std::string_view section);
  Section& add(std::string type, std::string name, bool anonymous);
  // The name uci gives an anonymous section: "cfg", the section's number in
  // the package (two hex digits) and a hash of its type and of its options'
  // names and values (four). A section read from a file is named once its
  // options are read; one `uci add` makes has its type alone. So the name
  // of a section whose content changed is another, and a change staged
  // against the old one no longer finds it: uci skips such a line when it
  // commits, as it skips every line whose section is gone.
  std::string anonymous_name(std::string_view type, const std::vector<Option>& options = {});
  // Names the anonymous `section`, numbered `number` when it was added, after its content.
  void name_by_content(Section& section, int number);
  // "@type[i]" for an anonymous section (i counted among sections of its type).
  std::string display_name(const Section& section) const;
};

// A parse failure: what went wrong and where (1-based line, byte within the line).
struct ParseError {
  std::string reason;
  int line = 0;
  int byte = 0;
};

// One token of uci's text syntax: words, 'single' and "double" quoted parts joined
// when they touch, backslash escapes outside single quotes; quoted parts may span lines.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}
  // Skips blanks (not line ends) and comments; false at a line end or the end.
  bool next_on_line();
  // Reads one token; an error for an unterminated quote.
  std::optional<std::string> token(ParseError& error);
  // Moves past the current line end; false at the end of the text.
  bool next_line();
  bool at_end() const { return pos_ >= text_.size(); }
  int line() const { return line_; }
  int byte() const { return static_cast<int>(pos_ - line_start_) + 1; }
  std::string_view rest_of_line();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
};

std::optional<Package> parse_package(std::string name, std::string_view text, ParseError& error);

// The package's file text as uci writes it; `header` adds the "package" line (export).
std::string export_package(const Package& package, bool header);

// A value between single quotes, each inner quote written as '\'' (show, files, deltas).
std::string quote(std::string_view value);

bool valid_name(std::string_view name);     // section and option names
bool valid_package(std::string_view name);  // also allows '-'
bool valid_type(std::string_view type);
bool valid_value(std::string_view value);

}  // namespace lab::uci
