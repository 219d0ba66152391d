// Running a program on the computer itself (the routing tools that name the
// default gateway) and collecting what it prints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexa::deploy {

// Starts `program` (found through PATH, inheriting the environment) with `args`,
// waits for it and returns its standard output decoded as UTF-8 with invalid
// bytes replaced. Standard error and the exit status are ignored. Nothing when
// the program cannot be started.
std::optional<std::string> run_command_capture(const std::string& program,
                                               const std::vector<std::string>& args);

// The shape of run_command_capture, for callers that let tests replay recorded
// output instead.
using CommandCapture = std::function<std::optional<std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

}  // namespace vexa::deploy
