#include "src/local/env.h"

#include <cstdlib>
#include <thread>

#include "src/local/local_program.h"

namespace vexa::desktop {
namespace {

class SystemEnv final : public Env {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  Result<std::int64_t> unix_seconds() override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("system time is before the Unix epoch");
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }

  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }

  std::optional<std::string> program_output(const std::string& program,
                                            const std::vector<std::string>& args) override {
    return capture_program_output(program, args);
  }

  std::optional<std::string> variable(const char* name) override {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

Env& Env::system() {
  static SystemEnv env;
  return env;
}

}  // namespace vexa::desktop
