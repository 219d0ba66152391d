#include <iostream>
#include <string>
#include <vector>

#include "router/cmd/vexa-core/cli.h"

int main(int argc, char** argv) {
  using namespace vexa::router;
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::CliEnv env = cli::DefaultEnv();
  env.in = &std::cin;
  env.out = &std::cout;
  auto status = cli::Run(platform::Context::Background(), args, env);
  if (!status) {
    std::cerr << status.error() << '\n';
    return 1;
  }
  return 0;
}
