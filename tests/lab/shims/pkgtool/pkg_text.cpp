/*
 * Turns package metadata into structures and back, and puts version strings in order. Control text
 * is read line by line into paragraphs whose fields keep their order, so writing one out again
 * preserves the layout. Dependency fields are cut first at commas and then at bars, giving groups
 * in which one alternative is enough. Version checks split both strings into epoch, upstream and
 * revision and compare the parts in that order, stopping at the first difference.
 */
#include "pkg_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <strings.h>

namespace lab::pkg {

// The first matching field wins. An absent key and an empty value both give "", so use has() where
// the difference matters.
std::string Paragraph::get(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
  return "";
}

bool Paragraph::has(const std::string& key) const {
  for (const auto& field : fields)
    if (strcasecmp(field.first.c_str(), key.c_str()) == 0) return true;
  return false;
}

// An existing field keeps its place and the spelling of its key; only the value changes.
void Paragraph::set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : fields) {
    if (strcasecmp(k.c_str(), key.c_str()) == 0) {
      v = value;
      return;
    }
  }
  fields.emplace_back(key, value);
}

// Writes the form parse_paragraphs() reads: a value "a\nb" under Key becomes "Key: a", then " b".
// A value that starts with a newline gets no blank after the colon. No empty line is added, so a
// caller joining paragraphs must separate them itself.
std::string Paragraph::text() const {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += k + ":";
    if (!v.empty() && v.front() != '\n') out += " ";
    // Continuation lines keep their leading blank.
    for (char c : v) {
      out += c;
      if (c == '\n') out += " ";
    }
    out += "\n";
  }
  return out;
}

std::string trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::vector<Paragraph> parse_paragraphs(const std::string& text) {
  std::vector<Paragraph> out;
  Paragraph current;
  // Points at the value that continuation lines extend. It aims into current.fields, so it is set
  // again after each append, which may move the elements, and cleared when current is replaced.
  std::string* last = nullptr;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Without a further newline, pos moves past text.size(), which ends the loop after this last
    // line.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines close a paragraph, and several in a row add nothing because empty paragraphs are
    // not stored.
    if (trim(line).empty()) {
      if (!current.fields.empty()) out.push_back(std::move(current));
      current = Paragraph();
      last = nullptr;
      continue;
    }
    if ((line[0] == ' ' || line[0] == '\t') && last) {
      *last += "\n" + trim(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon separates key from value, so "Version: 1:2.0" keeps the epoch in
    // "1:2.0".
    current.fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    last = &current.fields.back().second;
  }
  // Text that ends without a blank line still has its last paragraph pending here.
  if (!current.fields.empty()) out.push_back(std::move(current));
  return out;
}

// Empty pieces are kept: "a,,b" gives three strings and an empty text gives one, so callers skip
// the blanks themselves.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// "a, b (>= 2) | c" gives two groups, {a} and {b >= 2, c}. Empty entries, such as after a trailing
// comma, are dropped at both levels.
std::vector<std::vector<Alternative>> parse_depends(const std::string& field) {
  std::vector<std::vector<Alternative>> out;
  for (const std::string& entry : split(field, ',')) {
    std::vector<Alternative> alternatives;
    for (const std::string& piece : split(entry, '|')) {
      std::string text = trim(piece);
      if (text.empty()) continue;
      Alternative alt;
      // With no parenthesis paren is npos, and the substr() below then takes the whole text as the
      // name.
      std::size_t paren = text.find('(');
      alt.name = trim(text.substr(0, paren));
      if (paren != std::string::npos) {
        std::string inner = text.substr(paren + 1);
        if (std::size_t close = inner.find(')'); close != std::string::npos) inner.resize(close);
        inner = trim(inner);
        std::size_t op_end = 0;
        while (op_end < inner.size() && std::string("<>=").find(inner[op_end]) != std::string::npos) ++op_end;
        alt.op = inner.substr(0, op_end);
        alt.version = trim(inner.substr(op_end));
      }
      alternatives.push_back(alt);
    }
    if (!alternatives.empty()) out.push_back(alternatives);
  }
  return out;
}

namespace {

// Ranks one character for the non-digit runs. A tilde sorts below the end of the string, which
// makes "1.0~rc1" older than "1.0"; letters come before other symbols, which are lifted by 256.
int order(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return c;
  if (c == '~') return -1;
  if (c) return c + 256;
  return 0;
}

// dpkg's verrevcmp.
int verrevcmp(const char* a, const char* b) {
  while (*a || *b) {
    int first_diff = 0;
    while ((*a && !std::isdigit(static_cast<unsigned char>(*a))) ||
           (*b && !std::isdigit(static_cast<unsigned char>(*b)))) {
      // A side already at a digit or at its end ranks 0, and no other character does. The return
      // therefore comes before either pointer can step over its terminator.
      int ac = order(*a), bc = order(*b);
      if (ac != bc) return ac - bc;
      ++a;
      ++b;
    }
    while (*a == '0') ++a;
    while (*b == '0') ++b;
    // With leading zeros gone, the longer digit run is the larger number, and the first differing
    // digit counts only for equal lengths. For 10 against 9 first_diff is negative, yet the left
    // side has a digit left over, so it wins.
    while (std::isdigit(static_cast<unsigned char>(*a)) && std::isdigit(static_cast<unsigned char>(*b))) {
      if (!first_diff) first_diff = *a - *b;
      ++a;
      ++b;
    }
    if (std::isdigit(static_cast<unsigned char>(*a))) return 1;
    if (std::isdigit(static_cast<unsigned char>(*b))) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

struct Parts {
  unsigned long epoch = 0;
  std::string upstream, revision;
};

// The epoch ends at the first colon and the revision starts after the last dash: "1:2.0-3-r4"
// gives 1, "2.0-3" and "r4". A missing epoch counts as 0, and a missing revision compares equal to
// "0".
Parts parts(const std::string& v) {
  Parts p;
  std::string rest = v;
  if (std::size_t colon = rest.find(':'); colon != std::string::npos) {
    p.epoch = std::strtoul(rest.substr(0, colon).c_str(), nullptr, 10);
    rest = rest.substr(colon + 1);
  }
  if (std::size_t dash = rest.rfind('-'); dash != std::string::npos) {
    p.revision = rest.substr(dash + 1);
    rest.resize(dash);
  }
  p.upstream = rest;
  return p;
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  Parts pa = parts(a), pb = parts(b);
  if (pa.epoch != pb.epoch) return pa.epoch < pb.epoch ? -1 : 1;
  int r = verrevcmp(pa.upstream.c_str(), pb.upstream.c_str());
  // verrevcmp() returns differences of any size; only the sign is passed on.
  if (r) return r < 0 ? -1 : 1;
  r = verrevcmp(pa.revision.c_str(), pb.revision.c_str());
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// A missing operator or version means no constraint, and an operator not listed here is accepted
// as well. Installed "1.10" satisfies ">= 1.9" because the comparison gives 1.
bool version_satisfies(const std::string& installed, const std::string& op, const std::string& wanted) {
  if (op.empty() || wanted.empty()) return true;
  int c = compare_versions(installed, wanted);
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == "=") return c == 0;
  if (op == ">>" || op == ">") return c > 0;
  if (op == "<<" || op == "<") return c < 0;
  return true;
}

std::string checksum(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  // Reading bytes as unsigned keeps values above 127 from being sign-extended into the upper bits.
  // The multiplication wraps modulo 2^64, which the hash relies on.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Sixteen hex digits and the terminator; zero padding keeps the length constant.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace lab::pkg
