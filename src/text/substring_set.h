// A set of byte strings looked for all at once in one pass over a text, however
// many there are and however the text is made: an Aho-Corasick automaton whose
// every state knows its move on every byte. The redaction walks hostile texts
// of many megabytes with it, where a search per string could take the text's
// length times a string's for each string.
#pragma once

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
    return moves_[static_cast<std::size_t>(state) * class_count_ + classes_[byte]];
  }

  // The length of the longest string of the set that ends where `state` was
  // reached, or 0 for none.
  std::size_t longest_ending(State state) const { return longest_[state]; }

  // The length of the longest string of the set.
  std::size_t longest() const { return longest_string_; }

  bool empty() const { return longest_string_ == 0; }

 private:
  // Bytes that no string holds share class 0; each other byte has a class of
  // its own, so a state's row holds one move per byte the strings use.
  std::array<std::uint16_t, 256> classes_{};
  std::size_t class_count_ = 1;
  std::vector<State> moves_;            // state * class_count_ + class
  std::vector<std::uint32_t> longest_;  // per state
  std::size_t longest_string_ = 0;
};

}  // namespace vexa::desktop
