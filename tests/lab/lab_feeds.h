// Package feeds of a lab router. The router has no network: a feed URL's files
// live in the router under /usr/share/lab/feeds/<host>/<path>, and a feed whose
// folder is missing fails to download as an unreachable server does. The
// router's opkg and apk read the package files there (no index needed).
//
//   put_feed_package(r, feed_urls(r).front(), "luci_1.0-r1_all.ipk", build_ipk(spec));
//   r.exec("opkg update && opkg install luci");
#pragma once

#include <string>
#include <vector>

#include "tests/lab/lab_router.h"

namespace vexa::lab {

// The feed URLs the router's package manager is configured with, in order
// (opkg: /etc/opkg/*.conf src lines; apk: /etc/apk/repositories.d lines
// without their packages.adb).
std::vector<std::string> feed_urls(const Router& router);

// The folder (as the host sees it) that stands in for the server of `url`.
std::string feed_folder(const Router& router, const std::string& url);

// Makes the feed reachable (creates its folder) and adds a package file to it.
void put_feed_package(const Router& router, const std::string& url, const std::string& file_name,
                      const std::string& bytes);

// Makes the feed reachable with no packages in it.
void open_feed(const Router& router, const std::string& url);

}  // namespace vexa::lab
