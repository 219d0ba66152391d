/*
 * Reads a local package file down to its control text and turns that text into checked metadata.
 * The data passes through two archive layers: the first bytes decide how the outer file is read,
 * its control archive is taken into memory, and the control file is then read from that buffer.
 * Parsing is separate from file access, so parse_ipk_control also works on a text from elsewhere.
 * Size limits apply at both layers, and each failure ends the chain with its code.
 */
#include "src/packages/ipk_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "src/packages/path_names.h"
#include "src/text/text_words.h"
#include "src/local/unique_fd.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

constexpr std::size_t kReadBlock = 32 * 1024;
constexpr std::size_t kControlArchiveLimit = 4 * 1024 * 1024;  // 4 MiB
constexpr std::size_t kControlFileLimit = 512 * 1024;          // 512 KiB
constexpr std::string_view kControlArchiveName = "control.tar.gz";

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

ArchivePtr new_reader() { return ArchivePtr(archive_read_new(), &archive_read_free); }

// Reads the current entry's data, at most `limit` + 1 bytes; nothing on a read
// error or when the data is longer than `limit`.
std::optional<std::string> read_entry(archive* a, std::size_t limit) {
  std::string data;
  std::array<char, kReadBlock> buffer;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    // At this point data holds at most limit bytes, so room is at least 1 and cannot wrap. The one
    // extra byte tells "exactly full" from "too long": with a limit of 10 and 8 bytes held, a
    // block of 32 adds 3, and the resulting 11 is refused.
    std::size_t room = limit + 1 - data.size();
    data.append(buffer.data(), std::min(static_cast<std::size_t>(n), room));
    if (data.size() > limit) return std::nullopt;
  }
}

enum class Outer { gzip_tar, ar };

std::int64_t file_size(int fd) {
  struct stat info {};
  // A failed fstat gives 0, which is below the minimum position of 8 used by the caller, so the
  // check for a cut-off ar member then stays silent.
  return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

Result<Outer> recognise(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("target_package_open_failed");
  std::array<unsigned char, 8> head{};
  ssize_t n;
  do {
    n = ::read(fd.get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("target_package_read_failed");
  // Two bytes are enough to recognise gzip, so even a very short file passes here and is left to
  // the archive reader. The ar magic needs all 8 bytes.
  if (n >= 2 && head[0] == 0x1F && head[1] == 0x8B) return Outer::gzip_tar;
  if (n == 8 && std::string_view(reinterpret_cast<const char*>(head.data()), 8) == "!<arch>\n") return Outer::ar;
  return fail("target_package_archive_format_unsupported");
}

// Walks the outer archive to its control archive member and returns its bytes.
Result<std::string> read_control_archive(const std::filesystem::path& path, Outer outer) {
  // The file is opened again and not passed on from recognise, so reading starts at the first
  // byte.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("target_package_open_failed");
  // Declared after fd, so it is destroyed first: the reader is freed while its descriptor is still
  // open.
  ArchivePtr a = new_reader();
  // Only the reader for the recognised form is enabled, so libarchive does not try other formats
  // on the file.
  if (outer == Outer::gzip_tar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_ar(a.get());
  }
  if (archive_read_open_fd(a.get(), fd.get(), kReadBlock) != ARCHIVE_OK) return fail("target_package_archive_invalid");
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      // The ar reader also answers "end" for a member header cut short; bytes
      // left where that header began (the first one after the 8-byte magic)
      // mean the archive is broken, not at its end.
      if (outer == Outer::ar &&
          std::max<la_int64_t>(archive_read_header_position(a.get()), 8) < file_size(fd.get()))
        return fail("target_package_archive_invalid");
      return fail("target_package_control_archive_missing");
    }
    // Warnings are let through, since libarchive still delivers a usable entry with them; only the
    // codes below ARCHIVE_WARN end the walk.
    if (rc < ARCHIVE_WARN) return fail("target_package_archive_invalid");
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail("target_package_archive_invalid");
    bool match;
    if (outer == Outer::ar) {
      // Some ar writers end member names with a slash, so "control.tar.gz/" must match as well.
      std::string name = utf8_lossy(raw);
      while (!name.empty() && name.back() == '/') name.pop_back();
      match = trim(name) == kControlArchiveName;
    } else {
      auto name = last_path_component(raw);
      match = name && *name == kControlArchiveName;
    }
    if (!match) {
      (void)archive_read_data_skip(a.get());  // a member that cannot be skipped shows at the next header
      continue;
    }
    auto data = read_entry(a.get(), kControlArchiveLimit);
    if (!data) return fail("target_package_control_archive_too_large");
    return std::move(*data);
  }
}

// The control file inside the control archive, which must be a gzip-compressed
// tar: the reader would take a plain tar as well, which no package holds.
Result<std::string> read_control_from_archive(const std::string& control_archive) {
  if (control_archive.size() < 2 || control_archive[0] != '\x1f' || control_archive[1] != '\x8b')
    return fail("target_package_control_archive_invalid");
  ArchivePtr a = new_reader();
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads from this buffer without copying it, so control_archive has to outlive the
  // reader, as it does for the length of this call.
  if (archive_read_open_memory(a.get(), control_archive.data(), control_archive.size()) != ARCHIVE_OK)
    return fail("target_package_control_archive_invalid");
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return fail("target_package_control_missing");
    if (rc < ARCHIVE_WARN) return fail("target_package_control_archive_invalid");
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail("target_package_control_archive_invalid");
    auto name = last_path_component(raw);
    // Only the last path component counts, so the folder prefix of an entry does not matter, and
    // the first match is the one used.
    if (!name || *name != "control") continue;
    auto data = read_entry(a.get(), kControlFileLimit);
    if (!data) return fail("target_package_control_too_large");
    if (!utf8_valid(*data)) return fail("target_package_control_encoding_invalid");
    return std::move(*data);
  }
}

}  // namespace

Result<std::string> read_control_file(const std::filesystem::path& path) {
  auto outer = recognise(path);
  if (!outer) return fail(outer.error());
  auto control_archive = read_control_archive(path, *outer);
  if (!control_archive) return fail(control_archive.error());
  return read_control_from_archive(*control_archive);
}

std::map<std::string, std::string> parse_control_fields(std::string_view text) {
  std::map<std::string, std::string> fields;
  // Points at the value that indented lines extend. Adding keys to a std::map does not move its
  // values, so the pointer holds while fields grows.
  std::string* current = nullptr;
  for (std::string_view line : split_lines(text)) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (current != nullptr) {
        *current += '\n';
        // Each continuation is trimmed and joined by a newline: "Depends: libc," followed by "
        // curl" gives "libc,\ncurl".
        current->append(trim(line));
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon, a blank one included, closes the field, and indented lines after
      // it are dropped until a new key appears.
      current = nullptr;
      continue;
    }
    std::string& value = fields[lower_ascii(trim(line.substr(0, colon)))];
    // Only the first colon separates key from value, so a value may contain colons itself.
    value = std::string(trim(line.substr(colon + 1)));
    current = &value;
  }
  return fields;
}

Result<IpkMetadata> parse_ipk_control(std::string_view text) {
  auto fields = parse_control_fields(text);
  // Gives nothing both for an absent field and for one without a word, so the two cases share the
  // "missing" codes below.
  auto word_of = [&](const char* key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    std::string_view word = first_word(it->second);
    if (word.empty()) return std::nullopt;
    return std::string(word);
  };

  auto package = word_of("package");
  if (!package) return fail("target_package_name_missing");
  if (*package != kRouterPackageName) return fail("target_package_name_mismatch");

  auto version_text = word_of("version");
  if (!version_text) return fail("target_package_version_missing");
  auto version = OpenWrtPackageVersion::parse(*version_text);
  if (!version) return fail("target_package_version_invalid");

  auto architecture = word_of("architecture");
  if (!architecture) return fail("target_package_architecture_missing");

  IpkMetadata metadata{std::string(kRouterPackageName), std::move(*version), std::move(*architecture), {}};
  if (auto depends = fields.find("depends"); depends != fields.end()) {
    std::string_view rest = depends->second;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      // Keeps the bare name of the first alternative: "libc, curl (>= 8.0) | wget" gives "libc"
      // and "curl". An empty piece, such as one after a trailing comma, adds nothing.
      std::string_view name = first_word(piece.substr(0, piece.find('|')));
      if (!name.empty()) metadata.depends.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return metadata;
}

Result<IpkMetadata> inspect_local_ipk(const std::filesystem::path& path) {
  auto control = read_control_file(path);
  if (!control) return fail(control.error());
  return parse_ipk_control(*control);
}

}  // namespace vexa::desktop::packages
