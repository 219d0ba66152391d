/*
 * Plays the proxy kernel's controller from a profile held in memory. LoadProfile decrypts and
 * parses the YAML into groups and proxies; Handle then takes a request, rereads the knobs file,
 * checks the bearer secret, passes the request to Route and logs the outcome. Route reads and
 * changes profile_, so a selection or mode set by one request is seen by later ones, and a reload
 * by path replaces the profile whole. Nothing here locks, so calls to Handle must come one at a
 * time.
 */
#include "tests/lab/fake-kernel/kernel.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "router/internal/platform/exec_runner.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/secureuci/secure_uci.h"

namespace vexa::lab {

namespace {

using nlohmann::json;

HttpReply JSONReply(int status, const json& body) { return {status, body.dump()}; }
HttpReply Message(int status, const std::string& text) { return JSONReply(status, {{"message", text}}); }

// The account token as the service stores it: sealed under the bootstrap key.
std::string AccountToken() {
  vexa::router::platform::ExecRunner runner;
  auto read = runner.Output(vexa::router::platform::Context::Background(), "uci", {"-q", "get", "mihomo.main.token"});
  // An unset option or a failed uci call gives an empty token. A value that does not decrypt is
  // returned as read, so a token stored in plain text works too.
  if (!read.ok() || read.output.empty()) return "";
  auto plain = vexa::router::secureuci::DecryptValue("token", read.output, "");
  return plain ? *plain : read.output;
}

// A missing key, a list and a map all read as "", so callers only have to test for emptiness.
std::string Scalar(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : ""; }

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign: in "%41", i + 2 is 2, below the size
    // 3, and "A" comes out. A cut "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

json ReadKnobs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return json::object();
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // as no knobs.
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

LoadResult LoadProfile(const std::string& path) {
  LoadResult r;
  auto text = vexa::router::secureconfig::ReadFile(path, path, AccountToken());
  if (!text) {
    r.error = "read " + path + ": " + text.error();
    return r;
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const std::exception& e) {
    r.error = std::string("yaml: ") + e.what();
    return r;
  }
  if (!root.IsMap()) {
    r.error = "profile is not a mapping";
    return r;
  }
  Profile& p = r.profile;
  // Without a mode in the file the default "rule" from Profile stays.
  if (auto m = Scalar(root["mode"]); !m.empty()) p.mode = m;
  p.controller = Scalar(root["external-controller"]);
  p.secret = Scalar(root["secret"]);
  if (root["proxies"] && root["proxies"].IsSequence())
    for (const auto& proxy : root["proxies"]) {
      if (proxy.IsMap()) p.proxies.push_back(Scalar(proxy["name"]));
      else if (proxy.IsScalar()) p.proxies.push_back(proxy.as<std::string>());
    }
  if (root["proxy-groups"] && root["proxy-groups"].IsSequence())
    for (const auto& node : root["proxy-groups"]) {
      if (!node.IsMap()) continue;
      Group g;
      std::string type = Scalar(node["type"]);
      // Route accepts a selection only for the type "Selector", so "select" must be renamed here.
      // Types other than these two pass through unchanged.
      g.type = type == "select" ? "Selector" : type == "url-test" ? "URLTest" : type;
      if (node["proxies"] && node["proxies"].IsSequence())
        for (const auto& o : node["proxies"]) g.all.push_back(o.as<std::string>());
      // The first option is the starting selection; a group without options keeps an empty one.
      if (!g.all.empty()) g.now = g.all.front();
      std::string name = Scalar(node["name"]);
      p.group_order.push_back(name);
      p.groups[name] = g;
    }
  // GLOBAL offers DIRECT, REJECT, the groups in file order, then the proxies: group G and proxies
  // a, b give DIRECT, REJECT, G, a, b. It is stored last, so it replaces a group of that name from
  // the file.
  Group global{"Selector", "DIRECT", {"DIRECT", "REJECT"}};
  for (const auto& name : p.group_order) global.all.push_back(name);
  for (const auto& name : p.proxies) global.all.push_back(name);
  p.groups["GLOBAL"] = global;
  r.ok = true;
  return r;
}

Kernel::Kernel(Profile profile, std::string knobs_path, std::string log_path)
    : profile_(std::move(profile)), knobs_path_(std::move(knobs_path)), log_path_(std::move(log_path)) {}

std::string LoggedBody(const std::string& body) {
  if (body.empty()) return "-";
  std::string out;
  for (char c : body) {
    // Doubling the backslash keeps a body with a typed \n apart from one with a real line feed.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

void Kernel::Log(const HttpRequest& req, const std::string& auth, int status) {
  std::ofstream out(log_path_, std::ios::app);
  out << req.method << " " << req.target << " " << LoggedBody(req.body) << " auth=" << auth << " status=" << status
      << "\n";
}

bool Kernel::RefuseReload() {
  // The knob is a count in the knobs file, spent one refusal at a time, so a
  // test that writes it again gets that many more.
  json knobs = ReadKnobs(knobs_path_);
  int left = knobs.value("refuse_reloads", 0);
  if (left <= 0) return false;
  knobs["refuse_reloads"] = left - 1;
  // The temporary stream is closed at the end of its statement, so the file is complete before the
  // rename puts it in place. Writing the knobs file directly could let a reader see half of it.
  std::string tmp = knobs_path_ + ".tmp";
  std::ofstream(tmp) << knobs.dump();
  std::rename(tmp.c_str(), knobs_path_.c_str());
  return true;
}

HttpReply Kernel::Handle(const HttpRequest& req) {
  json knobs = ReadKnobs(knobs_path_);
  std::string auth = "none";
  if (auto it = req.headers.find("authorization"); it != req.headers.end())
    auth = it->second == "Bearer " + profile_.secret ? "ok" : "bad";
  HttpReply reply;
  // A refused request never reaches Route, so it changes no state and does not count towards
  // not_ready. An empty secret turns the check off, but the log still says whether a header came.
  if (!profile_.secret.empty() && auth != "ok") {
    reply = Message(401, "Unauthorized");
  } else {
    reply = Route(req, knobs);
  }
  Log(req, auth, reply.status);
  return reply;
}

json Kernel::GroupJSON(const std::string& name, Group& g, bool read) {
  // The read is counted before the reply is built, so the one that brings lag to 0 already shows
  // the new choice. A lag of 0 means nothing is waiting.
  if (read && g.lag > 0 && --g.lag == 0) g.now = g.pending;
  return {{"name", name}, {"type", g.type}, {"now", g.now}, {"all", g.all}};
}

HttpReply Kernel::Route(const HttpRequest& req, const json& knobs) {
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string key = req.method + " " + path;
  // Fixed statuses come before all other handling, so such a request has no effect. The key holds
  // the path without its query and with its percent escapes left in.
  if (knobs.contains("status") && knobs["status"].contains(key)) {
    int status = knobs["status"][key].get<int>();
    return status == 204 ? HttpReply{204, ""} : Message(status, "knob");
  }
  // An empty body counts as {}, which lets requests without one through.
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded()) return Message(400, "body invalid");

  if (path == "/configs" && req.method == "GET") {
    // The counter runs for the life of the object: with not_ready 2, reads one and two get 503 and
    // the third succeeds. Setting 2 after five reads changes nothing.
    if (++configs_reads_ <= knobs.value("not_ready", 0)) return Message(503, "starting");
    return JSONReply(200, {{"mode", profile_.mode}, {"port", 0}, {"allow-lan", true}});
  }
  if (path == "/configs" && req.method == "PUT") {
    if (body.contains("path")) {
      // The refusal is spent before the file is opened, so a reload of a broken profile uses one
      // up too.
      if (RefuseReload()) return Message(400, "knob: reload refused");
      auto loaded = LoadProfile(body["path"].get<std::string>());
      if (!loaded.ok) return Message(400, loaded.error);
      // Selections survive a reload where the option still exists.
      for (auto& [name, g] : loaded.profile.groups)
        if (auto old = profile_.groups.find(name); old != profile_.groups.end())
          if (std::find(g.all.begin(), g.all.end(), old->second.now) != g.all.end()) g.now = old->second.now;
      // Reached only after a successful load; a failed one leaves the old profile in service. The
      // new secret applies from the next request, and a selection still waiting on now_lag is
      // dropped.
      profile_ = std::move(loaded.profile);
      return {204, ""};
    }
    if (body.contains("mode")) {
      std::string mode = body["mode"].get<std::string>();
      if (mode != "rule" && mode != "global" && mode != "direct") return Message(400, "mode invalid");
      if (!knobs.value("sticky_mode", false)) profile_.mode = mode;
      return {204, ""};
    }
    return Message(400, "body invalid");
  }
  if (path == "/proxies" && req.method == "GET") {
    json all = json::object();
    // Listing everything counts as one read of each group, just like a GET of that group alone.
    for (auto& [name, g] : profile_.groups) all[name] = GroupJSON(name, g, true);
    for (const auto& name : profile_.proxies) all[name] = {{"name", name}, {"type", "Shadowsocks"}};
    return JSONReply(200, {{"proxies", all}});
  }
  if (path.starts_with("/proxies/")) {
    std::string name = PercentDecode(path.substr(9));
    auto it = profile_.groups.find(name);
    if (it == profile_.groups.end()) return Message(404, "resource not found");
    Group& g = it->second;
    if (req.method == "GET") return JSONReply(200, GroupJSON(name, g, true));
    if (req.method == "PUT") {
      std::string choice = body.value("name", "");
      if (g.type != "Selector") return Message(400, "must be a Selector");
      if (std::find(g.all.begin(), g.all.end(), choice) == g.all.end()) return Message(400, "proxy not exist");
      // Placed after the checks, so an unknown choice still gets 400 under this knob.
      if (knobs.value("stale_now", false)) return {204, ""};
      int lag = knobs.value("now_lag", 0);
      if (lag > 0) {
        // With now_lag 2, lag becomes 3: two reads show the old choice and the third the new one.
        g.pending = choice;
        g.lag = lag + 1;  // the read that counts the lag down to 0 shows it
      } else {
        g.now = choice;
      }
      return {204, ""};
    }
  }
  if ((path == "/connections" || path == "/connections/") && req.method == "DELETE") return {204, ""};
  return Message(404, "resource not found");
}

}  // namespace vexa::lab
