#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "router/cmd/vexa-core/cli.h"

int main(int argc, char** argv) {
  using namespace vexa::router;
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::CliEnv env = cli::DefaultEnv();
  auto status = cli::Run(platform::Context::Background(), args, env);
  int code = 0;
  if (!status) {
    platform::Stderr().Write(status.error() + '\n');
    code = 1;
  }
  // The daemon returns with requests it gave up waiting for, and background
  // jobs of its operations, still running on their threads: static
  // destructors must not pull the objects they use from under them.
  if (!args.empty() && args[0] == "daemon") {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
