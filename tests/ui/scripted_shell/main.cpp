// vexa-deployer-scripted: the real desktop shell (server, guard, event stream,
// page, bridge) with a command table that answers from a script file instead
// of a router, and records every call's arguments. The page tests start one
// per test and drive the page through it.
//
//   vexa-deployer-scripted --script SCRIPT.json --record CALLS.jsonl
//
// SCRIPT.json: {"commands": {"<name>": [step, ...], ...}}. Each call of a
// command takes the next step; the last step repeats. A step:
//   {"value": <json>}            answer this value
//   {"error": "text"}            fail with this error text
//   "delay_ms": n                wait before answering (after the events)
//   "hang": true                 never answer (until the program quits)
//   "events": [ "line" | {"payload": <json>, "name": "deploy_log", "delay_ms": n,
//                         "after_call": "<command>"} ]
//                                events emitted before the answer; one with
//                                after_call waits until that command has been
//                                called (a gate the test opens when it is ready)
// "open_url" steps answer the URL opener (success when absent). Names that the
// script does not list are unknown commands. The program prints one JSON line
// {"launch_url": ..., "port": ...} on standard output once it serves.
//
// CALLS.jsonl gets one line per call: {"command": name, "args": {...}},
// written when the call arrives.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/command_surface.h"
#include "src/app/launch_guard.h"
#include "src/app/shell.h"

namespace app = vexa::desktop::app;
using nlohmann::json;
// The script keeps its keys in the order written, so a scripted record reaches
// the page in that order, as a real record does in its writer's order.
using ordered = nlohmann::ordered_json;

namespace {

// Waits that the end of the program cuts short.
class Interrupt {
 public:
  void called(const std::string& name) {
    std::lock_guard lock(mu_);
    ++calls_[name];
    cv_.notify_all();
  }
  // False when the program is quitting.
  bool wait_for_call(const std::string& name) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_ || calls_[name] > 0; });
    return !quit_;
  }

  // False when the program is quitting.
  bool sleep(long ms) {
    std::unique_lock lock(mu_);
    if (ms < 0) {
      cv_.wait(lock, [this] { return quit_; });
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit_; });
    }
    return !quit_;
  }
  void quit() {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::map<std::string, int> calls_;
};

class Script {
 public:
  Script(ordered script, std::string record_path, Interrupt& interrupt)
      : script_(std::move(script)), record_(record_path, std::ios::app), interrupt_(interrupt) {}

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (script_.contains("commands") && script_["commands"].is_object()) {
      for (const auto& [name, steps] : script_["commands"].items()) out.push_back(name);
    }
    return out;
  }

  // Records the call and takes its step.
  ordered take(const std::string& name, const json& args) {
    std::lock_guard lock(mu_);
    record_ << json{{"command", name}, {"args", args}}.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    record_.flush();
    interrupt_.called(name);
    const ordered& steps = script_["commands"][name];
    if (!steps.is_array() || steps.empty()) return ordered::object();
    std::size_t i = std::min(next_[name]++, steps.size() - 1);
    return steps[i];
  }

 private:
  ordered script_;
  std::mutex mu_;
  std::ofstream record_;
  std::map<std::string, std::size_t> next_;
  Interrupt& interrupt_;
};

app::CommandValue play(const ordered& step, vexa::desktop::ApplicationHandle& handle, Interrupt& interrupt) {
  if (step.contains("events")) {
    for (const ordered& e : step["events"]) {
      ordered payload = e;
      std::string name = "deploy_log";
      if (e.is_object() && e.contains("payload")) {
        payload = e["payload"];
        name = e.value("name", name);
        if (e.contains("after_call") && !interrupt.wait_for_call(e["after_call"].get<std::string>())) {
          return vexa::desktop::fail("quit");
        }
        if (!interrupt.sleep(e.value("delay_ms", 0L))) return vexa::desktop::fail("quit");
      }
      handle.emit(name, payload.dump());
    }
  }
  if (step.value("hang", false)) {
    interrupt.sleep(-1);
    return vexa::desktop::fail("quit");
  }
  if (!interrupt.sleep(step.value("delay_ms", 0L))) return vexa::desktop::fail("quit");
  if (step.contains("error")) return vexa::desktop::fail(step["error"].get<std::string>());
  return app::JsonAnswer{step.contains("value") ? step["value"].dump() : "null"};
}

class ScriptedOpener : public app::UrlOpener {
 public:
  ScriptedOpener(Script& script, Interrupt& interrupt) : script_(script), interrupt_(interrupt) {}
  vexa::desktop::Result<void> open(const std::string& url) override {
    if (auto ok = app::check_openable_url(url); !ok) return ok;
    ordered step = script_.take("open_url", json{{"url", url}});
    if (!interrupt_.sleep(step.value("delay_ms", 0L))) return vexa::desktop::fail("quit");
    if (step.contains("error")) return vexa::desktop::fail(step["error"].get<std::string>());
    return {};
  }

 private:
  Script& script_;
  Interrupt& interrupt_;
};

// Announces the address and serves until a quit signal.
class PrintedWindow : public app::WindowHost {
 public:
  vexa::desktop::Result<void> show_and_wait(const app::WindowSpec&, const std::string& launch_url,
                                            app::QuitSignals& quit) override {
    std::string port = launch_url.substr(std::string("http://127.0.0.1:").size());
    port = port.substr(0, port.find('/'));
    std::cout << json{{"launch_url", launch_url}, {"port", std::stoi(port)}}.dump() << std::endl;
    while (!quit.wait_for(std::chrono::milliseconds(1000))) {
    }
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, record_path = "/dev/null";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") script_path = argv[i + 1];
    if (flag == "--record") record_path = argv[i + 1];
  }
  std::ifstream in(script_path);
  ordered script_json = ordered::parse(in, nullptr, false);
  if (script_path.empty() || script_json.is_discarded()) {
    std::cerr << "usage: vexa-deployer-scripted --script SCRIPT.json [--record CALLS.jsonl]\n";
    return 2;
  }

  Interrupt interrupt;
  Script script(std::move(script_json), record_path, interrupt);

  // Each scripted command takes its row from the program's own table: its
  // pool, and whether it is a run that excludes the others.
  vexa::desktop::World world(vexa::desktop::Env::system(), vexa::desktop::ProgramFolders::from_process(),
                             vexa::desktop::AccountService::built_in());
  const app::CommandTable rows = app::command_surface(world);

  app::ShellOptions options;
  for (const std::string& name : script.names()) {
    if (name == "open_url") continue;
    app::CommandHandler handler = [&script, &interrupt, name = name](
                                      const json& args, vexa::desktop::ApplicationHandle& handle) {
      return play(script.take(name, args), handle, interrupt);
    };
    const app::Command* row = rows.find(name);
    options.commands.add(name, app::Command{std::move(handler), row && row->blocking, row && row->exclusive});
  }
  options.opener = std::make_unique<ScriptedOpener>(script, interrupt);
  options.folders = app::real_folder_env();
  options.make_window = [](const app::AppContext&, app::AppFolders&, app::UrlOpener&) {
    return std::make_unique<PrintedWindow>();
  };
  options.on_quit = [&interrupt] { interrupt.quit(); };
  return app::run_shell(std::move(options));
}
