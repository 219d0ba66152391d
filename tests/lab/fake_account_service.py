#!/usr/bin/env python3
"""Fake account service of the test world: HTTPS on loopback, one listener per
base URL, each of which answers as the service does, answers fixed replies,
stalls, or refuses connections.

  fake_account_service.py <scenario.json>

Scenario:
  {"cert": "server.pem", "key": "server.key",       # default pair of every base
   "log": "requests.jsonl",                          # one JSON line per request
   "accounts": [{"email", "password", "userid", "profile": {...}, "services": [...],
                 "subscriptions": {"<service id>": "<url>"}}],
   "bases": [{"mode": "account" | "stall" | "refuse",
              "address": "127.0.0.1", "port": 0,      # 0: an ephemeral port
              "cert": ..., "key": ...,               # e.g. the untrusted pair
              "tls": true,                           # false: plain HTTP
              "routes": {"POST /api/v1/sessions": {"status": 401, "body": "...",
                          "truncate": false, "headers": {"Location": "..."}},  # fixed replies, checked first
                         "GET /big/api/v1/...": {"flood": 104857600,   # bytes of filler,
                          "declare_length": false}}}],  # close-delimited unless declared
   "content": {"/sub/alice": [                       # scripted per call, any base
       {"status": 200, "body": "...", "file": "profile.yaml",  # file: body read at the call
        "headers": {"Location": "..."}},            # e.g. a redirect
       {"status": 404}, {"stall": true},             # stall: headers never come
       {"after": "/tmp/gate", "status": 200, ...}]}} # the reply once that file exists (60 s at most)

A path of "content" answers its replies in turn, one per request, the last one
again once the list is used up; it needs no credentials (a subscription URL
carries its own key), but what was sent is logged like every request. The log
holds each request's headers, so tests read the Authorization a peer got.
Once every listener is up it prints {"ports": [...]} on one line; it runs until
it is killed.
"""
import base64
import json
import os
import re
import sys
import threading
import time

from fake_http import ReplyHandler, closed_port, serve


def main():
    scenario = json.load(open(sys.argv[1]))
    log_lock = threading.Lock()
    log_path = scenario.get("log")
    accounts = scenario.get("accounts", [])
    content = Content(scenario.get("content", {}))
    ports = []
    for index, base in enumerate(scenario["bases"]):
        base = base or {}
        mode = base.get("mode", "account")
        address = base.get("address", "127.0.0.1")
        if mode == "refuse":
            ports.append(base.get("port") or closed_port(address))
            continue
        handler = make_handler(index, base, accounts, content, log_path, log_lock)
        tls = base.get("tls", True)
        ports.append(serve(address, handler,
                           base.get("cert", scenario.get("cert")) if tls else None,
                           base.get("key", scenario.get("key")) if tls else None,
                           base.get("port", 0)))
    print(json.dumps({"ports": ports}), flush=True)
    while True:
        time.sleep(3600)


class Content:
    """The scripted replies of each content path, taken in turn."""

    def __init__(self, paths):
        self.paths = paths
        self.calls = {}
        self.lock = threading.Lock()

    def next(self, path):
        path = path.split("?", 1)[0]
        replies = self.paths.get(path)
        if not replies:
            return None
        with self.lock:
            n = self.calls.get(path, 0)
            self.calls[path] = n + 1
        return replies[min(n, len(replies) - 1)]


def make_handler(index, base, accounts, content, log_path, log_lock):
    mode = base.get("mode", "account")
    routes = base.get("routes", {})

    class Handler(ReplyHandler):
        def do_GET(self):
            self.handle_request()

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            self.handle_request()

        def handle_request(self):
            if log_path:
                entry = {"base": index, "method": self.command, "path": self.path,
                         "tls": base.get("tls", True),
                         "headers": {k.lower(): v for k, v in self.headers.items()}}
                with log_lock, open(log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            if mode == "stall":
                time.sleep(3600)
                return
            scripted = content.next(self.path) if self.command == "GET" else None
            if scripted is not None:
                self.content_reply(scripted)
                return
            route = routes.get(self.command + " " + self.path)
            if route is not None and "flood" in route:
                self.flood(route.get("status", 200), route["flood"], route.get("declare_length", False))
                return
            if route is not None:
                body = route.get("body", "")
                body = body.encode("latin-1") if route.get("raw") else body.encode()
                self.reply(route.get("status", 200), body, headers=route.get("headers"),
                           truncate=route.get("truncate", False))
                return
            self.account_reply()

        def content_reply(self, scripted):
            if scripted.get("stall"):
                time.sleep(3600)
                return
            if "after" in scripted:
                deadline = time.monotonic() + 60
                while not os.path.exists(scripted["after"]) and time.monotonic() < deadline:
                    time.sleep(0.02)
            body = scripted.get("body", "").encode()
            if "file" in scripted:
                with open(scripted["file"], "rb") as f:
                    body = f.read()
            headers = dict(scripted.get("headers", {}))
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
            self.reply(scripted.get("status", 200), body, headers)

        def account_reply(self):
            account = self.authenticated()
            if account is None:
                self.envelope(401, {"status": False, "message": "invalid email or password"})
                return
            if self.command == "POST" and self.path == "/api/v1/sessions":
                data = {"userid": account["userid"]} if "userid" in account else {}
                self.envelope(200, {"status": True, "data": data})
                return
            m = re.fullmatch(r"/api/v1/all-in-one/(\d+)", self.path)
            if self.command == "GET" and m and int(m.group(1)) == account.get("userid"):
                self.envelope(200, {"status": True, "data": {
                    "profile": account["profile"], "services": account["services"]}})
                return
            m = re.fullmatch(r"/api/v1/subscription/(\d+)/([^/]+)", self.path)
            if self.command == "GET" and m and m.group(1) in account.get("subscriptions", {}):
                url = account["subscriptions"][m.group(1)]
                self.envelope(200, {"status": True, "data": {"url": url}})
                return
            self.envelope(404, {"status": False, "message": "not found"})

        def authenticated(self):
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Basic "):
                return None
            try:
                user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            except Exception:
                return None
            for account in accounts:
                if account["email"] == user and account["password"] == password:
                    return account
            return None

        def envelope(self, status, value):
            self.reply(status, json.dumps(value).encode())

    return Handler


if __name__ == "__main__":
    main()
