#include "src/text/substring_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vexa::desktop {
namespace {

// The length of the longest of `strings` that ends at `end` of `text`, found
// the slow way.
std::size_t longest_ending_at(const std::string& text, std::size_t end,
                              const std::vector<std::string>& strings) {
  std::size_t longest = 0;
  for (const std::string& s : strings) {
    if (!s.empty() && s.size() <= end && text.compare(end - s.size(), s.size(), s) == 0)
      longest = std::max(longest, s.size());
  }
  return longest;
}

// Strings of a small alphabet overlap in every way (one a prefix, a suffix or
// the middle of another, repeats of one letter), a few or many (states with
// a child on every byte of the alphabet, bytes above 0x7f among them): after
// every byte of a text the set names the longest of them that ends there, as a
// search of each would.
TEST(SubstringSet, NamesTheLongestStringEndingAtEveryByte) {
  std::mt19937 random(69);
  auto text_of = [&](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += "ab\nc\xff"[random() % 5];
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> strings;
    for (std::size_t n = random() % (round % 2 ? 40 : 6); n > 0; --n) strings.push_back(text_of(random() % 9));
    const SubstringSet set(strings);
    const std::string text = text_of(300);
    SubstringSet::State state = SubstringSet::kStart;
    for (std::size_t at = 0; at < text.size(); ++at) {
      state = set.next(state, static_cast<unsigned char>(text[at]));
      ASSERT_EQ(set.longest_ending(state), longest_ending_at(text, at + 1, strings)) << round << " at " << at;
    }
  }
  EXPECT_TRUE(SubstringSet({"", ""}).empty());
  EXPECT_EQ(SubstringSet({"abc", "", "de"}).longest(), 3u);
}

}  // namespace
}  // namespace vexa::desktop
