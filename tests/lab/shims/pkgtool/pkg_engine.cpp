/*
 * Carries out opkg and apk commands on one in-memory model, with tool_ choosing the paths, file
 * formats, messages and exit codes. load() fills db_ from the installed database and available_
 * from the feed indexes that update() saved earlier. For an install, plan_package() builds a list
 * of steps with dependencies ahead of their dependents, then apply() places the files, configure()
 * runs the postinst scripts and save() writes db_ back. Entries in db_ keep opkg's field names and
 * comma-separated lists, and apk's format is converted on the way in and out. Failures collect in
 * errors_, which finish() prints and turns into the exit status.
 */
#include "pkg_engine.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "pkg_archive.h"
#include "pkg_system.h"

namespace lab::pkg {
namespace {

// Each tool has a database file, a folder of per-package files such as "name.list", and a folder
// with one saved index per feed.
constexpr const char* kOpkgStatus = "/usr/lib/opkg/status";
constexpr const char* kOpkgInfo = "/usr/lib/opkg/info";
constexpr const char* kOpkgLists = "/var/opkg-lists";
constexpr const char* kApkInstalled = "/lib/apk/db/installed";
constexpr const char* kApkInfo = "/lib/apk/db/lab-info";
constexpr const char* kApkLists = "/var/cache/apk/lab-lists";
constexpr const char* kFeedRoot = "/usr/share/lab/feeds";

// apk's database keys for the fields the lab keeps.
const std::pair<const char*, const char*> kApkKeys[] = {
    {"Package", "P"}, {"Version", "V"}, {"Architecture", "A"}, {"Depends", "D"}, {"Provides", "p"},
    {"Installed-Time", "t"}};

// The third word of Status decides: apply() writes "install ok unpacked" and configure() later
// turns it into "install ok installed". The second word may also be "user", so it is not compared.
bool state_installed(const Paragraph& entry) {
  auto status = words(entry.get("Status"));
  return status.size() == 3 && status[2] == "installed";
}

// Versions are dropped, so "foo (= 1.2), bar" yields "foo" and "bar". Without a parenthesis find()
// returns npos and substr() takes the whole piece.
std::vector<std::string> provides_of(const Paragraph& control) {
  std::vector<std::string> out;
  for (const std::string& piece : split(control.get("Provides"), ',')) {
    std::string name = trim(piece.substr(0, piece.find('(')));
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// "/etc/config/x" gives "/etc/config". A path directly under the root, or one without a slash,
// gives "/".
std::string dirname_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The name doubles as the file name of the saved index, so update() and load() must both get it
// from feed_sources() to meet at the same file.
struct FeedSource {
  std::string name, url;
};

// Files that can't be read are skipped. Returned lines are trimmed, not blank and not comments,
// which is what lets callers take words(line).front() without a check.
std::vector<std::string> config_lines(const std::vector<std::string>& files) {
  std::vector<std::string> lines;
  for (const std::string& file : files) {
    if (auto text = read_file(file)) {
      for (const std::string& line : split(*text, '\n')) {
        std::string t = trim(line);
        if (!t.empty() && t[0] != '#') lines.push_back(t);
      }
    }
  }
  return lines;
}

// The main file comes first, then the *.conf files in the order list_dir() gives. The size test
// keeps out a file called just ".conf".
std::vector<std::string> opkg_config_files() {
  std::vector<std::string> files = {"/etc/opkg.conf"};
  for (const std::string& name : list_dir("/etc/opkg"))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".conf") files.push_back("/etc/opkg/" + name);
  return files;
}

std::vector<FeedSource> feed_sources(Tool tool) {
  std::vector<FeedSource> sources;
  if (tool == Tool::opkg) {
    for (const std::string& line : config_lines(opkg_config_files())) {
      auto w = words(line);
      // A feed line reads "src/gz name url", so three words are the minimum. Other settings in the
      // same files, such as "arch", fall through here.
      if (w.size() >= 3 && (w[0] == "src/gz" || w[0] == "src")) sources.push_back({w[1], w[2]});
    }
  } else {
    std::vector<std::string> files = {"/etc/apk/repositories"};
    for (const std::string& name : list_dir("/etc/apk/repositories.d"))
      if (name.size() > 5 && name.substr(name.size() - 5) == ".list") files.push_back("/etc/apk/repositories.d/" + name);
    // Repository lines carry no name, so they are numbered in reading order: repo0, repo1 and so
    // on. Adding or moving a line shifts the numbers, and the saved lists match again after the
    // next update().
    int n = 0;
    for (const std::string& line : config_lines(files)) {
      std::string url = words(line).front();
      // A line may point at the index file itself. "base/packages/packages.adb" becomes
      // "base/packages", the folder that holds the package files.
      if (url.size() > 4 && url.substr(url.size() - 4) == ".adb") url = dirname_of(url);
      sources.push_back({"repo" + std::to_string(n++), url});
    }
  }
  return sources;
}

// The package index of a feed folder: its Packages file, or else the
// control data of every package file in it.
std::string feed_index(const std::string& folder) {
  if (auto packages = read_file(folder + "/Packages")) return *packages;
  std::string index;
  for (const std::string& name : list_dir(folder)) {
    // The length test comes first because size() - 4 would wrap around for a shorter name and make
    // substr() throw.
    if (name.size() < 5 || (name.substr(name.size() - 4) != ".ipk" && name.substr(name.size() - 4) != ".apk"))
      continue;
    // Declared inside the loop because open_package() wants a fresh folder for each package.
    TempDir work;
    PackageFile package;
    std::string error;
    // A file that does not open as a package is left out of the index without failing the feed.
    // The final false skips listing its files, which an index has no use for.
    if (!open_package(folder + "/" + name, work.path(), package, error, false)) continue;
    Paragraph entry = package.control;
    // load() joins this field to the feed's folder and URL to find the package again.
    entry.set("Filename", name);
    index += entry.text() + "\n";
  }
  return index;
}

// Copies one unpacked file (or link) into place; the file is replaced whole.
bool place_file(const std::string& staged, const std::string& target) {
  // lstat() looks at a link itself. With stat() a link would be copied as the file it points to,
  // and a dangling one would fail.
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) return false;
  make_dirs(dirname_of(target));
  if (S_ISLNK(st.st_mode)) {
    // readlink() adds no terminating zero, so the string below is built from the returned length.
    char buf[4096];
    ssize_t n = ::readlink(staged.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    ::unlink(target.c_str());
    // symlink() fails when the name already exists, hence the unlink() just before it.
    return ::symlink(std::string(buf, static_cast<std::size_t>(n)).c_str(), target.c_str()) == 0;
  }
  auto content = read_file(staged);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits of
  // st_mode.
  return content && write_file(target, *content, st.st_mode & 07777);
}

// A missing script counts as success, so callers need not check whether a package ships one. Going
// through /bin/sh means the script's execute bit does not matter.
int run_script(const std::string& script, const std::string& argument) {
  if (!exists(script)) return 0;
  return run_program({"/bin/sh", script, argument}, "/");
}

}  // namespace

std::string feed_folder(const std::string& url) {
  if (url.rfind("file://", 0) == 0) return url.substr(7);
  std::size_t scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return std::string(kFeedRoot) + "/" + rest;
}

// One package of an install plan. name() and version() read the control data of the unpacked
// package rather than the feed's entry, so they mean something only after open_package() has
// succeeded.
struct Engine::Step {
  Candidate candidate;
  // True for a package named on the command line, false for one pulled in as a dependency. It ends
  // up as "user" or "ok" in the Status field.
  bool user = false;
  // Stays at install when the package is absent, or present but not in the installed state.
  enum Kind { install, upgrade, downgrade, reinstall } kind = install;
  std::string old_version;
  PackageFile package;
  // Keeps the scratch folder alive as long as the step, because apply() unpacks
  // package.data_archive from it well after planning. Shared ownership lets copies of the step
  // refer to the same folder.
  std::shared_ptr<TempDir> work;
  std::string name() const { return package.control.get("Package"); }
  std::string version() const { return package.control.get("Version"); }
};

Engine::Engine(Tool tool, Options options) : tool_(tool), options_(options) {}

std::string Engine::status_path() const { return tool_ == Tool::opkg ? kOpkgStatus : kApkInstalled; }

// For example, "foo" and "list" give "/usr/lib/opkg/info/foo.list" under opkg.
std::string Engine::info_path(const std::string& name, const std::string& suffix) const {
  return std::string(tool_ == Tool::opkg ? kOpkgInfo : kApkInfo) + "/" + name + "." + suffix;
}

// Rebuilds both lists from disk, which invalidates pointers obtained earlier from installed() and
// best_candidate(). An absent database file gives an empty db_.
void Engine::load() {
  db_.clear();
  auto text = read_file(status_path());
  for (Paragraph& entry : parse_paragraphs(text.value_or(""))) {
    if (tool_ == Tool::apk) {
      Paragraph converted;
      for (const auto& [internal, key] : kApkKeys) {
        std::string value = entry.get(key);
        // apk separates these lists with spaces, while provides_of() splits on commas: "libc
        // libfoo" becomes "libc, libfoo".
        if (internal == std::string("Depends") || internal == std::string("Provides")) {
          std::string joined;
          for (const std::string& w : words(value)) joined += (joined.empty() ? "" : ", ") + w;
          value = joined;
        }
        if (!value.empty()) converted.set(internal, value);
      }
      // save() writes no Status for apk, so every entry read from its database counts as
      // installed.
      converted.set("Status", "install ok installed");
      entry = converted;
    }
    db_.push_back(entry);
  }
  available_.clear();
  for (const FeedSource& source : feed_sources(tool_)) {
    std::string list = std::string(tool_ == Tool::opkg ? kOpkgLists : kApkLists) + "/" + source.name;
    auto index = read_file(list);
    // A configured feed without a saved list offers nothing until update() has written one.
    if (!index) continue;
    for (Paragraph& control : parse_paragraphs(*index)) {
      std::string file = feed_folder(source.url) + "/" + control.get("Filename");
      // The local path is what gets opened; the URL serves the "Downloading" message in install().
      available_.push_back({control, file, source.url + "/" + control.get("Filename")});
    }
  }
}

// Writes the whole database from db_, so load() has to run first or the entries on disk are lost.
// Fields without a key in kApkKeys are not kept for apk.
bool Engine::save() {
  std::string text;
  for (const Paragraph& entry : db_) {
    if (tool_ == Tool::opkg) {
      text += entry.text() + "\n";
      continue;
    }
    for (const auto& [internal, key] : kApkKeys) {
      std::string value = entry.get(internal);
      if (internal == std::string("Depends") || internal == std::string("Provides")) {
        // The reverse of the conversion in load(), keeping just the first word of each item: "libc
        // (>= 1.2), libfoo" is stored as "libc libfoo". Version bounds written that way are gone
        // when the entry is read back.
        std::string joined;
        for (const std::string& piece : split(value, ','))
          if (!trim(piece).empty()) joined += (joined.empty() ? "" : " ") + words(piece).front();
        value = joined;
      }
      if (!value.empty()) text += std::string(key) + ":" + value + "\n";
    }
    text += "\n";
  }
  return write_file(status_path(), text);
}

// opkg entries are "name priority", apk entries the bare name; callers that need the name take the
// first word. The files are read again on each call, so a configuration change takes effect at
// once.
std::vector<std::string> Engine::architectures() const {
  std::vector<std::string> arches;
  if (tool_ == Tool::apk) {
    auto arch = read_file("/etc/apk/arch");
    if (arch && !trim(*arch).empty()) arches.push_back(trim(*arch));
    arches.push_back("noarch");
    arches.push_back("all");
    return arches;
  }
  for (const std::string& line : config_lines(opkg_config_files())) {
    auto w = words(line);
    // An arch line without a priority gets 1, so "arch all" becomes "all 1".
    if (w.size() >= 2 && w[0] == "arch") arches.push_back(w[1] + " " + (w.size() > 2 ? w[2] : "1"));
  }
  // The release file is a fallback: a single arch line in the configuration turns it off, along
  // with the built-in "all" and "noarch".
  if (arches.empty()) {
    arches = {"all 1", "noarch 1"};
    for (const std::string& line : split(read_file("/etc/openwrt_release").value_or(""), '\n')) {
      if (line.rfind("DISTRIB_ARCH=", 0) != 0) continue;
      // 13 is the length of "DISTRIB_ARCH=". Either kind of quote is stripped from the value, so
      // 'mips_24kc' in quotes yields "mips_24kc 10".
      std::string value = trim(line.substr(13));
      value.erase(std::remove(value.begin(), value.end(), '\''), value.end());
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      if (!value.empty()) arches.push_back(value + " 10");
    }
  }
  return arches;
}

// Compares names alone; a priority neither rejects a package nor ranks it.
bool Engine::arch_ok(const std::string& arch) const {
  for (const std::string& entry : architectures())
    if (words(entry).front() == arch) return true;
  return false;
}

// Finds an entry in whatever state, so a caller that needs a fully installed package must also ask
// state_installed(). The pointer goes into db_ and is good until db_ is reloaded, grows or loses
// an entry. Null means no entry.
Paragraph* Engine::installed(const std::string& name) {
  for (Paragraph& entry : db_)
    if (entry.get("Package") == name) return &entry;
  return nullptr;
}

// Reads the list that apply() wrote, one path per line. A package without a list file has no
// files.
std::vector<std::string> Engine::files_of(const std::string& name) const {
  std::vector<std::string> files;
  for (const std::string& line : split(read_file(info_path(name, "list")).value_or(""), '\n'))
    if (!trim(line).empty()) files.push_back(trim(line));
  return files;
}

// The first package in database order that lists the file, or "" when none does. `except` leaves
// out the package being worked on, whose own files are no clash. It reads one list file per
// package, so a call costs more as the database grows.
std::string Engine::owner_of(const std::string& file, const std::string& except) const {
  for (const Paragraph& entry : db_) {
    std::string name = entry.get("Package");
    if (name == except) continue;
    auto files = files_of(name);
    if (std::find(files.begin(), files.end(), file) != files.end()) return name;
  }
  return "";
}

// The first pass matches package names and the second, reached only when the first found nothing,
// matches Provides; a real package thus beats a newer one that merely provides the name. The
// result points into available_ and lasts until the next load().
const Engine::Candidate* Engine::best_candidate(const std::string& name) const {
  const Candidate* best = nullptr;
  for (int pass = 0; pass < 2 && !best; ++pass) {
    for (const Candidate& candidate : available_) {
      if (!arch_ok(candidate.control.get("Architecture"))) continue;
      auto provides = provides_of(candidate.control);
      bool match = pass == 0 ? candidate.control.get("Package") == name
                             : std::find(provides.begin(), provides.end(), name) != provides.end();
      if (!match) continue;
      // The strict comparison means that among equal versions the one listed first wins, so feed
      // order breaks ties.
      if (!best || compare_versions(candidate.control.get("Version"), best->control.get("Version")) > 0)
        best = &candidate;
    }
  }
  return best;
}

// One alternative of the group is enough. The version bound is tested only against an installed
// package of that very name; a match through Provides, or through a step already planned, goes by
// name.
bool Engine::satisfied(const std::vector<Alternative>& group, const std::vector<Step>& plan) {
  for (const Alternative& alt : group) {
    for (const Paragraph& entry : db_) {
      if (!state_installed(entry)) continue;
      if (entry.get("Package") == alt.name && version_satisfies(entry.get("Version"), alt.op, alt.version))
        return true;
      auto provides = provides_of(entry);
      if (std::find(provides.begin(), provides.end(), alt.name) != provides.end()) return true;
    }
    for (const Step& step : plan) {
      auto provides = provides_of(step.package.control);
      if (step.name() == alt.name || std::find(provides.begin(), provides.end(), alt.name) != provides.end())
        return true;
    }
  }
  return false;
}

// Appends the package and what it needs to `plan`. True also covers the cases with nothing to do:
// already planned, up to date, or a downgrade opkg declines. False means errors_ has the reason
// and the caller should give up the whole plan.
bool Engine::plan_package(const Candidate& candidate, bool user, std::vector<Step>& plan, int depth) {
  Step step;
  step.candidate = candidate;
  step.user = user;
  step.work = std::make_shared<TempDir>();
  std::string error;
  if (!open_package(candidate.file, step.work->path(), step.package, error)) {
    errors_.push_back(tool_ == Tool::opkg ? " * opkg_install_cmd: " + error + "." : "ERROR: " + error);
    return false;
  }
  // The name is known for certain only once the package is open, since a local file comes without
  // feed data; that is why the duplicate check follows the unpacking.
  const std::string name = step.name(), version = step.version();
  for (const Step& planned : plan)
    if (planned.name() == name) return true;
  std::string arch = step.package.control.get("Architecture");
  if (!arch_ok(arch)) {
    if (tool_ == Tool::opkg) {
      errors_.push_back(" * pkg_hash_fetch_best_installation_candidate: Packages for " + name +
                        " found, but incompatible with the architectures configured");
      errors_.push_back(" * opkg_install_cmd: Cannot install package " + name + ".");
    } else {
      errors_.push_back("ERROR: " + name + "-" + version + ": incompatible architecture " + arch);
    }
    return false;
  }
  // An entry left at "unpacked" is not compared by version, so the package is installed again as
  // if new.
  if (Paragraph* old = installed(name); old && state_installed(*old)) {
    step.old_version = old->get("Version");
    // Positive when the installed version is the newer one. With 2.0 installed and 1.0 offered,
    // opkg stops below unless force_downgrade is set, while apk goes on and the step becomes a
    // downgrade.
    int order = compare_versions(step.old_version, version);
    if (order == 0 && !options_.force_reinstall) {
      if (tool_ == Tool::opkg)
        std::printf("Package %s (%s) installed in root is up to date.\n", name.c_str(), version.c_str());
      return true;
    }
    if (order > 0 && tool_ == Tool::opkg && !options_.force_downgrade) {
      std::printf("Not downgrading package %s on root from %s to %s.\n", name.c_str(), step.old_version.c_str(),
                  version.c_str());
      return true;
    }
    step.kind = order == 0 ? Step::reinstall : order < 0 ? Step::upgrade : Step::downgrade;
  }
  if (!options_.force_depends) {
    for (const auto& group : parse_depends(step.package.control.get("Depends"))) {
      if (satisfied(group, plan)) continue;
      bool found = false;
      for (const Alternative& alt : group) {
        const Candidate* dep = best_candidate(alt.name);
        // A package joins the plan after its dependencies, so satisfied() cannot see a cycle such
        // as A needing B needing A. The depth bound ends that recursion; beyond it the candidate
        // is passed over and the group counts as unmet.
        if (!dep || depth > 16) continue;
        // The first alternative that has a candidate decides the group. If planning it fails, the
        // remaining alternatives are not tried.
        if (!plan_package(*dep, false, plan, depth + 1)) return false;
        found = true;
        break;
      }
      if (found) continue;
      // The message names the first alternative with its bound, such as "foo (>= 2)".
      std::string wanted = group.front().name;
      if (!group.front().op.empty()) wanted += " (" + group.front().op + " " + group.front().version + ")";
      if (tool_ == Tool::opkg) {
        errors_.push_back(" * satisfy_dependencies_for: Cannot satisfy the following dependencies for " + name + ":");
        errors_.push_back(" * \t" + wanted);
        errors_.push_back(" * opkg_install_cmd: Cannot install package " + name + ".");
      } else {
        errors_.push_back("ERROR: unable to select packages:\n  " + group.front().name +
                          " (no such package):\n    required by: " + name + "-" + version + "[" + wanted + "]");
      }
      return false;
    }
  }
  // Pushed after the recursion above, which puts dependencies earlier in the plan. apply() and
  // configure() rely on that order.
  plan.push_back(std::move(step));
  return true;
}

// Places one package's files and records it as unpacked; configure() finishes the job. A failure
// part way leaves the files placed so far and does not touch the package's entry in db_.
bool Engine::apply(Step& step) {
  const std::string name = step.name();
  const std::string stage = step.work->path() + "/stage";
  // Unpacking goes to a staging folder first, so a data archive that fails here has changed
  // nothing in the live tree.
  if (!extract_data(step.package, stage)) {
    errors_.push_back(tool_ == Tool::opkg ? " * opkg_install_pkg: Failed to unpack " + name + "."
                                          : "ERROR: " + name + ": failed to unpack");
    return false;
  }
  // Checksums of the conffiles as the old version shipped them: a file that no
  // longer matches was changed on the router and is kept.
  std::vector<std::pair<std::string, std::string>> recorded;
  // Has to be read before the package's info files and database entry are rewritten further down.
  // opkg keeps the "path checksum" lines in the entry's Conffiles field, apk in its conffiles
  // file.
  if (Paragraph* old = installed(name)) {
    std::string conffiles =
        tool_ == Tool::opkg ? old->get("Conffiles") : read_file(info_path(name, "conffiles")).value_or("");
    for (const std::string& line : split(conffiles, '\n')) {
      auto w = words(line);
      if (w.size() >= 2) recorded.emplace_back(w[0], w[1]);
    }
  }
  auto recorded_sum = [&](const std::string& path) -> std::string {
    for (const auto& [p, sum] : recorded)
      if (p == path) return sum;
    // No recorded checksum comes back as "", which the code below treats like a changed file.
    return "";
  };
  auto is_conffile = [&](const std::string& path) {
    return std::find(step.package.conffiles.begin(), step.package.conffiles.end(), path) !=
           step.package.conffiles.end();
  };
  const std::string new_suffix = tool_ == Tool::opkg ? "-opkg" : ".apk-new";

  std::vector<std::string> placed;
  std::string conffile_sums;
  for (const std::string& file : step.package.files) {
    const std::string staged = stage + file;
    if (is_dir(staged)) continue;
    // Recorded even if the user's copy of a conffile is kept below. Otherwise the file would drop
    // out of the package's list and be deleted as a leftover of the old version.
    placed.push_back(file);
    // The checksum is that of the packaged file, not of the one on disk, so a kept user edit still
    // shows as a change at the next upgrade or removal.
    if (is_conffile(file)) conffile_sums += (conffile_sums.empty() ? "" : "\n") + file + " " +
                                            checksum(read_file(staged).value_or(""));
    if (is_conffile(file) && exists(file) && !options_.force_maintainer) {
      std::string current = read_file(file).value_or("");
      if (current != read_file(staged).value_or("")) {
        std::string sum = recorded_sum(file);
        // Say the old version shipped A and the new one ships B. If the disk still has A, its
        // checksum matches the record and B replaces it. If the disk has C, or there is no record,
        // the file stays and B is written beside it with the suffix.
        if (sum.empty() || checksum(current) != sum) {
          if (tool_ == Tool::opkg) {
            std::printf("Existing conffile %s is different from the conffile in the new package.\n"
                        " The new conffile will be placed at %s.\n",
                        file.c_str(), (file + new_suffix).c_str());
          }
          place_file(staged, file + new_suffix);
          continue;
        }
      }
    }
    if (!place_file(staged, file)) {
      errors_.push_back(tool_ == Tool::opkg ? " * extract_archive: Cannot create " + file + "."
                                            : "ERROR: " + name + ": failed to write " + file);
      return false;
    }
  }
  // Files of the old version that the new one no longer has.
  for (const std::string& old_file : files_of(name)) {
    // The owner check spares a file that another package in the database also lists, for instance
    // one that moved there from this package.
    if (std::find(placed.begin(), placed.end(), old_file) == placed.end() && owner_of(old_file, name).empty())
      ::unlink(old_file.c_str());
  }

  write_file(info_path(name, "control"), step.package.control.text());
  std::string list;
  for (const std::string& file : placed) list += file + "\n";
  // Overwrites the old version's list, so it must come after the clean-up loop, which still needs
  // that list from files_of().
  write_file(info_path(name, "list"), list);
  std::string conffile_list;
  for (const std::string& file : step.package.conffiles) conffile_list += file + "\n";
  // opkg has its checksums in the database entry and needs bare paths here. apk's database keys
  // have no place for them, so its file holds path and checksum together.
  write_file(info_path(name, "conffiles"), tool_ == Tool::opkg ? conffile_list : conffile_sums + "\n");
  // Scripts the new version lacks are deleted; a leftover postinst of the old version would
  // otherwise be run by configure().
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    auto it = step.package.scripts.find(script);
    if (it != step.package.scripts.end()) {
      write_file(info_path(name, script), it->second, 0755);
    } else {
      ::unlink(info_path(name, script).c_str());
    }
  }

  Paragraph entry;
  entry.set("Package", name);
  entry.set("Version", step.version());
  for (const char* key : {"Depends", "Provides"}) {
    std::string value = step.package.control.get(key);
    if (!value.empty()) entry.set(key, value);
  }
  // The state stays "unpacked" until configure() has run, so an interrupted opkg install does not
  // pass for a complete one.
  entry.set("Status", std::string("install ") + (step.user ? "user" : "ok") + " unpacked");
  entry.set("Architecture", step.package.control.get("Architecture"));
  // The leading newline starts the value on its own line below the field name. Readers skip the
  // resulting blank line because it has fewer than two words.
  if (!conffile_sums.empty()) entry.set("Conffiles", "\n" + conffile_sums);
  entry.set("Installed-Time", std::to_string(std::time(nullptr)));
  // Replacing in place keeps the entry's position. Appending may move db_ in memory, so pointers
  // from installed() must not be held across this call.
  if (Paragraph* old = installed(name)) {
    *old = entry;
  } else {
    db_.push_back(entry);
  }
  return true;
}

// Must follow a successful apply() of the same step: it uses the entry in db_ without a null check
// and runs the postinst that apply() stored.
bool Engine::configure(Step& step) {
  const std::string name = step.name();
  Paragraph* entry = installed(name);
  if (tool_ == Tool::opkg) std::printf("Configuring %s.\n", name.c_str());
  std::string script = info_path(name, "postinst");
  if (tool_ == Tool::apk && exists(script))
    std::printf("  Executing %s-%s.post-install\n", name.c_str(), step.version().c_str());
  int rc = run_script(script, "configure");
  if (rc != 0) {
    if (tool_ == Tool::opkg) {
      errors_.push_back(" * pkg_run_script: package \"" + name + "\" postinst script returned status " +
                        std::to_string(rc) + ".");
      errors_.push_back(" * opkg_configure: " + name + ".postinst returned " + std::to_string(rc) + ".");
      // Returning here leaves an opkg package at "unpacked". For apk the error is recorded as
      // well, but the code goes on and marks the package installed.
      return false;
    }
    errors_.push_back("ERROR: " + name + "-" + step.version() + ".post-install: script exited with error " +
                      std::to_string(rc));
  }
  entry->set("Status", std::string("install ") + (step.user ? "user" : "ok") + " installed");
  return rc == 0;
}

// The given status is used only when errors_ holds something; otherwise the result is 0. Callers
// can therefore pass their failure code without checking first.
int Engine::finish(int failed_status) {
  if (errors_.empty()) {
    if (tool_ == Tool::apk) {
      int count = 0;
      for (const Paragraph& entry : db_) count += state_installed(entry) ? 1 : 0;
      std::printf("OK: 1 MiB in %d packages\n", count);
    }
    return 0;
  }
  // Normal output is buffered and stderr is not, so without the flush the errors could appear
  // ahead of the messages that led to them.
  std::fflush(stdout);
  if (tool_ == Tool::opkg) std::fprintf(stderr, "Collected errors:\n");
  for (const std::string& error : errors_) std::fprintf(stderr, "%s\n", error.c_str());
  return failed_status;
}

// A feed whose folder is missing plays the part of an unreachable server. It is counted and
// reported, its earlier list is left alone, and the remaining feeds are still fetched. The count
// becomes the exit status, so two missing feeds return 2.
int Engine::update() {
  int failures = 0;
  const std::string lists = tool_ == Tool::opkg ? kOpkgLists : kApkLists;
  make_dirs(lists);
  for (const FeedSource& source : feed_sources(tool_)) {
    std::string folder = feed_folder(source.url);
    std::string shown = source.url + (tool_ == Tool::opkg ? "/Packages.gz" : "/packages.adb");
    if (tool_ == Tool::opkg) std::printf("Downloading %s\n", shown.c_str());
    if (!is_dir(folder)) {
      ++failures;
      if (tool_ == Tool::opkg) {
        std::printf("*** Failed to download the package list from %s\n\n", shown.c_str());
        errors_.push_back(" * opkg_download: Failed to download " + shown + ", wget returned 4.");
      } else {
        errors_.push_back("WARNING: updating and opening " + shown +
                          ": network error (check Internet connection and firewall)");
      }
      continue;
    }
    write_file(lists + "/" + source.name, feed_index(folder));
    if (tool_ == Tool::opkg) {
      std::printf("Updated list of available packages in %s/%s\n", lists.c_str(), source.name.c_str());
    } else {
      std::printf(" [%s]\n", shown.c_str());
    }
  }
  if (tool_ == Tool::apk && failures) errors_.push_back("ERROR: " + std::to_string(failures) + " unavailable");
  if (failures == 0 && tool_ == Tool::apk) {
    // The count below needs available_ to reflect the lists just written.
    load();
    std::printf("OK: %zu distinct packages available\n", available_.size());
    return 0;
  }
  return finish(failures);
}

// Works in phases: plan all targets, look for file clashes, announce the steps, place the files,
// then configure. A problem in the first two phases returns before the installed system has been
// changed.
int Engine::install(const std::vector<std::string>& targets) {
  load();
  std::vector<Step> plan;
  for (const std::string& target : targets) {
    // An existing file is taken as a local package if the target has a slash or is longer than
    // four characters. A short name such as "curl" is looked up in the feeds even when the current
    // folder has a file called that; "./curl" selects the file.
    bool local = exists(target) && (target.find('/') != std::string::npos || target.size() > 4);
    Candidate candidate;
    if (local) {
      if (tool_ == Tool::apk && !options_.allow_untrusted) {
        errors_.push_back("ERROR: " + target + ": UNTRUSTED signature");
        return finish(1);
      }
      // Only the path is known for a local file. The URL stays empty, which also suppresses the
      // "Downloading" line.
      candidate.file = target;
    } else if (const Candidate* found = best_candidate(target)) {
      candidate = *found;
    } else {
      if (tool_ == Tool::opkg) {
        std::printf("Unknown package '%s'.\n", target.c_str());
        errors_.push_back(" * opkg_install_cmd: Cannot install package " + target + ".");
      } else {
        errors_.push_back("ERROR: unable to select packages:\n  " + target + " (no such package):\n    required by: world[" +
                          target + "]");
      }
      return finish(tool_ == Tool::opkg ? 255 : 1);
    }
    // The targets share one plan, so a dependency met by an earlier target is not planned again.
    if (!plan_package(candidate, true, plan, 0)) return finish(tool_ == Tool::opkg ? 255 : 1);
  }

  if (!options_.force_overwrite) {
    for (const Step& step : plan) {
      for (const std::string& file : step.package.files) {
        std::string owner = owner_of(file, step.name());
        // Packages may share directories, so a path that is a directory on disk is no clash.
        if (owner.empty() || is_dir(file)) continue;
        if (tool_ == Tool::opkg) {
          errors_.push_back(" * check_data_file_clashes: Package " + step.name() + " wants to install file " + file +
                            "\n\tBut that file is already provided by package  * " + owner);
        } else {
          // The owner came from db_, so installed() finds it. substr(1) removes the leading slash,
          // as apk prints paths relative to the root.
          errors_.push_back("ERROR: " + step.name() + "-" + step.version() + ": trying to overwrite " + file.substr(1) +
                            " owned by " + owner + "-" + installed(owner)->get("Version") + ".");
        }
        return finish(tool_ == Tool::opkg ? 255 : 1);
      }
    }
  }

  std::size_t index = 0;
  for (const Step& step : plan) {
    ++index;
    std::string name = step.name(), version = step.version();
    if (tool_ == Tool::opkg) {
      switch (step.kind) {
        case Step::install:
          std::printf("Installing %s (%s) to root...\n", name.c_str(), version.c_str());
          break;
        case Step::upgrade:
          std::printf("Upgrading %s on root from %s to %s...\n", name.c_str(), step.old_version.c_str(), version.c_str());
          break;
        case Step::downgrade:
          std::printf("Downgrading %s on root from %s to %s...\n", name.c_str(), step.old_version.c_str(),
                      version.c_str());
          break;
        case Step::reinstall:
          std::printf("Reinstalling %s (%s) on root...\n", name.c_str(), version.c_str());
          break;
      }
      if (!step.candidate.url.empty()) std::printf("Downloading %s\n", step.candidate.url.c_str());
    } else {
      const char* verb = step.kind == Step::install     ? "Installing"
                         : step.kind == Step::upgrade   ? "Upgrading"
                         : step.kind == Step::downgrade ? "Downgrading"
                                                        : "Reinstalling";
      std::string shown = step.kind == Step::upgrade || step.kind == Step::downgrade
                              ? step.old_version + " -> " + version
                              : version;
      std::printf("(%zu/%zu) %s %s (%s)\n", index, plan.size(), verb, name.c_str(), shown.c_str());
    }
  }
  // A dry run ends after the announcements, before files, scripts or the database are touched.
  if (options_.noaction) return finish(tool_ == Tool::opkg ? 255 : 1);

  bool ok = true;
  // Files of the whole plan go into place before the first postinst runs, so a script can use what
  // other packages of the same plan bring. If one step fails to apply, no package is configured.
  for (Step& step : plan) {
    if (!apply(step)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // The return value is not needed here: a failing script has already added to errors_, and the
    // later packages still get configured.
    for (Step& step : plan) configure(step);
  }
  // Runs after a failed apply() too, so that packages whose files are already in place are on
  // record.
  save();
  return finish(tool_ == Tool::opkg ? 255 : 1);
}

// Takes the names in order and skips those without an entry. Dependents must come before what they
// need: if A depends on B, "A B" works, while "B A" stops at B because A is still in db_.
int Engine::remove(const std::vector<std::string>& names) {
  load();
  int removed = 0;
  for (const std::string& name : names) {
    Paragraph* entry = installed(name);
    if (!entry) continue;
    // Dependents may refer to the package by a name it provides, so those names are checked along
    // with its own.
    auto provided = provides_of(*entry);
    provided.push_back(name);
    std::vector<std::string> dependents;
    for (const Paragraph& other : db_) {
      if (other.get("Package") == name || !state_installed(other)) continue;
      for (const auto& group : parse_depends(other.get("Depends"))) {
        for (const Alternative& alt : group)
          if (std::find(provided.begin(), provided.end(), alt.name) != provided.end())
            dependents.push_back(other.get("Package"));
      }
    }
    if (!dependents.empty() && !options_.force_depends) {
      if (tool_ == Tool::opkg) {
        errors_.push_back(" * print_dependents_warning: Package " + name + " is depended upon by packages:");
        for (const std::string& d : dependents) errors_.push_back(" * print_dependents_warning: \t" + d);
        errors_.push_back(" * print_dependents_warning: These might cease to work if package " + name +
                          " is removed.\n");
        errors_.push_back(" * print_dependents_warning: Force removal of this package with --force-depends.");
      } else {
        errors_.push_back("ERROR: " + name + ": still required by: " + dependents.front());
      }
      return finish(tool_ == Tool::opkg ? 255 : 1);
    }
    if (tool_ == Tool::opkg) {
      std::printf("Removing package %s from root...\n", name.c_str());
    } else {
      std::printf("(1/1) Purging %s (%s)\n", name.c_str(), entry->get("Version").c_str());
    }
    // A failing prerm is a veto: the package keeps its files and entry, and the loop moves on to
    // the next name.
    if (int rc = run_script(info_path(name, "prerm"), "remove"); rc != 0) {
      errors_.push_back(tool_ == Tool::opkg
                            ? " * pkg_run_script: package \"" + name + "\" prerm script returned status " +
                                  std::to_string(rc) + ".\n * remove_pkg: not removing package \"" + name +
                                  "\", prerm script failed"
                            : "ERROR: " + name + ".pre-deinstall: script exited with error " + std::to_string(rc));
      continue;
    }
    // Must be read before the info files are deleted below. These are the "path checksum" lines
    // that apply() recorded.
    std::string conffiles = tool_ == Tool::opkg ? entry->get("Conffiles")
                                                : read_file(info_path(name, "conffiles")).value_or("");
    for (const std::string& file : files_of(name)) {
      bool modified = false;
      for (const std::string& line : split(conffiles, '\n')) {
        auto w = words(line);
        // Only a recorded conffile that exists and differs from its shipped checksum is kept. A
        // file without a record is deleted like the rest.
        if (w.size() >= 2 && w[0] == file && exists(file) && checksum(read_file(file).value_or("")) != w[1])
          modified = true;
      }
      if (modified) {
        if (tool_ == Tool::opkg) std::printf("Not deleting modified conffile %s.\n", file.c_str());
        continue;
      }
      ::unlink(file.c_str());
    }
    // Runs once the package's files are gone, but before the loop below deletes the script itself.
    // Its exit status does not stop the removal.
    run_script(info_path(name, "postrm"), "remove");
    for (const char* suffix : {"control", "list", "conffiles", "preinst", "postinst", "prerm", "postrm"})
      ::unlink(info_path(name, suffix).c_str());
    // The pointer difference gives the entry's index, valid because db_ has not changed since
    // installed() returned it. After the erase, `entry` must not be used.
    db_.erase(db_.begin() + (entry - db_.data()));
    ++removed;
  }
  if (removed == 0 && tool_ == Tool::opkg && errors_.empty()) std::printf("No packages removed.\n");
  save();
  return finish(tool_ == Tool::opkg ? 255 : 1);
}

// An empty name prints every entry, in whatever state. apk entries appear with the opkg field
// names that load() gave them.
int Engine::status(const std::string& name) {
  load();
  for (const Paragraph& entry : db_)
    if (name.empty() || entry.get("Package") == name) std::printf("%s\n", entry.text().c_str());
  return 0;
}

// An empty pattern lists everything installed; otherwise it is a shell pattern, so "kmod-*" picks
// names with that prefix.
int Engine::list_installed(const std::string& glob) {
  load();
  std::vector<std::string> lines;
  for (const Paragraph& entry : db_) {
    std::string name = entry.get("Package");
    if (!state_installed(entry) || (!glob.empty() && ::fnmatch(glob.c_str(), name.c_str(), 0) != 0)) continue;
    lines.push_back(name + " - " + entry.get("Version"));
  }
  std::sort(lines.begin(), lines.end());  // opkg lists by name
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}

// Prints candidates as the feeds list them, with no filter on architecture or version, so a
// package offered by two feeds appears twice.
int Engine::list_available() {
  load();
  for (const Candidate& candidate : available_)
    std::printf("%s - %s\n", candidate.control.get("Package").c_str(), candidate.control.get("Version").c_str());
  return 0;
}

// Needs no load(), since architectures() reads the configuration itself.
int Engine::print_architecture() {
  for (const std::string& arch : architectures()) std::printf("arch %s\n", arch.c_str());
  return 0;
}

// Prints the names that are installed and returns 0 only if that holds for all of them. An empty
// list returns 1.
int Engine::info_exists(const std::vector<std::string>& names) {
  load();
  int status = names.empty() ? 1 : 0;
  for (const std::string& name : names) {
    Paragraph* entry = installed(name);
    if (entry && state_installed(*entry)) {
      std::printf("%s\n", name.c_str());
    } else {
      status = 1;
    }
  }
  return status;
}

// "name-version" of each named package that is installed; others print nothing.
int Engine::info_versions(const std::vector<std::string>& names) {
  load();
  for (const std::string& name : names) {
    Paragraph* entry = installed(name);
    if (entry && state_installed(*entry)) std::printf("%s-%s\n", name.c_str(), entry->get("Version").c_str());
  }
  // Unlike info_exists(), a name that is not installed does not affect the exit status.
  return names.empty() ? 1 : 0;
}

// The files an installed package placed, as each tool lists them: opkg with a
// header line and absolute paths, apk with "name-version contains:", paths
// without their leading slash and an empty line.
int Engine::files(const std::string& name) {
  load();
  Paragraph* entry = installed(name);
  if (!entry || !state_installed(*entry)) {
    if (tool_ == Tool::opkg) std::printf("Package %s not installed.\n", name.c_str());
    // Asking about an absent package is an error for apk but not for opkg.
    return tool_ == Tool::opkg ? 0 : 1;
  }
  const std::string version = entry->get("Version");
  if (tool_ == Tool::opkg) {
    std::printf("Package %s (%s) is installed on root and has the following files:\n", name.c_str(),
                version.c_str());
  } else {
    std::printf("%s-%s contains:\n", name.c_str(), version.c_str());
  }
  // For apk the pointer is moved one character on, so "/usr/bin/x" prints as "usr/bin/x". Reading
  // file[0] is fine because files_of() drops blank lines.
  for (const std::string& file : files_of(name))
    std::printf("%s\n", tool_ == Tool::opkg ? file.c_str() : file.c_str() + (file[0] == '/' ? 1 : 0));
  if (tool_ == Tool::apk) std::printf("\n");
  return 0;
}

}  // namespace lab::pkg
