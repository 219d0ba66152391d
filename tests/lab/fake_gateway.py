#!/usr/bin/env python3
"""Fake gateways of the test world: for each one, on its own loopback address,
an HTTP listener, an HTTPS listener and a bare TCP listener in place of SSH,
each of which may be left out (its port then refuses connections).

  fake_gateway.py <scenario.json>

Scenario:
  {"cert": "server.pem", "key": "server.key",
   "gateways": [{"address": "127.0.0.21",
                 "http": {"/": {"status": 302, "headers": {"Location": "/cgi-bin/luci"},
                                "body": ""}},          # routes by path; others 404
                 "https": {"/": {"status": 200, "body": "<div class=gl-ui>"}},
                 "ssh": true,
                 "ports": {"http": 80, "https": 443, "ssh": 22}}]}  # default: ephemeral

Once every listener is up it prints {"gateways": [{"http": p, "https": p,
"ssh": p}, ...]} on one line; it runs until it is killed.
"""
import json
import socket
import sys
import time

from fake_http import ReplyHandler, closed_port, serve


def routes_handler(routes):
    class Handler(ReplyHandler):
        def do_GET(self):
            route = routes.get(self.path)
            if route is None:
                self.reply(404, b"not found", {"Content-Type": "text/plain"})
                return
            headers = dict(route.get("headers", {}))
            headers.setdefault("Content-Type", "text/html")
            self.reply(route.get("status", 200), route.get("body", "").encode(), headers)

    return Handler


def main():
    scenario = json.load(open(sys.argv[1]))
    listeners = []  # kept open for the life of the process
    ports = []
    for gateway in scenario["gateways"]:
        address = gateway.get("address", "127.0.0.1")
        fixed = gateway.get("ports", {})
        found = {}
        for scheme in ("http", "https"):
            routes = gateway.get(scheme)
            if routes is None:
                found[scheme] = closed_port(address)
            elif scheme == "https":
                found[scheme] = serve(address, routes_handler(routes), scenario["cert"],
                                      scenario["key"], fixed.get(scheme, 0))
            else:
                found[scheme] = serve(address, routes_handler(routes), port=fixed.get(scheme, 0))
        if gateway.get("ssh"):
            s = socket.socket()
            s.bind((address, fixed.get("ssh", 0)))
            s.listen(16)  # the kernel completes connections; nothing needs to answer
            listeners.append(s)
            found["ssh"] = s.getsockname()[1]
        else:
            found["ssh"] = closed_port(address)
        ports.append(found)
    print(json.dumps({"gateways": ports}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
