// The lab router's opkg and apk: one program, told apart by the name it was
// started as. The command forms are the ones OpenWrt's tools take; see
// pkg_engine.h for what they do inside the lab.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkg_engine.h"
#include "pkg_system.h"

namespace {

using lab::pkg::Engine;
using lab::pkg::Options;
using lab::pkg::Tool;

// Returning 1 lets a caller write "return opkg_usage()", so a bad command line both prints the
// help and fails the process.
int opkg_usage() {
  std::fprintf(stderr,
               "usage: opkg [options...] sub-command [arguments...]\n"
               "where sub-command is one of:\n"
               "\tupdate\t\t\tUpdate list of available packages\n"
               "\tinstall <pkgs>\t\tInstall package(s)\n"
               "\tremove <pkgs|regexp>\tRemove package(s)\n"
               "\tlist\t\t\tList available packages\n"
               "\tlist-installed\t\tList installed packages\n"
               "\tstatus [pkg]\t\tDisplay status for packages\n"
               "\tfiles <pkg>\t\tList files belonging to <pkg>\n"
               "\tprint-architecture\tList installable package architectures\n");
  return 1;
}

// Options may stand before or after the sub-command, since everything else is gathered in rest and
// looked at once the loop ends. An unknown word starting with two dashes stops with the usage text
// before an Engine is made, so a mistyped option changes nothing.
int opkg_main(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> rest;
  for (const std::string& arg : args) {
    if (arg == "--noaction") options.noaction = true;
    else if (arg == "--force-reinstall") options.force_reinstall = true;
    else if (arg == "--force-overwrite") options.force_overwrite = true;
    else if (arg == "--force-maintainer") options.force_maintainer = true;
    else if (arg == "--force-downgrade") options.force_downgrade = true;
    else if (arg == "--force-depends" || arg == "--nodeps") options.force_depends = true;
    else if (arg.rfind("--", 0) == 0) return opkg_usage();
    else rest.push_back(arg);
  }
  if (rest.empty()) return opkg_usage();
  Engine engine(Tool::opkg, options);
  // The emptiness check above is what makes front() and begin() + 1 valid here.
  std::string command = rest.front();
  std::vector<std::string> operands(rest.begin() + 1, rest.end());
  // An absent operand becomes "", which status and list-installed take as "no name given"; files
  // refuses it below.
  std::string first = operands.empty() ? "" : operands.front();
  if (command == "update") return engine.update();
  // A known command without its required operands matches none of these lines and ends in the
  // usage text with status 1.
  if (command == "install" && !operands.empty()) return engine.install(operands);
  if (command == "remove" && !operands.empty()) return engine.remove(operands);
  if (command == "status" || command == "info") return engine.status(first);
  if (command == "list-installed") return engine.list_installed(first);
  if (command == "files" && !first.empty()) return engine.files(first);
  if (command == "list") return engine.list_available();
  if (command == "print-architecture" || command == "print_architecture") return engine.print_architecture();
  return opkg_usage();
}

int apk_usage() {
  std::fprintf(stderr,
               "usage: apk [<OPTIONS>...] COMMAND [<ARGUMENTS>...]\n\n"
               "Commands: add del update info\n");
  return 1;
}

// The info flags are collected for whatever command is given, but only info looks at them. The
// options go to the Engine in one piece, so they must all be parsed before it is built.
int apk_main(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> rest;
  bool exists_flag = false;
  bool versions_flag = false;
  bool contents_flag = false;
  for (const std::string& arg : args) {
    if (arg == "--allow-untrusted") options.allow_untrusted = true;
    else if (arg == "--force-overwrite") options.force_overwrite = true;
    else if (arg == "--reinstall") options.force_reinstall = true;
    else if (arg == "-e" || arg == "--installed") exists_flag = true;
    else if (arg == "-v") versions_flag = true;
    else if (arg == "-L" || arg == "--contents") contents_flag = true;
    else if (arg == "--print-arch") rest.insert(rest.begin(), "--print-arch");
    else if (arg.rfind("-", 0) == 0) return apk_usage();
    else rest.push_back(arg);
  }
  if (rest.empty()) return apk_usage();
  Engine engine(Tool::apk, options);
  std::string command = rest.front();
  std::vector<std::string> operands(rest.begin() + 1, rest.end());
  // The loop puts --print-arch at the front of rest, so it takes the command's place wherever it
  // was typed: "info --print-arch" becomes {"--print-arch", "info"} and prints the architecture.
  if (command == "--print-arch") return engine.print_architecture();
  if (command == "update") return engine.update();
  if (command == "add" && !operands.empty()) return engine.install(operands);
  if (command == "del" && !operands.empty()) return engine.remove(operands);
  // The order decides when several flags are given: -e wins over -v, and -v over -L. An info call
  // with none of them falls through to the usage text.
  if (command == "info" && exists_flag) return engine.info_exists(operands);
  if (command == "info" && versions_flag) return engine.info_versions(operands);
  if (command == "info" && contents_flag && operands.size() == 1) return engine.files(operands.front());
  return apk_usage();
}

// A test's hook for one command: an executable /usr/share/lab/hooks/<tool>-<command>
// runs first with all the arguments; when it fails, the tool fails with its status
// without doing anything (a test's way to make one call fail, or to change the
// router while the tool runs).
int run_hook(const std::string& tool, const std::vector<std::string>& args) {
  // The command is the first word without a leading dash, so "opkg --noaction install foo" looks
  // for the hook opkg-install. A line of dashes only, such as "apk --print-arch", has no command
  // and runs no hook.
  std::string command;
  for (const std::string& arg : args) {
    if (arg.rfind("-", 0) != 0) {
      command = arg;
      break;
    }
  }
  std::string hook = "/usr/share/lab/hooks/" + tool + "-" + command;
  if (command.empty() || !lab::pkg::exists(hook)) return 0;
  // Each argument is quoted on its own, so blanks and quotes inside it reach the hook unchanged
  // through the shell.
  std::string line = lab::pkg::quote(hook);
  for (const std::string& arg : args) line += " " + lab::pkg::quote(arg);
  return lab::pkg::run_shell(line);
}

}  // namespace

// The folder is cut from argv[0] before the name is compared: "/usr/bin/apk" becomes "apk". Names
// other than exactly "apk" behave as opkg.
int main(int argc, char** argv) {
  std::string self = argv[0];
  std::size_t slash = self.rfind('/');
  if (slash != std::string::npos) self = self.substr(slash + 1);
  std::string tool = self == "apk" ? "apk" : "opkg";
  std::vector<std::string> args(argv + 1, argv + argc);
  // The hook has to finish first, because its nonzero status replaces the tool's whole run.
  if (int status = run_hook(tool, args); status != 0) return status;
  return tool == "apk" ? apk_main(args) : opkg_main(args);
}
