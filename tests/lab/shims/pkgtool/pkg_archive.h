// Unpacking an .ipk for the lab's package managers: the outer archive (gzip tar
// or ar, told by its magic bytes), the control archive with its maintainer
// scripts and conffiles, and the data archive. BusyBox's tar and ar do the work.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg_system.h"
#include "pkg_text.h"

namespace lab::pkg {

struct PackageFile {
  Paragraph control;
  std::map<std::string, std::string> scripts;  // "postinst", "prerm", ... -> script text
  std::vector<std::string> conffiles;          // absolute paths
  std::string data_archive;                    // data.tar.gz inside the scratch folder
  std::vector<std::string> files;              // the data's files and links, as "/usr/bin/x"
};

// Unpacks `path` into `work` (a fresh folder); false with `error` set when the
// file is no package. Without `list_files`, `files` stays empty (a feed's index
// needs only the control data).
bool open_package(const std::string& path, const std::string& work, PackageFile& package, std::string& error,
                  bool list_files = true);

// Unpacks the data archive into `dir`.
bool extract_data(const PackageFile& package, const std::string& dir);

}  // namespace lab::pkg
