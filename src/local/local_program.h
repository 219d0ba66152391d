// Starting programs on this computer: the routing tools that name the default
// gateway, the URL opener's xdg-open and the window's browser. There is one
// starter for all of them. A program always gets an argument vector (never a
// shell), standard input from /dev/null, every signal at its default action and
// an empty signal mask: the desktop shell blocks its quit signals and ignores
// SIGPIPE in all of its threads, and a child must not inherit either, or it
// could neither be interrupted nor notice a closed pipe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "src/result.h"

namespace vexa::desktop {

enum class ChildOutput {
  inherit,  // standard output and error are the caller's
  discard,  // both go to /dev/null
};

// Starts argv[0] (looked up in PATH). Errors: "spawn_failed: <program>: <reason>".
Result<pid_t> start_program(const std::vector<std::string>& argv, ChildOutput output);

// Waits for the child and answers its exit status (128 + signal when killed).
// Error: "wait_failed: <reason>".
Result<int> wait_program(pid_t pid);

// Runs `program` with `args`, waits for it and returns its standard output
// decoded as UTF-8 with invalid bytes replaced. Standard error is discarded and
// the exit status ignored. Nothing when the program cannot be started.
std::optional<std::string> capture_program_output(const std::string& program, const std::vector<std::string>& args);

// Whether a program of that name is an executable file in PATH.
bool program_in_path(const std::string& name);

}  // namespace vexa::desktop
