// Building router packages (.ipk) for tests, in both outer forms that routers
// and the deployer read: a gzip-compressed tar (OpenWrt's own) and a Unix ar
// archive (Debian's). Every part can be bent for tests of the readers.
//
//   IpkSpec spec{.control = {{"Package", "luci-app-mihomo"}, {"Version", "1.0-r1"},
//                            {"Architecture", "all"}},
//                .files = {{"/etc/config/mihomo", "config mihomo 'main'\n"}},
//                .conffiles = {"/etc/config/mihomo"},
//                .scripts = {{"postinst", "#!/bin/sh\nexit 0\n"}}};
//   write_file(path, build_ipk(spec));
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexa::lab {

// One entry of a tar archive.
struct TarEntry {
  std::string path;     // as stored: "./usr/bin/x", "./control"
  std::string content;  // file bytes; the target for a symbolic link
  unsigned mode = 0644;
  enum Type { file, directory, symlink } type = file;
};

// A tar archive of `entries`, gzip-compressed when `gzip`.
std::string tar_archive(const std::vector<TarEntry>& entries, bool gzip = true);

// A Unix ar archive (GNU names: "control.tar.gz/", long ones in the "//"
// table) of the named members.
std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members);

struct IpkFile {
  std::string path;  // on the router: "/usr/bin/x"
  std::string content;
  unsigned mode = 0644;
  bool symlink = false;  // content is the link target
};

struct IpkSpec {
  std::vector<std::pair<std::string, std::string>> control;  // fields in order
  std::vector<IpkFile> files;
  std::vector<std::string> conffiles;
  std::vector<std::pair<std::string, std::string>> scripts;  // "postinst", "prerm", ... -> text
  enum Outer { gzip_tar, ar } outer = gzip_tar;

  // For tests of the readers: the control file's text instead of `control`,
  // the control archive's bytes instead of the built ones, its member name, and
  // members laid before it.
  std::string control_text;
  std::string control_archive;
  std::string control_archive_name;  // default "./control.tar.gz" (tar) or "control.tar.gz" (ar)
  std::vector<std::pair<std::string, std::string>> members_before;
};

// The control archive (control.tar.gz) of `spec`.
std::string control_archive(const IpkSpec& spec);

// The whole package file.
std::string build_ipk(const IpkSpec& spec);

// A usign public key file: the comment line and base64 of "Ed", the 8-byte key
// id and a 32-byte key (all derived from `seed`). Its fingerprint, as usign -F
// prints it, is usign_fingerprint(seed).
std::string usign_public_key(const std::string& seed);
std::string usign_fingerprint(const std::string& seed);

}  // namespace vexa::lab
