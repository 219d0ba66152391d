/*
 * Builds router packages in memory, as strings. build_ipk turns the files of a spec into a data
 * archive and its metadata into a control archive, both through tar_archive, then wraps them with
 * a version member in an outer gzip tar or, through ar_archive, in an ar archive. The tar side
 * uses libarchive, whose failures become std::runtime_error, while the ar side is plain string
 * work. The usign functions stand apart and derive their key material from a seed text, so a key
 * and its fingerprint agree without sharing state.
 */
#include "tests/lab/ipk_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

namespace vexa::lab {
namespace {

using WriterPtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive hands over each finished block here, with `out` being the pointer given to
// archive_write_open. Returning the full length reports the block as consumed.
la_ssize_t append_to_string(archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

void check(int rc, archive* a) {
  // libarchive's codes fall as severity rises, so a warning passes while ARCHIVE_FAILED and
  // ARCHIVE_FATAL throw.
  if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("archive writer: ") + archive_error_string(a));
}

void write_entry(archive* a, const std::string& path, const std::string& content, unsigned mode,
                 TarEntry::Type type) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), path.c_str());
  archive_entry_set_mtime(entry.get(), 1700000000, 0);
  archive_entry_set_uname(entry.get(), "root");
  archive_entry_set_gname(entry.get(), "root");
  switch (type) {
    case TarEntry::file:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      // The size goes into the tar header, so it must be known before the header is written.
      // Folders and links have no data; a link's target travels in the header.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
      break;
    case TarEntry::directory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      break;
    case TarEntry::symlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), content.c_str());
      break;
  }
  archive_entry_set_perm(entry.get(), mode);
  check(archive_write_header(a, entry.get()), a);
  if (type == TarEntry::file && !content.empty()) {
    // archive_write_data returns a byte count or a negative code, so any negative result is passed
    // on as fatal to make check throw.
    if (archive_write_data(a, content.data(), content.size()) < 0) check(ARCHIVE_FATAL, a);
  }
}

std::string tar_path(const std::string& router_path) { return "." + router_path; }

// Folders of `path` ("/usr/bin/x" -> "./usr", "./usr/bin"), each once.
void add_parents(const std::string& path, std::set<std::string>& seen, std::vector<TarEntry>& entries) {
  // The search starts at 1 to pass the leading slash. In "/usr/bin/x" it stops at 4 and 8, giving
  // "./usr/" and "./usr/bin/"; no slash follows "x", so the file itself is not added.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = "." + path.substr(0, slash) + "/";
    if (seen.insert(dir).second) entries.push_back({dir, "", 0755, TarEntry::directory});
  }
}

// SplitMix64: a few deterministic bytes from a seed text.
std::string seeded_bytes(const std::string& seed, std::size_t count) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (unsigned char c : seed) state = (state ^ c) * 0x100000001B3ULL;
  std::string out;
  while (out.size() < count) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Each round gives 8 bytes, lowest first, cut off at `count`: 40 bytes take five rounds, 8
    // take one. A shorter request is therefore a prefix of a longer one from the same seed, which
    // usign_fingerprint relies on.
    for (int i = 0; i < 8 && out.size() < count; ++i) out += static_cast<char>((z >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read back as four groups of six. "Ed" alone gives 0x456400, hence
    // the groups 17, 22 and 16, and "RWQ=" with one pad character.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::string tar_archive(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  // Declared after `out`, so the writer is destroyed first; freeing it after an error may still
  // append to the string.
  WriterPtr a(archive_write_new(), &archive_write_free);
  check(archive_write_set_format_gnutar(a.get()), a.get());
  if (gzip) check(archive_write_add_filter_gzip(a.get()), a.get());
  check(archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr), a.get());
  for (const TarEntry& e : entries) write_entry(a.get(), e.path, e.content, e.mode, e.type);
  // Closing writes the end of the tar and the gzip trailer, so it must come before the return.
  // Done explicitly, a failure throws instead of being lost in the deleter.
  check(archive_write_close(a.get()), a.get());
  return out;
}

// Written by hand, the GNU way: names end in "/", longer names live in the "//"
// table, so any member name (blanks included) can be written.
std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
  auto header = [](std::string name, std::size_t size) {
    // The fields take 16+12+6+6+8+10 = 58 characters, and the backtick and line feed make 60; the
    // last byte of the buffer is for the terminator.
    char buf[61];
    std::snprintf(buf, sizeof buf, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "1700000000", "0", "0",
                  "100644", size);
    return std::string(buf, 60);
  };
  std::string table, body;
  for (const auto& [name, content] : members) {
    std::string stored = name + "/";
    // A 15-character name still fits with its slash. Longer ones are stored as their offset in the
    // table, taken before the name is added: the first is "/0" and, if it has 20 characters, the
    // next is "/22".
    if (stored.size() > 16) {
      stored = "/" + std::to_string(table.size());
      table += name + "/\n";
    }
    body += header(stored, content.size()) + content;
    // Members start at even offsets. The padding byte is not counted in the header's size.
    if (content.size() % 2) body += "\n";
  }
  std::string out = "!<arch>\n";
  // The table is complete only after the loop over all members, yet it has to stand before them,
  // which is why the body is collected separately.
  if (!table.empty()) {
    out += header("//", table.size()) + table;
    if (table.size() % 2) out += "\n";
  }
  return out + body;
}

std::string control_archive(const IpkSpec& spec) {
  std::string control = spec.control_text;
  if (control.empty()) {
    for (const auto& [key, value] : spec.control) control += key + ": " + value + "\n";
  }
  std::vector<TarEntry> entries = {{"./", "", 0755, TarEntry::directory}, {"./control", control}};
  // Without conffiles the member is left out rather than written empty.
  if (!spec.conffiles.empty()) {
    std::string list;
    for (const std::string& path : spec.conffiles) list += path + "\n";
    entries.push_back({"./conffiles", list});
  }
  for (const auto& [name, text] : spec.scripts) entries.push_back({"./" + name, text, 0755});
  return tar_archive(entries);
}

std::string build_ipk(const IpkSpec& spec) {
  std::vector<TarEntry> data = {{"./", "", 0755, TarEntry::directory}};
  std::set<std::string> seen;
  for (const IpkFile& f : spec.files) {
    // Parent folders go in before the file, so an unpacker meets each folder before its contents.
    add_parents(f.path, seen, data);
    data.push_back({tar_path(f.path), f.content, f.mode, f.symlink ? TarEntry::symlink : TarEntry::file});
  }
  std::string data_archive = tar_archive(data);
  std::string control = spec.control_archive.empty() ? control_archive(spec) : spec.control_archive;

  if (spec.outer == IpkSpec::ar) {
    // Here control comes before data; the tar form below has them the other way round. In both,
    // debian-binary stays first and members_before follows it.
    std::vector<std::pair<std::string, std::string>> members = {{"debian-binary", "2.0\n"}};
    members.insert(members.end(), spec.members_before.begin(), spec.members_before.end());
    members.emplace_back(spec.control_archive_name.empty() ? "control.tar.gz" : spec.control_archive_name, control);
    members.emplace_back("data.tar.gz", data_archive);
    return ar_archive(members);
  }
  std::vector<TarEntry> outer = {{"./debian-binary", "2.0\n"}};
  for (const auto& [name, content] : spec.members_before) outer.push_back({name, content});
  outer.push_back({"./data.tar.gz", data_archive});
  // A given name is stored unchanged, so a caller who wants the "./" prefix must include it.
  outer.push_back({spec.control_archive_name.empty() ? "./control.tar.gz" : spec.control_archive_name, control});
  return tar_archive(outer);
}

std::string usign_public_key(const std::string& seed) {
  // The 8 bytes after "Ed" are the key id, the same ones usign_fingerprint prints. The 42 bytes in
  // all encode to 56 characters without padding.
  std::string bytes = "Ed" + seeded_bytes(seed, 40);
  return "untrusted comment: public key " + usign_fingerprint(seed) + "\n" + base64(bytes) + "\n";
}

std::string usign_fingerprint(const std::string& seed) {
  static const char* hex = "0123456789abcdef";
  std::string id = seeded_bytes(seed, 8), out;
  // Iterating as unsigned char keeps both table indexes within 0 to 15. Eight bytes give 16
  // digits, high half first.
  for (unsigned char c : id) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace vexa::lab
