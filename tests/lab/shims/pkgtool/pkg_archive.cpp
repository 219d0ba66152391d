#include "pkg_archive.h"

#include <cstdio>

namespace lab::pkg {
namespace {

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// "./usr/bin/x" -> "/usr/bin/x"; folders (ending in "/") and the root give "".
std::string entry_path(std::string entry) {
  if (entry.empty() || entry.back() == '/') return "";
  if (entry.rfind("./", 0) == 0) entry.erase(0, 1);
  if (entry.front() != '/') entry.insert(0, "/");
  return entry == "/" ? "" : entry;
}

}  // namespace

bool open_package(const std::string& path, const std::string& work, PackageFile& package, std::string& error) {
  auto head = read_file(path);
  if (!head) {
    error = "cannot read " + path;
    return false;
  }
  std::string outer = work + "/outer";
  make_dirs(outer);
  int rc;
  if (head->size() >= 2 && static_cast<unsigned char>((*head)[0]) == 0x1f &&
      static_cast<unsigned char>((*head)[1]) == 0x8b) {
    rc = run_shell("/bin/busybox tar -xzf " + quote(path) + " -C " + quote(outer) + " 2>/dev/null");
  } else if (head->rfind("!<arch>\n", 0) == 0) {
    rc = run_shell("cd " + quote(outer) + " && /bin/busybox ar -x " + quote(path) + " 2>/dev/null");
  } else {
    error = "Malformed package file " + path;
    return false;
  }
  std::string control_dir = work + "/control";
  make_dirs(control_dir);
  if (rc != 0 || !exists(outer + "/control.tar.gz") ||
      run_shell("/bin/busybox tar -xzf " + quote(outer + "/control.tar.gz") + " -C " + quote(control_dir) +
                " 2>/dev/null") != 0) {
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
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    if (auto text = read_file(control_dir + "/" + script)) package.scripts[script] = *text;
  }
  if (auto conffiles = read_file(control_dir + "/conffiles")) {
    for (const std::string& line : split(*conffiles, '\n'))
      if (!trim(line).empty()) package.conffiles.push_back(trim(line));
  }
  package.data_archive = outer + "/data.tar.gz";
  if (exists(package.data_archive)) {
    for (const std::string& entry : split(capture("/bin/busybox tar -tzf " + quote(package.data_archive)), '\n')) {
      std::string file = entry_path(trim(entry));
      if (!file.empty()) package.files.push_back(file);
    }
  }
  return true;
}

bool extract_data(const PackageFile& package, const std::string& dir) {
  make_dirs(dir);
  if (!exists(package.data_archive)) return true;
  return run_shell("/bin/busybox tar -xzf " + quote(package.data_archive) + " -C " + quote(dir)) == 0;
}

}  // namespace lab::pkg
