/*
 * Reads, writes and replays change records for a configuration package, one record per line.
 * Parsing turns each line into a command character, a section, an option and perhaps a value;
 * formatting produces that line again, and a second form words it for display. Applying changes
 * the package in memory and reports whether the record fitted. Records build on each other, since
 * setting an option needs its section to be there already, so they must be applied in file order.
 */
#include "uci_delta.h"

#include <algorithm>

namespace lab::uci {

std::vector<Delta> parse_deltas(std::string_view package, std::string_view text) {
  std::vector<Delta> out;
  Tokenizer tok(text);
  ParseError error;
  while (!tok.at_end()) {
    if (tok.next_on_line()) {
      // One token per line: the quoted value joins the key ("pkg.s.o='v'" -> "pkg.s.o=v").
      auto word = tok.token(error);
      // A token that cannot be read ends the parsing; the records gathered so far are still
      // returned, and the error goes no further.
      if (!word) break;
      Delta d;
      std::string_view w = *word;
      if (!w.empty() && std::string_view("+-@|~^").find(w[0]) != std::string_view::npos) {
        d.cmd = w[0];
        w.remove_prefix(1);
      }
      size_t eq = w.find('=');
      // Without an equals sign the whole word is the key and the value stays unset. "pkg.s.o="
      // differs from that: its value is set but empty, and apply_delta() accepts it.
      std::string_view key = w.substr(0, eq);
      if (eq != std::string_view::npos) d.value = std::string(w.substr(eq + 1));
      size_t dot1 = key.find('.');
      // Records that name another package, or have no dot in the key, are skipped without notice.
      if (dot1 != std::string_view::npos && key.substr(0, dot1) == package) {
        std::string_view rest = key.substr(dot1 + 1);
        size_t dot2 = rest.find('.');
        d.section = std::string(rest.substr(0, dot2));
        if (dot2 != std::string_view::npos) d.option = std::string(rest.substr(dot2 + 1));
        if (!d.section.empty()) out.push_back(std::move(d));
      }
    }
    if (!tok.next_line()) break;
  }
  return out;
}

static std::string key_of(std::string_view package, const Delta& d) {
  std::string key = std::string(package) + "." + d.section;
  if (!d.option.empty()) key += "." + d.option;
  return key;
}

// The '=' command is written without a mark, so a plain line means "set"; the others put their
// character in front, as in "-pkg.s.o" for a removal.
std::string format_delta(std::string_view package, const Delta& d) {
  std::string line;
  if (d.cmd != '=') line += d.cmd;
  line += key_of(package, d);
  if (d.value) line += "=" + quote(*d.value);
  return line + "\n";
}

// For display only: list changes appear as "pkg.s.o+=" and "pkg.s.o-=", which parse_deltas() would
// not read back as such.
std::string describe_delta(std::string_view package, const Delta& d) {
  std::string line;
  std::string op = "=";
  switch (d.cmd) {
    case '-': line = "-"; break;
    case '|': op = "+="; break;
    case '~': op = "-="; break;
    case '@': line = "@"; break;
    case '^': line = "^"; break;
    default: break;
  }
  line += key_of(package, d);
  if (d.value) {
    // Section types, new names and positions are shown bare; option values are quoted.
    bool plain = d.cmd == '@' || d.cmd == '^' || (d.cmd == '=' && d.option.empty()) || d.cmd == '+';
    line += op + (plain ? *d.value : quote(*d.value));
  }
  return line;
}

// False means the record did not fit, and the package is then unchanged. The pointer s aims into
// package.sections, so it must not be used after an erase or insert there.
bool apply_delta(Package& package, const Delta& d) {
  Section* s = package.find(d.section);
  switch (d.cmd) {
    case '=':
      if (!d.value) return false;
      // Without an option the value is the section's type: an existing section keeps its options,
      // a missing one is added.
      if (d.option.empty()) {
        if (s) s->type = *d.value;
        else package.add(*d.value, d.section, false);
        return true;
      }
      if (!s) return false;
      // The whole option is replaced, so a former list ends up holding this single value.
      if (Option* o = s->find(d.option)) *o = Option{d.option, false, {*d.value}};
      else s->options.push_back(Option{d.option, false, {*d.value}});
      return true;
    case '+':
      if (!d.value) return false;
      if (s) s->type = *d.value;
      else package.add(*d.value, d.section, true);
      return true;
    case '-':
      if (!s) return false;
      if (d.option.empty()) {
        package.sections.erase(package.sections.begin() + (s - package.sections.data()));
        return true;
      }
      {
        auto& opts = s->options;
        auto it = std::find_if(opts.begin(), opts.end(), [&](const Option& o) { return o.name == d.option; });
        if (it == opts.end()) return false;
        opts.erase(it);
      }
      return true;
    case '|':
      if (!s || !d.value || d.option.empty()) return false;
      // Appending to a plain option turns it into a list that keeps the old value first: 'a' plus
      // 'b' gives a, b.
      if (Option* o = s->find(d.option)) {
        o->is_list = true;
        o->values.push_back(*d.value);
      } else {
        s->options.push_back(Option{d.option, true, {*d.value}});
      }
      return true;
    case '~': {
      if (!s || !d.value || d.option.empty()) return false;
      Option* o = s->find(d.option);
      if (!o || !o->is_list) return false;
      // Every equal entry goes, not just one. When none remain, the option itself is removed, so
      // no empty list is left behind.
      std::erase(o->values, *d.value);
      if (o->values.empty()) {
        auto& opts = s->options;
        opts.erase(opts.begin() + (o - opts.data()));
      }
      return true;
    }
    case '@':
      if (!s || !d.value) return false;
      // Renaming a section also makes it a named one; with an option given, only that option's
      // name changes.
      if (d.option.empty()) {
        s->name = *d.value;
        s->anonymous = false;
      } else if (Option* o = s->find(d.option)) {
        o->name = *d.value;
      } else {
        return false;
      }
      return true;
    case '^': {
      if (!s || !d.value) return false;
      int index = std::atoi(d.value->c_str());
      // The copy is taken first because the erase leaves s pointing at another section or past the
      // end.
      Section moved = *s;
      package.sections.erase(package.sections.begin() + (s - package.sections.data()));
      // The position counts in the list without the moved section. With a, b, c, moving a to 5 is
      // cut to 2 and gives b, c, a.
      index = std::clamp(index, 0, static_cast<int>(package.sections.size()));
      package.sections.insert(package.sections.begin() + index, std::move(moved));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace lab::uci
