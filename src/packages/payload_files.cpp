/*
 * Finds the files shipped with the program and reads the package dependency mode from the optional
 * settings file. The lookups for the router package and the firmware image share
 * find_payload_file, which tries the resource directory before the working directory. A path that
 * comes back from the page is used as it is unless it shows the redaction mark, in which case the
 * matching lookup runs again. For the settings, load_package_dependency_mode walks the candidate
 * list and stops at the first file that reads as a record.
 */
#include "src/packages/payload_files.h"

#include "src/text/redaction.h"
#include "src/text/strict_json.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

namespace fs = std::filesystem;
using Kind = JsonShape::Kind;

// The array form holds the record's one field: an empty array is no record
// and so no usable settings file.
const JsonShape kAppConfigShape{Kind::record,
                                "struct AppConfig",
                                {{"package_dependency_mode", &kJsonString, false}},
                                nullptr,
                                true,
                                1};

// The error_code form does not throw on a file system error; such a path counts as absent and the
// search moves on.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

bool shows_redaction_mark(std::string_view path) { return path.find(kRedacted) != std::string_view::npos; }

}  // namespace

Result<std::string> find_payload_file(ApplicationHandle* handle, std::string_view file_name,
                                      std::string_view not_found, const ProgramFolders& folders) {
  if (handle == nullptr) return fail("resource_dir_failed: no application handle");
  auto resources = handle->resource_dir();
  if (!resources) return fail("resource_dir_failed: " + resources.error());
  const fs::path name(file_name);
  for (const fs::path& candidate : {*resources / "bundled" / name, *resources / "_up_" / "bundled" / name,
                                    *resources / "_up_" / name, *resources / name}) {
    if (path_exists(candidate)) return path_text(candidate);
  }
  const fs::path& cwd = folders.working_dir;
  // Checked only after the resource directory had no match, so an unknown working directory does
  // no harm to a file found there.
  if (cwd.empty()) return fail("cwd_failed: " + folders.working_dir_error);
  for (const fs::path& candidate : {cwd / ".." / "bundled" / name, cwd / "bundled" / name}) {
    if (path_exists(candidate)) return path_text(candidate);
  }
  return fail(std::string(not_found));
}

Result<std::string> resolve_bundled_ipk_path(ApplicationHandle* handle, const ProgramFolders& folders) {
  return find_payload_file(handle, kBundledIpkName, "bundled_ipk_not_found", folders);
}

Result<std::string> get_bundled_ipk_path(ApplicationHandle* handle, const ProgramFolders& folders) {
  return resolve_bundled_ipk_path(handle, folders);
}

Result<std::string> get_bundled_flash_image_path(ApplicationHandle* handle, const ProgramFolders& folders) {
  return find_payload_file(handle, kFlashImageName, "bundled_flash_image_not_found", folders);
}

Result<std::string> ipk_path_from_page(std::string page_path, ApplicationHandle* handle,
                                       const ProgramFolders& folders) {
  // No check that the file exists: a path without the mark goes back unchanged, and a missing file
  // shows up only when it is used.
  if (!shows_redaction_mark(page_path)) return page_path;
  return resolve_bundled_ipk_path(handle, folders);
}

Result<std::string> flash_image_path_from_page(std::string page_path, ApplicationHandle* handle,
                                               const ProgramFolders& folders) {
  if (!shows_redaction_mark(page_path)) return page_path;
  return get_bundled_flash_image_path(handle, folders);
}

std::optional<fs::path> resolve_companion_file_from_main(const fs::path& main_package, std::string_view file_name) {
  // Only an empty path and the root have no folder; a bare file name has the
  // empty folder, so its companions are looked for in the working directory.
  if (main_package.empty() || main_package == main_package.root_path()) return std::nullopt;
  // For "/tmp/main.ipk" and "key-build.pub" this is "/tmp/key-build.pub".
  fs::path candidate = main_package.parent_path() / fs::path(file_name);
  if (!path_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> parse_app_config_mode(std::string_view text) {
  // The two empty-looking results differ for the caller: nullopt means no usable record, so the
  // next file is tried, while an empty text means a valid record without the value, which ends the
  // search.
  auto read = read_strict_json(text, kAppConfigShape);
  if (!read) return std::nullopt;
  auto it = read->find("package_dependency_mode");
  return it == read->end() ? std::string() : it->get<std::string>();
}

std::vector<fs::path> app_config_candidates(const ProgramFolders& folders) {
  // The order is the precedence: files beside the executable win over those of the working
  // directory.
  std::vector<fs::path> candidates = folders.config_beside_executable("app-config.json");
  candidates.push_back(folders.working_dir / ".." / "config" / "app-config.json");
  candidates.push_back(folders.working_dir / "config" / "app-config.json");
  return candidates;
}

bool load_package_dependency_mode(const ProgramFolders& folders) {
  std::string mode;
  for (const fs::path& candidate : app_config_candidates(folders)) {
    auto text = read_text_file(candidate);
    if (!text) continue;
    auto value = parse_app_config_mode(*text);
    // Unreadable files and texts that are no record are passed over. A record without the key is
    // not: "{}" in an earlier file leaves the mode empty and gives TUN, even if a later file says
    // "tproxy".
    if (!value) continue;
    mode = *value;
    break;
  }
  return lower_ascii(trim(mode)) == "tproxy";
}

}  // namespace vexa::desktop::packages
