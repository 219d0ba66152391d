/*
 * Sets up a fake account service for one test and tears it down again. The constructor issues a
 * certificate, rewrites /etc/hosts so the program's host names lead to loopback addresses, writes
 * a scenario file and starts the Python fake on it, returning only once the fake reports ready.
 * From then on the two sides share files in one folder: the fake's request log is read back by the
 * query methods, and reply bodies are written there for it. The destructor kills the fake and
 * removes the certificate variables from the environment.
 */
#include "tests/lab/router-ns/account_world.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "router/internal/config/account_service.h"
#include "router/internal/config/build_values.h"
#include "tests/lab/net/test_pki.h"

extern char** environ;

namespace vexa::lab {

namespace {

using nlohmann::json;

std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

// A file that does not exist yet reads as an empty string, which the wait for the ready file and
// requests() both rely on.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

json RouterTestAccount() {
  return json::parse(R"({
    "email": "user@example.com", "password": "pa:ss w\u00f6rd", "userid": 42,
    "profile": {"userid": 42, "email": "user@example.com"},
    "services": [
      {"serviceid": 7, "name": "Old", "billingcycle": "Monthly", "nextduedate": "2026-01-01",
       "trafficresetdate": "1", "details": {"port": 443}},
      {"serviceid": 9, "name": "Basic", "billingcycle": "Monthly", "nextduedate": "2026-08-01",
       "trafficresetdate": "1",
       "details": {"port": 8443, "bandwidth": {"total": 2000000, "download": 1234.5}}}],
    "subscriptions": {"9": "https://sub.vexa.test/sub/alice/vexawrt/k3y"}})");
}

AccountWorld::AccountWorld(json content, json accounts) : dir_("/tmp/account-world") {
  // The folder's path is fixed, so a ready file or request log left by an earlier world must go
  // before this one starts.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);

  std::vector<std::string> hosts;
  for (const auto& base : router::config::AccountBaseURLs()) hosts.push_back(HostOf(base));
  TestPki pki(dir_);
  std::vector<std::string> names = hosts;
  // The live report's public probes land on the other host too.
  std::vector<std::string> probes;
  for (const char* base : router::config::kPublicIPServices) probes.push_back(HostOf(base));
  probes.push_back(HostOf(router::config::kVideoPremiumPage));
  names.insert(names.end(), {kSubHost, kOtherHost});
  names.insert(names.end(), probes.begin(), probes.end());
  IssuedCert cert = pki.issue({.file_stem = "server", .names = names});

  std::string etc_hosts = "127.0.0.1 localhost\n";
  json bases = json::array();
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string address = "127.0.0." + std::to_string(11 + i);
    etc_hosts += address + " " + hosts[i] + "\n";
    bases.push_back({{"address", address}, {"port", 443}});
  }
  // The last line is left open without a newline, so the loop below can add each probe host as a
  // further alias of 127.0.0.21.
  etc_hosts += std::string("127.0.0.20 ") + kSubHost + "\n127.0.0.21 " + kOtherHost;
  for (const auto& probe : probes) etc_hosts += " " + probe;
  etc_hosts += "\n";
  bases.push_back({{"address", "127.0.0.20"}, {"port", 443}});
  bases.push_back({{"address", "127.0.0.20"}, {"port", 80}, {"tls", false}});
  bases.push_back({{"address", "127.0.0.21"}, {"port", 443}});
  std::ofstream("/etc/hosts") << etc_hosts;

  json scenario = {{"cert", cert.cert_file}, {"key", cert.key_file},  {"log", dir_ + "/requests.jsonl"},
                   {"accounts", accounts},   {"bases", bases},        {"content", content}};
  // The temporary stream closes at the end of the statement, so the scenario is completely on disk
  // before the fake is started.
  std::ofstream(dir_ + "/scenario.json") << scenario.dump();

  // The program under test and its children trust the test CA alone and
  // reach the fake directly.
  ::setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_ + "/no-such-folder").c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    ::unsetenv(v);

  const std::string ready = dir_ + "/ready";
  const std::string script = std::string(VEXA_SOURCE_DIR) + "/tests/lab/fake_account_service.py";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the ready file. The child's side opens it, so the parent
  // may look before it exists.
  posix_spawn_file_actions_addopen(&actions, 1, ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {"/usr/bin/python3", script, dir_ + "/scenario.json"};
  std::vector<char*> args;
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn has
  // returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Passes on the current environment, so the variables above have to be set and cleared before
  // this call.
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("account world: cannot start the fake account service");

  // Its ready line comes once every listener is up; a fake that dies first fails the test at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting for the newline means a half-written line does not count as ready.
  while (Slurp(ready).find('\n') == std::string::npos) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("account world: the fake account service exited before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("account world: the fake account service was not ready within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AccountWorld::~AccountWorld() {
  // The guard matters: kill with pid -1 would signal every process it may reach. The wait
  // afterwards reaps the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

// Reads the log afresh at each call, so later requests show up; without a log the result is empty.
std::vector<json> AccountWorld::requests() const {
  std::vector<json> out;
  std::istringstream in(Slurp(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Compares paths without their query, so "/sub/a?x=1" counts for "/sub/a". Each matching request
// adds one entry, so the size is also the number of requests.
std::vector<std::string> AccountWorld::authorizations(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& r : requests())
    if (r["path"].get<std::string>().substr(0, r["path"].get<std::string>().find('?')) == path)
      out.push_back(r["headers"].value("authorization", ""));
  return out;
}

std::string AccountWorld::writeContentFile(const std::string& name, const std::string& text) const {
  std::string path = dir_ + "/" + name;
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  // Renaming within one folder swaps the file in a single step, so a reader opening it gets the
  // old text or the new, not a partial one.
  std::filesystem::rename(tmp, path);
  return path;
}

}  // namespace vexa::lab
