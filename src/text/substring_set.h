// A set of byte strings looked for all at once in one pass over a text, however
// many there are and however the text is made: an Aho-Corasick automaton. The
// redaction walks hostile texts of many megabytes with it, where a search per
// string could take the text's length times a string's for each string.
//
// The strings are the spellings of held-back values, which an account service
// may send megabytes long, a dozen spellings each: a state keeps only the
// moves of its own prefixes (13 bytes a state, about one state for each byte
// of the strings), and a byte it has no move for follows its fallback, the
// longest proper suffix that is a prefix. Each fallback taken is nearer the
// start than the state it leaves, and each byte read goes at most one step
// further from it, so a pass still takes time in proportion to the text's
// length. The start state knows its move on every byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::desktop {

class SubstringSet {
 public:
  using State = std::uint32_t;
  static constexpr State kStart = 0;

  // Empty strings are left out.
  explicit SubstringSet(const std::vector<std::string>& strings);

  // The state after `byte` in `state`.
  State next(State state, unsigned char byte) const {
    for (; state != kStart; state = fallback_[state]) {
      const auto first = labels_.begin() + first_child_[state];
      const auto last = labels_.begin() + first_child_[state + 1];
      const auto child = std::lower_bound(first, last, byte);
      if (child != last && *child == byte) return static_cast<State>(child - labels_.begin());
    }
    return start_moves_[byte];
  }

  // The length of the longest string of the set that ends where `state` was
  // reached, or 0 for none.
  std::size_t longest_ending(State state) const { return longest_[state]; }

  // The length of the longest string of the set.
  std::size_t longest() const { return longest_string_; }

  bool empty() const { return longest_string_ == 0; }

 private:
  // The states are numbered breadth first, children in the order of their
  // bytes, so that the children of each state are the states
  // [first_child_[state], first_child_[state + 1]).
  std::vector<unsigned char> labels_;     // per state, the byte of the move into it
  std::vector<State> first_child_;        // per state, and one past the last
  std::vector<State> fallback_;           // per state
  std::vector<std::uint32_t> longest_;    // per state
  std::array<State, 256> start_moves_{};  // the start state's move on each byte
  std::size_t longest_string_ = 0;

  void add_fallbacks();
};

}  // namespace vexa::desktop
