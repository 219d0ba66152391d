// Long texts kept short line by line: of the lines added, the first ones up to
// one byte budget and the last ones up to another are kept, with a line
// "<M lines, N bytes left out>" between them. Used for what routers print into
// command traces, the deploy log and the support pack.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::desktop {

class BoundedLines {
 public:
  // `half`: the budget of the first lines and that of the last ones, each
  // line counted with the line feed that will end it.
  explicit BoundedLines(std::size_t half) : half_(half) {}

  void add(std::string line);
  // The kept lines in order, with the left-out line where lines were dropped.
  std::vector<std::string> finish();

 private:
  std::size_t half_;
  std::vector<std::string> head_;
  std::size_t head_bytes_ = 0;
  std::deque<std::string> tail_;
  std::size_t tail_bytes_ = 0;
  std::size_t left_out_lines_ = 0;
  std::size_t left_out_bytes_ = 0;
};

// `text` split at line feeds (a carriage return before one dropped), each line
// written by printable_line with `line_limit`, kept by BoundedLines(`half`), and
// joined again with line feeds (none after the last).
std::string printable_lines(std::string_view text, std::size_t half, std::size_t line_limit);

}  // namespace vexa::desktop
