/*
 * Turns version text into numbers, orders versions by them, and finds the target version in a
 * package manager's dry run. The dry-run reader only cuts out the piece of a line that should hold
 * the version; parse does the cleaning and checking for both uses. Comparison relies on parse
 * having dropped trailing zeros and treats absent positions as 0.
 */
#include "src/packages/package_version.h"

#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

constexpr std::string_view kPackageName = "luci-app-mihomo";

bool is_trailing_punctuation(char c) { return c == ')' || c == ',' || c == '.' || c == ';'; }

}  // namespace

Result<OpenWrtPackageVersion> OpenWrtPackageVersion::parse(std::string_view text) {
  text = trim(text);
  // Only a "version" label is cut off; with other text before the colon the whole text goes on to
  // the checks below.
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (lower_ascii(trim(text.substr(0, colon))) == "version") text = trim(text.substr(colon + 1));
  }
  // Cleans a version lifted from a sentence: "(1.2-r3)," becomes "1.2-r3".
  text = first_word(text);
  while (!text.empty() && text.front() == '(') text.remove_prefix(1);
  while (!text.empty() && is_trailing_punctuation(text.back())) text.remove_suffix(1);
  if (text.empty()) return fail("package_version_empty");

  OpenWrtPackageVersion version;
  version.raw = std::string(text);
  std::string_view release_text = text;
  // The last "-r" splits the text, so "1.2-r3" gives release 1, 2 and revision 3; a text of just
  // "-r1" leaves an empty release and fails below.
  if (std::size_t r = text.rfind("-r"); r != std::string_view::npos) {
    auto revision = parse_u64_decimal(text.substr(r + 2));
    if (!revision) return fail("package_version_revision_invalid");
    version.revision = *revision;
    release_text = text.substr(0, r);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = release_text.find('.', start);
    std::string_view piece = release_text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Release pieces are plain digits: no sign, unlike the revision.
    if (piece.empty() || piece.front() == '+') return fail("package_version_release_invalid");
    auto number = parse_u64_decimal(piece);
    if (!number) return fail("package_version_release_invalid");
    version.release.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (version.release.size() > 1 && version.release.back() == 0) version.release.pop_back();
  return version;
}

std::strong_ordering OpenWrtPackageVersion::operator<=>(const OpenWrtPackageVersion& other) const {
  std::size_t positions = std::max(release.size(), other.release.size());
  for (std::size_t i = 0; i < positions; ++i) {
    std::uint64_t mine = i < release.size() ? release[i] : 0;
    std::uint64_t theirs = i < other.release.size() ? other.release[i] : 0;
    // The first difference decides, so 1.2.1-r1 is above 1.2-r9: the third position compares 1
    // with 0 before the revisions are looked at.
    if (mine != theirs) return mine <=> theirs;
  }
  return revision <=> other.revision;
}

bool OpenWrtPackageVersion::operator==(const OpenWrtPackageVersion& other) const {
  // Goes through the ordering so that raw stays out of it; a defaulted comparison would include
  // it.
  return (*this <=> other) == std::strong_ordering::equal;
}

Result<OpenWrtPackageVersion> parse_noaction_target_version(std::string_view text) {
  const std::string marker = std::string(kPackageName) + " (";
  for (std::string_view raw_line : split_lines(text)) {
    std::string line = collapse_blanks(raw_line);
    if (std::size_t at = line.find(marker); at != std::string::npos) {
      std::size_t from = at + marker.size();
      // Without a closing bracket the line still gets its chance at the " to " form below.
      if (std::size_t close = line.find(')', from); close != std::string::npos) {
        return OpenWrtPackageVersion::parse(std::string_view(line).substr(from, close - from));
      }
    }
    if (line.find(kPackageName) == std::string::npos) continue;
    std::size_t to = line.rfind(" to ");
    if (to == std::string::npos) continue;
    // In "Upgrading luci-app-mihomo on root from 1.2-r1 to 1.2-r2..." the word is "1.2-r2...", and
    // parse strips the dots. A word that does not parse lets the search go on to later lines.
    auto version = OpenWrtPackageVersion::parse(first_word(std::string_view(line).substr(to + 4)));
    if (version) return version;
  }
  return fail("package_preflight_version_not_reported");
}

}  // namespace vexa::desktop::packages
