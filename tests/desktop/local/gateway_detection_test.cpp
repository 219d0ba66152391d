#include "src/local/gateway_detection.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "tests/desktop/fake_env.h"
#include "tests/desktop/peer_process.h"

namespace vexa::desktop {
namespace {

using nlohmann::json;

const char* kRouteGetDefault =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.8.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";

const char* kNetstat =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags           Netif Expire\n"
    "default            link#17            UCSg            utun3\n"
    "default            10.1.2.254         UGScg             en0\n"
    "10.1.2/24          link#6             UCS               en0      !\n";

TEST(GatewayDetection, RouteToolsRecordedOutputs) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> outputs;
    std::optional<std::string> gateway;
    std::vector<std::string> started;
  } cases[] = {
      {"route names it", {{"route", kRouteGetDefault}, {"netstat", kNetstat}}, "192.168.8.1", {"route"}},
      {"gateway line with CRLF and spaces", {{"route", "gateway:   fe80::1%en0   \r\n"}}, "fe80::1%en0", {"route"}},
      {"no gateway line: netstat, interface rows skipped",
       {{"route", "route: writing to routing socket: not in table\n"}, {"netstat", kNetstat}},
       "10.1.2.254", {"route", "netstat"}},
      {"rejected gateway word: netstat", {{"route", "gateway: link#5\n"}, {"netstat", kNetstat}}, "10.1.2.254",
       {"route", "netstat"}},
      {"table row takes the third word",
       {{"route", ""}, {"netstat", "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 25\n"}}, "10.0.0.1", {"route", "netstat"}},
      {"route missing: netstat not tried", {{"netstat", kNetstat}}, std::nullopt, {"route"}},
      {"netstat missing", {{"route", ""}}, std::nullopt, {"route", "netstat"}},
      {"nothing usable", {{"route", "Gateway: 1.2.3.4\n"}, {"netstat", "default link#4\n0.0.0.0 10.0.0.1\n"}},
       std::nullopt, {"route", "netstat"}},
  };
  for (auto& c : cases) {
    testing::FakeEnv env;
    env.outputs = c.outputs;
    EXPECT_EQ(find_gateway_with_route_tools(env), c.gateway) << c.name;
    EXPECT_EQ(env.started, c.started) << c.name;
  }
}

TEST(GatewayDetection, KernelRouteTable) {
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  std::string table = std::string(header) +
                      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                      "eth0\t00000000\t0108A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                      "eth0\t0008A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  EXPECT_EQ(gateway_from_proc_net_route(table), "192.168.8.1");  // lowest metric wins
  EXPECT_EQ(gateway_from_proc_net_route(std::string(header) +
                                        "eth0\t0008A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"),
            std::nullopt);
  EXPECT_EQ(gateway_from_proc_net_route(std::string(header) +  // a route that is down
                                        "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
            std::nullopt);
  EXPECT_EQ(gateway_from_proc_net_route(""), std::nullopt);
}

TEST(GatewayDetection, NormalizeGateway) {
  EXPECT_EQ(normalize_gateway("  192.168.8.1 \t"), "192.168.8.1");
  EXPECT_EQ(normalize_gateway("fe80::1%en0"), "fe80::1%en0");
  EXPECT_EQ(normalize_gateway("link#17"), std::nullopt);
  EXPECT_EQ(normalize_gateway("   "), std::nullopt);
}

TEST(GatewayDetection, DecisionTable) {
  struct Case {
    bool http_luci, ssh_open, https_webui, glinet;
    const char* message;
    bool ok;
  } cases[] = {
      {true, true, false, false, "gateway_openwrt_ok", true},
      {true, true, true, true, "gateway_openwrt_ok", true},
      {true, false, true, false, "gateway_ssh_closed", false},
      {true, false, false, false, "gateway_ssh_closed", false},
      {false, true, true, true, "gateway_http_mismatch_https_ok", false},
      {false, true, false, false, "gateway_http_mismatch", false},
      {false, false, true, true, "gateway_not_openwrt", false},
      {false, false, false, false, "gateway_not_openwrt", false},
  };
  for (const auto& c : cases) {
    auto r = gateway_decision("10.0.0.1", c.http_luci, c.https_webui, c.glinet, c.ssh_open);
    EXPECT_EQ(r, (DetectGatewayResponse{c.ok, c.message, "10.0.0.1", c.http_luci, c.https_webui,
                                        c.glinet, c.ssh_open}));
  }
}

json page(int status, const std::string& body, json headers = json::object()) {
  return {{"status", status}, {"body", body}, {"headers", headers}};
}

TEST(GatewayDetection, ProbesLoopbackGateways) {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
  json luci_page = {{"/", page(200, "<a href=\"/CGI-BIN/LuCI\">LuCI</a>")}};
  json luci_redirect = {{"/", page(302, "", {{"Location", "http://192.168.1.1/cgi-bin/luci/"}})}};
  json plain_page = {{"/", page(200, "<title>Router</title>")}};
  json glinet_https = {{"/", page(200, "<div id=\"app\" class=\"GL-UI\"></div>")}};
  json vendor_https = {{"/", page(301, "", {{"Location", "/login"}})}};
  json gateways = json::array({
      {{"address", "127.0.0.21"}, {"http", luci_page}, {"https", nullptr}, {"ssh", true}},
      {{"address", "127.0.0.22"}, {"http", luci_redirect}, {"https", nullptr}, {"ssh", false}},
      {{"address", "127.0.0.23"}, {"http", plain_page}, {"https", glinet_https}, {"ssh", true}},
      {{"address", "127.0.0.24"}, {"http", {{"/", page(404, "")}}}, {"https", vendor_https}, {"ssh", true}},
      {{"address", "127.0.0.25"}, {"http", nullptr}, {"https", nullptr}, {"ssh", true}},
      {{"address", "127.0.0.26"}, {"http", plain_page}, {"https", nullptr}, {"ssh", false}},
  });
  test::TempDir dir;
  test::write_file(dir.path() / "scenario.json",
                   json{{"cert", (test::binary_dir() / "test-pki/untrusted.pem").string()},
                        {"key", (test::binary_dir() / "test-pki/untrusted.key").string()},
                        {"gateways", gateways}}
                       .dump());
  test::PeerProcess fake({"/usr/bin/python3", (test::source_dir() / "tests/lab/fake_gateway.py").string(),
                          (dir.path() / "scenario.json").string()});

  testing::FakeEnv env;
  struct Expect {
    const char* message;
    bool http_luci, https_webui, glinet, ssh_open;
  } expected[] = {
      {"gateway_openwrt_ok", true, false, false, true},
      {"gateway_ssh_closed", true, false, false, false},
      {"gateway_http_mismatch_https_ok", false, true, true, true},
      {"gateway_http_mismatch_https_ok", false, true, false, true},
      {"gateway_http_mismatch", false, false, false, true},
      {"gateway_not_openwrt", false, false, false, false},
  };
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    std::string address = gateways[i]["address"];
    const json& ports = fake.ready()["gateways"][i];
    GatewayProbe probe{[address](Env&) { return std::optional<std::string>(address); },
                       ports["http"].get<std::uint16_t>(), ports["https"].get<std::uint16_t>(),
                       ports["ssh"].get<std::uint16_t>()};
    const Expect& e = expected[i];
    EXPECT_EQ(detect_gateway_impl(env, probe),
              (DetectGatewayResponse{std::string(e.message) == "gateway_openwrt_ok", e.message, address,
                                     e.http_luci, e.https_webui, e.glinet, e.ssh_open}))
        << address;
  }

  GatewayProbe none{[](Env&) { return std::optional<std::string>(); }};
  EXPECT_EQ(detect_gateway_impl(env, none), (DetectGatewayResponse{false, "gateway_not_found"}));
}

TEST(GatewayDetection, LuciOnPort8080) {
  json gateways = json::array({
      // LuCI refuses /cgi-bin/luci but its front page links to it.
      {{"address", "127.0.0.31"},
       {"http", {{"/cgi-bin/luci", page(403, "forbidden")}, {"/", page(200, "<a href='/cgi-bin/luci'>")}}}},
      {{"address", "127.0.0.32"}, {"http", {{"/cgi-bin/luci", page(403, "", {{"X-LuCI-Login-Required", "YES"}})}}}},
      {{"address", "127.0.0.33"}, {"http", {{"/cgi-bin/luci", page(200, "")}}}},
      {{"address", "127.0.0.34"}, {"http", {{"/", page(200, "plain")}}}},
      {{"address", "127.0.0.35"}, {"http", nullptr}},
  });
  test::TempDir dir;
  test::write_file(dir.path() / "scenario.json", json{{"gateways", gateways}}.dump());
  test::PeerProcess fake({"/usr/bin/python3", (test::source_dir() / "tests/lab/fake_gateway.py").string(),
                          (dir.path() / "scenario.json").string()});
  bool expected[] = {true, true, true, false, false};
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    auto found = check_http_luci_port(gateways[i]["address"], fake.ready()["gateways"][i]["http"]);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, expected[i]) << gateways[i]["address"];
  }
}

}  // namespace
}  // namespace vexa::desktop
