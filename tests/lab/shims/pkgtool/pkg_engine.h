// The lab router's package manager behind both command lines, opkg and apk:
// an installed-package database, the feeds (folders standing in for the
// download servers), dependency resolution against installed packages and
// their Provides, architecture checks, file ownership, conffiles and the
// maintainer scripts. Messages follow each tool's own wording.
#pragma once

#include <string>
#include <vector>

#include "pkg_text.h"

namespace lab::pkg {

enum class Tool { opkg, apk };

struct Options {
  bool noaction = false;
  bool force_reinstall = false;   // opkg --force-reinstall, apk --reinstall
  bool force_overwrite = false;   // files owned by another package
  bool force_maintainer = false;  // replace modified conffiles
  bool force_downgrade = false;
  bool force_depends = false;     // opkg --force-depends / --nodeps
  bool allow_untrusted = false;   // apk: local files carry no signature
};

// Where a feed URL's files live inside the lab router: "file://" paths as
// they are, other URLs under /usr/share/lab/feeds/<host>/<path>.
std::string feed_folder(const std::string& url);

class Engine {
 public:
  Engine(Tool tool, Options options);

  int update();
  int install(const std::vector<std::string>& targets);
  int remove(const std::vector<std::string>& names);
  int status(const std::string& name);          // opkg status [name]
  int list_installed(const std::string& glob);  // opkg list-installed [glob]
  int list_available();                         // opkg list
  int print_architecture();
  int info_exists(const std::vector<std::string>& names);  // apk info -e
  int info_versions(const std::vector<std::string>& names);  // apk info -v
  int files(const std::string& name);                        // opkg files, apk info -L

 private:
  // A package that can be installed: from a feed's index, or a local file.
  struct Candidate {
    Paragraph control;
    std::string file;  // the package file inside the router
    std::string url;   // where it is downloaded from; empty for a local file
  };
  struct Step;

  void load();
  bool save();
  std::vector<std::string> architectures() const;
  bool arch_ok(const std::string& arch) const;
  Paragraph* installed(const std::string& name);
  bool satisfied(const std::vector<Alternative>& group, const std::vector<Step>& plan);
  bool plan_package(const Candidate& candidate, bool user, std::vector<Step>& plan, int depth);
  const Candidate* best_candidate(const std::string& name) const;
  bool apply(Step& step);
  bool configure(Step& step);
  std::string owner_of(const std::string& file, const std::string& except) const;
  std::vector<std::string> files_of(const std::string& name) const;
  int finish(int failed_status);

  std::string status_path() const;
  std::string info_path(const std::string& name, const std::string& suffix) const;

  Tool tool_;
  Options options_;
  std::vector<Paragraph> db_;
  std::vector<Candidate> available_;
  std::vector<std::string> errors_;
};

}  // namespace lab::pkg
