/*
 * Opens a package file in two steps: the outer archive goes into work/outer, then its
 * control.tar.gz into work/control, from which the fields, scripts and conffiles are read. The
 * data archive is only noted by path, so extract_data needs the work folder to be still there.
 */
#include "pkg_archive.h"

namespace lab::pkg {
namespace {

// "./usr/bin/x" -> "/usr/bin/x"; folders (ending in "/") and the root give "".
std::string entry_path(std::string entry) {
  if (entry.empty() || entry.back() == '/') return "";
  // Erases just the dot, so the slash that follows becomes the leading one.
  if (entry.rfind("./", 0) == 0) entry.erase(0, 1);
  if (entry.front() != '/') entry.insert(0, "/");
  return entry == "/" ? "" : entry;
}

}  // namespace

bool open_package(const std::string& path, const std::string& work, PackageFile& package, std::string& error,
                  bool list_files) {
  auto head = read_file(path);
  if (!head) {
    error = "cannot read " + path;
    return false;
  }
  std::string outer = work + "/outer";
  make_dirs(outer);
  int rc;
  // The casts matter where char is signed: 0x8b would then read as -117 and never match.
  if (head->size() >= 2 && static_cast<unsigned char>((*head)[0]) == 0x1f &&
      static_cast<unsigned char>((*head)[1]) == 0x8b) {
    rc = run_program({"/bin/busybox", "tar", "-xzf", path, "-C", outer}, "", true);
  } else if (head->rfind("!<arch>\n", 0) == 0) {
    // ar unpacks into its working directory, so outer is passed as that instead of with -C.
    rc = run_program({"/bin/busybox", "ar", "-x", path}, outer, true);
  } else {
    error = "Malformed package file " + path;
    return false;
  }
  std::string control_dir = work + "/control";
  make_dirs(control_dir);
  const std::string control_archive = outer + "/control.tar.gz";
  if (rc != 0 || !exists(control_archive) ||
      run_program({"/bin/busybox", "tar", "-xzf", control_archive, "-C", control_dir}, "", true) != 0) {
    error = "Malformed package file " + path;
    return false;
  }
  auto control = read_file(control_dir + "/control");
  auto paragraphs = control ? parse_paragraphs(*control) : std::vector<Paragraph>();
  if (paragraphs.empty() || paragraphs[0].get("Package").empty()) {
    error = "Malformed package file " + path;
    return false;
  }
  package.control = paragraphs[0];
  // Scripts are optional: one the package lacks gets no entry in the map.
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    if (auto text = read_file(control_dir + "/" + script)) package.scripts[script] = *text;
  }
  if (auto conffiles = read_file(control_dir + "/conffiles")) {
    for (const std::string& line : split(*conffiles, '\n'))
      if (!trim(line).empty()) package.conffiles.push_back(trim(line));
  }
  package.data_archive = outer + "/data.tar.gz";
  // Listing reads through the whole data archive, so it is done only on request; a package without
  // one gives no files and no error.
  if (list_files && exists(package.data_archive)) {
    std::string listing = program_output({"/bin/busybox", "tar", "-tzf", package.data_archive});
    for (const std::string& entry : split(listing, '\n')) {
      std::string file = entry_path(trim(entry));
      if (!file.empty()) package.files.push_back(file);
    }
  }
  return true;
}

bool extract_data(const PackageFile& package, const std::string& dir) {
  make_dirs(dir);
  if (!exists(package.data_archive)) return true;
  return run_program({"/bin/busybox", "tar", "-xzf", package.data_archive, "-C", dir}) == 0;
}

}  // namespace lab::pkg
