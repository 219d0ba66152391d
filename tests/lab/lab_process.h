// Runs a host program with an argument vector and collects what it printed: the
// lab fixture's way to call the router script and the SSH clients in tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexa::lab {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128 + signal number when a signal ended it
};

enum class Environment { inherited, only_given };

// `input` is written to the program's standard input, which is then closed;
// `env` entries are added to (or replace those of) this process's environment,
// or with Environment::only_given are the program's whole environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& env = {},
                          Environment environment = Environment::inherited);

}  // namespace vexa::lab
