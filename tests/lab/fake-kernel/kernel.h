// The fake proxy kernel's controller: what the router service relies on of
// the real one (configs, proxy groups, connections, the bearer secret), plus
// knobs that make it misbehave the ways the service must cope with.
//
// The profile is read like the real kernel would be handed it: the sealed
// file the service wrote, opened with the project's own storage code under
// the account token from UCI, then parsed by a real YAML parser (so a patch
// that broke the YAML fails to load here).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/lab/fake-kernel/http_server.h"

namespace vexa::lab {

struct Group {
  std::string type;  // "Selector", "URLTest", ...
  std::string now;
  std::vector<std::string> all;
  std::string pending;  // a selection not yet visible (the now_lag knob)
  int lag = 0;          // reads left before `pending` shows
};

struct Profile {
  std::string mode = "rule";
  std::string controller;  // external-controller, may be empty
  std::string secret;
  std::vector<std::string> proxies;
  std::vector<std::string> group_order;
  std::map<std::string, Group> groups;  // GLOBAL included
};

// The profile at `path`, or the reason it does not load.
struct LoadResult {
  bool ok = false;
  Profile profile;
  std::string error;
};
LoadResult LoadProfile(const std::string& path);

// A request body as the request log holds it: on one line, with a backslash,
// line feed and carriage return written \\, \n and \r; "-" when empty.
std::string LoggedBody(const std::string& body);

// The knobs file as a JSON object; missing or broken = no knobs.
nlohmann::json ReadKnobs(const std::string& path);

class Kernel {
 public:
  // `knobs_path`: a JSON file read at every request (missing = all off);
  // `log_path`: one line per request.
  Kernel(Profile profile, std::string knobs_path, std::string log_path);
  HttpReply Handle(const HttpRequest& req);

 private:
  HttpReply Route(const HttpRequest& req, const nlohmann::json& knobs);
  nlohmann::json GroupJSON(const std::string& name, Group& g, bool read);
  void Log(const HttpRequest& req, const std::string& auth, int status);
  // Spends one of the refusals the "refuse_reloads" knob asks for.
  bool RefuseReload();

  Profile profile_;
  std::string knobs_path_;
  std::string log_path_;
  int configs_reads_ = 0;
};

}  // namespace vexa::lab
