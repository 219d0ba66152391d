#include "src/text/substring_set.h"

#include <algorithm>
#include <limits>

namespace vexa::desktop {
namespace {

constexpr SubstringSet::State kNoMove = std::numeric_limits<SubstringSet::State>::max();

}  // namespace

SubstringSet::SubstringSet(const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    for (unsigned char byte : s)
      if (classes_[byte] == 0) classes_[byte] = static_cast<std::uint16_t>(class_count_++);
  }
  // The trie of the strings: a state per prefix, the start state the empty one.
  moves_.assign(class_count_, kNoMove);
  longest_.assign(1, 0);
  for (const std::string& s : strings) {
    State state = kStart;
    for (unsigned char byte : s) {
      State& move = moves_[static_cast<std::size_t>(state) * class_count_ + classes_[byte]];
      if (move == kNoMove) {
        move = static_cast<State>(longest_.size());
        longest_.push_back(0);
        moves_.resize(moves_.size() + class_count_, kNoMove);
      }
      state = moves_[static_cast<std::size_t>(state) * class_count_ + classes_[byte]];
    }
    longest_[state] = std::max<std::uint32_t>(longest_[state], static_cast<std::uint32_t>(s.size()));
    longest_string_ = std::max(longest_string_, s.size());
  }

  // Breadth first, every missing move becomes the move of the state's longest
  // proper suffix that is a prefix (its fallback), which is nearer the start
  // and so complete already; a state also ends what its fallback ends.
  std::vector<State> fallback(longest_.size(), kStart);
  std::vector<State> queue;
  for (std::size_t c = 0; c < class_count_; ++c) {
    State& move = moves_[c];
    if (move == kNoMove) {
      move = kStart;
    } else {
      queue.push_back(move);
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const State state = queue[head];
    const std::size_t row = static_cast<std::size_t>(state) * class_count_;
    const std::size_t back_row = static_cast<std::size_t>(fallback[state]) * class_count_;
    for (std::size_t c = 0; c < class_count_; ++c) {
      State& move = moves_[row + c];
      if (move == kNoMove) {
        move = moves_[back_row + c];
        continue;
      }
      fallback[move] = moves_[back_row + c];
      longest_[move] = std::max(longest_[move], longest_[fallback[move]]);
      queue.push_back(move);
    }
  }
}

}  // namespace vexa::desktop
