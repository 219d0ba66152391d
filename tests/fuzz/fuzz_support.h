// What the fuzz targets share: a property that fails loudly, an input taken
// apart into choices and texts, and a scratch folder for targets whose parser
// reads a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vexa::fuzz {

// Reports a broken property with the values concerned and aborts, which both
// libFuzzer and the corpus replay count as a failure.
[[noreturn]] inline void property_failed(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  // Written whole: a detail may hold NUL bytes.
  if (!detail.empty()) {
    std::fputs("  ", stderr);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::abort();
}

#define VEXA_FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                                  \
    if (!(cond)) ::vexa::fuzz::property_failed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Separates the texts of a many-part input (the dictionaries carry it).
inline constexpr char kPartSeparator = '\x1e';

// An input read from the front: single bytes as choices, then texts up to the
// next separator.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, or 0 when the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The text up to the next separator (which is dropped), or the rest.
  std::string_view part() {
    std::size_t at = rest_.find(kPartSeparator);
    std::string_view text = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    return text;
  }
  std::string_view rest() {
    std::string_view text = rest_;
    rest_ = {};
    return text;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One object for the whole process (a server, a peer), made at first use and
// never torn down: its threads may still run when the last input is done.
template <class T>
T& process_wide() {
  static T* object = new T();
  return *object;
}

// A private folder for the process's files, removed when the process exits.
const std::string& scratch_dir();

// Replaces the file at `path` with `bytes`.
void write_file(const std::string& path, std::string_view bytes);

}  // namespace vexa::fuzz
