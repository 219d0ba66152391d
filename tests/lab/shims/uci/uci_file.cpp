#include "uci_file.h"

#include <cstdio>

namespace lab::uci {

Option* Section::find(std::string_view option) {
  for (auto& o : options)
    if (o.name == option) return &o;
  return nullptr;
}

Section* Package::find(std::string_view section) {
  for (auto& s : sections)
    if (s.name == section) return &s;
  return nullptr;
}

namespace {

// djb2 over the type, each option's name and each plain option's value, each
// ended by a NUL (which no name or value holds), so that moving bytes between
// them changes it. As in uci, a list's values are not hashed: a change of a
// list's values alone leaves the section its name.
unsigned content_hash(std::string_view type, const std::vector<Option>& options) {
  unsigned hash = 5381;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) hash = hash * 33 + c;
    hash = hash * 33;
  };
  add(type);
  for (const auto& o : options) {
    add(o.name);
    if (!o.is_list)
      for (const auto& v : o.values) add(v);
  }
  return hash;
}

std::string format_name(int number, unsigned hash) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "cfg%02x%04x", number & 0xff, hash & 0xffff);
  return buf;
}

}  // namespace

std::string Package::anonymous_name(std::string_view type, const std::vector<Option>& options) {
  // Unique in the package: the number moves on past a name that is taken.
  const unsigned hash = content_hash(type, options);
  for (;;) {
    std::string name = format_name(++created, hash);
    if (!find(name)) return name;
  }
}

void Package::name_by_content(Section& section, int number) {
  std::string name = format_name(number, content_hash(section.type, section.options));
  const Section* taken = find(name);
  section.name = !taken || taken == &section ? name : anonymous_name(section.type, section.options);
}

Section& Package::add(std::string type, std::string name, bool anonymous) {
  if (name.empty()) name = anonymous_name(type);
  else ++created;
  sections.push_back(Section{std::move(name), std::move(type), anonymous, {}});
  return sections.back();
}

std::string Package::display_name(const Section& section) const {
  if (!section.anonymous) return section.name;
  int index = 0;
  for (const auto& s : sections) {
    if (&s == &section) break;
    if (s.type == section.type) ++index;
  }
  return "@" + section.type + "[" + std::to_string(index) + "]";
}

bool Tokenizer::next_on_line() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    } else if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;  // a line continued
      ++line_;
      line_start_ = pos_;
    } else {
      return c != '\n';
    }
  }
  return false;
}

std::optional<std::string> Tokenizer::token(ParseError& error) {
  std::string out;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    if (c == '\'' || c == '"') {
      int start_line = line_, start_byte = byte();
      ++pos_;
      bool closed = false;
      while (pos_ < text_.size()) {
        char q = text_[pos_++];
        if (q == c) {
          closed = true;
          break;
        }
        if (q == '\\' && c == '"' && pos_ < text_.size()) {
          q = text_[pos_++];
          if (q == '\n') {
            ++line_;
            line_start_ = pos_;
            continue;
          }
        } else if (q == '\n') {
          ++line_;
          line_start_ = pos_;
        }
        out += q;
      }
      if (!closed) {
        error = {"unterminated quote", start_line, start_byte};
        return std::nullopt;
      }
      continue;
    }
    if (c == '\\' && pos_ + 1 < text_.size()) {
      if (text_[pos_ + 1] == '\n') break;
      out += text_[pos_ + 1];
      pos_ += 2;
      continue;
    }
    out += c;
    ++pos_;
  }
  return out;
}

bool Tokenizer::next_line() {
  while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  if (pos_ >= text_.size()) return false;
  ++pos_;
  ++line_;
  line_start_ = pos_;
  return pos_ < text_.size();
}

std::string_view Tokenizer::rest_of_line() {
  size_t end = text_.find('\n', pos_);
  if (end == std::string_view::npos) end = text_.size();
  return text_.substr(pos_, end - pos_);
}

std::optional<Package> parse_package(std::string name, std::string_view text, ParseError& error) {
  Package package{std::move(name), {}, 0};
  Tokenizer tok(text);
  Section* current = nullptr;
  int current_number = 0;  // the number `current` was added with, when it is anonymous
  auto name_current = [&] {
    if (current && current->anonymous) package.name_by_content(*current, current_number);
  };
  while (!tok.at_end()) {
    if (tok.next_on_line()) {
      int byte = tok.byte();
      auto command = tok.token(error);
      if (!command) return std::nullopt;
      std::vector<std::string> args;
      while (tok.next_on_line()) {
        auto arg = tok.token(error);
        if (!arg) return std::nullopt;
        args.push_back(std::move(*arg));
      }
      auto fail = [&](const char* reason) {
        error = {reason, tok.line(), byte};
        return std::nullopt;
      };
      if (*command == "package") {
        if (args.size() != 1) return fail("invalid package");
      } else if (*command == "config") {
        name_current();
        if (args.empty() || args.size() > 2) return fail("invalid config");
        if (!valid_type(args[0])) return fail("invalid section type");
        if (args.size() == 2 && !valid_name(args[1])) return fail("invalid section name");
        if (args.size() == 2 && package.find(args[1])) {
          // A repeated named section merges into the first, as uci does.
          current = package.find(args[1]);
          current->type = args[0];
        } else if (args.size() == 2) {
          current = &package.add(args[0], args[1], false);
        } else {
          current = &package.add(args[0], "", true);
          current_number = package.created;
        }
      } else if (*command == "option" || *command == "list") {
        if (!current) return fail("option/list command found before the first section");
        if (args.size() < 1 || args.size() > 2) return fail("invalid option");
        if (!valid_name(args[0])) return fail("invalid option name");
        std::string value = args.size() == 2 ? args[1] : "";
        Option* o = current->find(args[0]);
        if (*command == "option") {
          if (o) *o = Option{args[0], false, {value}};
          else current->options.push_back(Option{args[0], false, {value}});
        } else {
          if (!o) current->options.push_back(Option{args[0], true, {value}});
          else {
            o->is_list = true;
            o->values.push_back(value);
          }
        }
      } else {
        return fail("invalid command");
      }
    }
    if (!tok.next_line()) break;
  }
  name_current();
  return package;
}

std::string quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string export_package(const Package& package, bool header) {
  std::string out;
  if (header) out += "package " + package.name + "\n";
  for (const auto& s : package.sections) {
    out += "\nconfig " + s.type;
    if (!s.anonymous) out += " " + quote(s.name);
    out += "\n";
    for (const auto& o : s.options) {
      if (o.is_list) {
        for (const auto& v : o.values) out += "\tlist " + o.name + " " + quote(v) + "\n";
      } else {
        out += "\toption " + o.name + " " + quote(o.values.empty() ? "" : o.values[0]) + "\n";
      }
    }
  }
  out += "\n";
  return out;
}

static bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_alnum(c) && c != '_') return false;
  return true;
}

bool valid_package(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool valid_type(std::string_view type) {
  if (type.empty()) return false;
  for (unsigned char c : type)
    if (c < 33 || c > 126) return false;
  return true;
}

bool valid_value(std::string_view value) {
  for (unsigned char c : value)
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace lab::uci
