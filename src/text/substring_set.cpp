#include "src/text/substring_set.h"

namespace vexa::desktop {
namespace {

// A state being built: the strings [first, last) of the sorted list, every one
// of which begins with the state's prefix.
struct Building {
  SubstringSet::State state;
  std::size_t first, last;
};

// The non-empty strings of `strings`, once each, in the order of their bytes
// (std::string compares them as unsigned).
std::vector<const std::string*> sorted_strings(const std::vector<std::string>& strings) {
  std::vector<const std::string*> sorted;
  for (const std::string& s : strings)
    if (!s.empty()) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const std::string* a, const std::string* b) { return *a == *b; }),
               sorted.end());
  return sorted;
}

}  // namespace

SubstringSet::SubstringSet(const std::vector<std::string>& strings) {
  const std::vector<const std::string*> sorted = sorted_strings(strings);
  // At most a state for each byte of the strings and the start: reserved at
  // once, so that the lists are never copied to grow; the pages of the
  // reserve that are never written take no memory.
  std::size_t bytes = 0;
  for (const std::string* s : sorted) {
    bytes += s->size();
    longest_string_ = std::max(longest_string_, s->size());
  }
  labels_.reserve(bytes + 1);
  longest_.reserve(bytes + 1);
  first_child_.reserve(bytes + 2);
  labels_.push_back(0);
  longest_.push_back(0);

  // The trie of the strings, a level of states at a time: the strings of a
  // state that go on part by their next byte, one child for each byte, and the
  // string that ends there, sorted first, makes the state an end.
  std::vector<Building> level = {{kStart, 0, sorted.size()}}, deeper;
  for (std::size_t depth = 0; !level.empty(); ++depth, level.swap(deeper)) {
    deeper.clear();
    for (const Building& node : level) {
      first_child_.push_back(static_cast<State>(labels_.size()));
      std::size_t at = node.first;
      if (at < node.last && sorted[at]->size() == depth) {
        longest_[node.state] = static_cast<std::uint32_t>(depth);
        ++at;
      }
      while (at < node.last) {
        const auto byte = static_cast<unsigned char>((*sorted[at])[depth]);
        std::size_t end = at + 1;
        while (end < node.last && static_cast<unsigned char>((*sorted[end])[depth]) == byte) ++end;
        deeper.push_back({static_cast<State>(labels_.size()), at, end});
        labels_.push_back(byte);
        longest_.push_back(0);
        at = end;
      }
    }
  }
  first_child_.push_back(static_cast<State>(labels_.size()));
  add_fallbacks();
}

// Breadth first, so that a state's fallback, which is nearer the start, has
// its own fallback and its longest string already: a child's fallback is the
// move on its byte from its parent's fallback, and a state ends what its
// fallback ends.
void SubstringSet::add_fallbacks() {
  fallback_.assign(labels_.size(), kStart);
  start_moves_.fill(kStart);
  for (State child = first_child_[kStart]; child < first_child_[kStart + 1]; ++child)
    start_moves_[labels_[child]] = child;
  for (State state = kStart + 1; state < labels_.size(); ++state) {
    for (State child = first_child_[state]; child < first_child_[state + 1]; ++child) {
      fallback_[child] = next(fallback_[state], labels_[child]);
      longest_[child] = std::max(longest_[child], longest_[fallback_[child]]);
    }
  }
}

}  // namespace vexa::desktop
