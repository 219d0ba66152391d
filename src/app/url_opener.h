// The URL opener: hands an address to the system browser (or mail or phone
// program). Only http, https, mailto and tel addresses are opened; the page's
// open-URL call and its new-window link clicks both end here.
#pragma once

#include <string>
#include <string_view>

#include "src/result.h"

namespace vexa::desktop::app {

// Fails with the reason when the address may not be opened.
Result<void> check_openable_url(std::string_view url);

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Result<void> open(const std::string& url) = 0;
};

// Runs xdg-open with the address as its one argument and waits for it.
class XdgUrlOpener : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override;
};

}  // namespace vexa::desktop::app
