// Gateway detection: finds the computer's default gateway and probes it three
// ways (the plain web page: is it LuCI?; the HTTPS page: a vendor web interface,
// GL.iNet's in particular?; the SSH port) to tell the wizard whether an OpenWrt
// router is there. Never fails: every problem is a negative finding. Also the
// deploy sequence's check for LuCI on port 8080 of a GL.iNet router.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"

namespace vexa::desktop {

// The trimmed text when it is non-empty and holds a dot or a colon.
std::optional<std::string> normalize_gateway(std::string_view text);

// The gateway as macOS names it: the "gateway:" line of `route -n get default`,
// else the first default row of `netstat -rn` ("default G ..." or
// "0.0.0.0 mask G ..."), both run through `env`. Nothing when route cannot be
// started or no line gives an address.
std::optional<std::string> find_gateway_with_route_tools(Env& env);

// The default route's gateway from the kernel's IPv4 routing table
// (/proc/net/route on Linux); the usable default route with the lowest metric.
std::optional<std::string> gateway_from_proc_net_route(std::string_view table);

// The computer's default gateway, found the platform's way.
std::optional<std::string> find_default_gateway(Env& env);

// Where the probes look. The programs use the defaults; tests aim the probes at
// loopback listeners of their own instead of the machine's real gateway.
struct GatewayProbe {
  std::function<std::optional<std::string>(Env&)> find_gateway = find_default_gateway;
  std::uint16_t http_port = 80;
  std::uint16_t https_port = 443;
  std::uint16_t ssh_port = 22;
};

// The findings summed up by the fixed decision table.
DetectGatewayResponse gateway_decision(const std::string& host, bool http_luci, bool https_webui,
                                       bool glinet_webui, bool ssh_open);

DetectGatewayResponse detect_gateway_impl(Env& env, const GatewayProbe& probe = {});

// Whether LuCI answers on `port` (8080 on GL.iNet firmware) of `host`.
// Errors: "http_client_failed: ...", "http_read_failed: ...".
Result<bool> check_http_luci_port(const std::string& host, std::uint16_t port = 8080);

}  // namespace vexa::desktop
