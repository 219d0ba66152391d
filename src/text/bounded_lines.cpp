#include "src/text/bounded_lines.h"

#include "src/text/text_format.h"

namespace vexa::desktop {

void BoundedLines::add(std::string line) {
  if (tail_.empty() && head_bytes_ + line.size() + 1 <= half_) {
    head_bytes_ += line.size() + 1;
    head_.push_back(std::move(line));
    return;
  }
  tail_bytes_ += line.size() + 1;
  tail_.push_back(std::move(line));
  while (tail_bytes_ > half_) {
    tail_bytes_ -= tail_.front().size() + 1;
    ++left_out_lines_;
    left_out_bytes_ += tail_.front().size() + 1;
    tail_.pop_front();
  }
}

std::vector<std::string> BoundedLines::finish() {
  std::vector<std::string> lines = std::move(head_);
  if (left_out_lines_ > 0)
    lines.push_back("<" + std::to_string(left_out_lines_) + " lines, " + std::to_string(left_out_bytes_) +
                    " bytes left out>");
  for (std::string& line : tail_) lines.push_back(std::move(line));
  tail_.clear();
  return lines;
}

std::string printable_lines(std::string_view text, std::size_t half, std::size_t line_limit) {
  BoundedLines kept(half);
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    kept.add(printable_line(line, line_limit));
  }
  // Joined by position, not by what is there already: blank lines at the
  // start are lines too.
  std::string out;
  const std::vector<std::string> lines = kept.finish();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vexa::desktop
