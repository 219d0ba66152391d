// Lab jsonfilter: OpenWrt's JSON path filter, as far as the router program
// uses it. `jsonfilter [-q] [-i FILE | -s TEXT] -e EXPR [-e EXPR ...]` reads
// JSON (standard input by default) and prints every match of each
// expression in order, one per line: strings as they are, other values as
// JSON. Paths: `@` or `$` for the root, then `.key`, `.*`, `["key"]`,
// `['key']`, `[N]` (negative from the end) and `[*]`. Exit status 0 when
// anything matched, 1 otherwise; -q keeps errors off standard error.
// A small static program: the router program runs it in every firewall and
// DNS step, and the tests run those steps hundreds of times.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

struct Step {
  enum Kind { kKey, kIndex, kAll } kind;
  std::string key;
  long index = 0;
};

bool quiet = false;

[[noreturn]] void Fail(const std::string& message) {
  if (!quiet) std::cerr << "jsonfilter: " << message << "\n";
  std::exit(1);
}

std::vector<Step> ParsePath(const std::string& expr) {
  if (expr.empty() || (expr[0] != '@' && expr[0] != '$')) throw std::runtime_error("Syntax error: expecting '@' or '$'");
  std::vector<Step> steps;
  size_t i = 1;
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '.') {
      size_t j = i + 1;
      while (j < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[j])) || expr[j] == '_' || expr[j] == '-'))
        ++j;
      if (j == i + 1) {
        if (j < expr.size() && expr[j] == '*') {
          steps.push_back({Step::kAll, "", 0});
          i = j + 1;
          continue;
        }
        throw std::runtime_error("Syntax error: expecting label");
      }
      steps.push_back({Step::kKey, expr.substr(i + 1, j - i - 1), 0});
      i = j;
    } else if (c == '[') {
      const size_t j = expr.find(']', i);
      if (j == std::string::npos) throw std::runtime_error("Syntax error: expecting ']'");
      std::string inner = expr.substr(i + 1, j - i - 1);
      while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.erase(0, 1);
      while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.pop_back();
      if (inner == "*") {
        steps.push_back({Step::kAll, "", 0});
      } else if (inner.size() >= 2 && inner.front() == inner.back() && (inner[0] == '"' || inner[0] == '\'')) {
        steps.push_back({Step::kKey, inner.substr(1, inner.size() - 2), 0});
      } else {
        size_t used = 0;
        long n = 0;
        try {
          n = std::stol(inner, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != inner.size()) throw std::runtime_error("Syntax error: bad index '" + inner + "'");
        steps.push_back({Step::kIndex, "", n});
      }
      i = j + 1;
    } else {
      throw std::runtime_error(std::string("Syntax error: unexpected '") + c + "'");
    }
  }
  return steps;
}

void Match(const Json& value, const std::vector<Step>& steps, size_t at, std::vector<const Json*>& out) {
  if (at == steps.size()) {
    out.push_back(&value);
    return;
  }
  const Step& step = steps[at];
  if (step.kind == Step::kKey) {
    if (value.is_object() && value.contains(step.key)) Match(value[step.key], steps, at + 1, out);
  } else if (step.kind == Step::kIndex) {
    if (!value.is_array()) return;
    const long size = static_cast<long>(value.size());
    if (step.index >= -size && step.index < size)
      Match(value[static_cast<size_t>(step.index < 0 ? step.index + size : step.index)], steps, at + 1, out);
  } else if (value.is_object() || value.is_array()) {
    for (const auto& child : value) Match(child, steps, at + 1, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> exprs;
  std::string source_kind, source;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-q") {
      quiet = true;
    } else if ((a == "-i" || a == "-s" || a == "-e") && i + 1 < args.size()) {
      if (a == "-e") exprs.push_back(args[i + 1]);
      else source_kind = a, source = args[i + 1];
      ++i;
    } else {
      Fail("unknown option " + a);
    }
  }
  std::string data;
  if (source_kind.empty()) {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (source_kind == "-s") {
    data = source;
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) Fail("Failed to parse input data: cannot open " + source);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Json document;
  try {
    document = Json::parse(data);
  } catch (const std::exception& e) {
    Fail(std::string("Failed to parse input data: ") + e.what());
  }
  bool found = false;
  for (const auto& expr : exprs) {
    std::vector<Step> steps;
    try {
      steps = ParsePath(expr);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    std::vector<const Json*> matches;
    Match(document, steps, 0, matches);
    for (const Json* v : matches) {
      std::cout << (v->is_string() ? v->get<std::string>() : v->dump()) << "\n";
      found = true;
    }
  }
  std::cout.flush();
  return found ? 0 : 1;
}
