/*
 * Reads a router's package feed URLs from its opkg and apk configuration, and maps each URL to a
 * folder under the router's root that stands in for its server. A test usually passes a URL from
 * feed_urls() to put_feed_package() or open_feed(). Both take the folder from feed_folder(), so
 * they agree on the place.
 */
#include "tests/lab/lab_feeds.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vexa::lab {

namespace fs = std::filesystem;

std::vector<std::string> feed_urls(const Router& router) {
  std::vector<std::string> urls;
  auto read_lines = [&](const fs::path& dir, const std::string& suffix, bool opkg) {
    std::error_code ec;
    std::vector<fs::path> files;
    // With an error code a missing folder gives an empty range instead of an exception, so a
    // router with only one package manager works.
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path().extension() == suffix) files.push_back(entry.path());
    // Directory order is unspecified; sorting by path makes front() predictable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, name, url;
        words >> first;
        if (opkg) {
          if ((first == "src/gz" || first == "src") && (words >> name >> url)) urls.push_back(url);
        } else if (!first.empty() && first[0] != '#') {
          // Example: a/b/packages.adb becomes a/b.
          if (first.size() > 4 && first.substr(first.size() - 4) == ".adb") first = first.substr(0, first.rfind('/'));
          urls.push_back(first);
        }
      }
    }
  };
  read_lines(router.root() + "/etc/opkg", ".conf", true);
  read_lines(router.root() + "/etc/apk/repositories.d", ".list", false);
  return urls;
}

std::string feed_folder(const Router& router, const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return router.root() + "/usr/share/lab/feeds/" + rest;
}

void open_feed(const Router& router, const std::string& url) { fs::create_directories(feed_folder(router, url)); }

void put_feed_package(const Router& router, const std::string& url, const std::string& file_name,
                      const std::string& bytes) {
  open_feed(router, url);
  std::ofstream(feed_folder(router, url) + "/" + file_name, std::ios::binary) << bytes;
}

}  // namespace vexa::lab
