// The files the shell serves to its window, compiled into the program. The
// build compresses every file of ui/ (the wizard page) and the shell's own
// script with Brotli into two tables keyed by their path with a leading slash;
// the server decompresses a file on the way out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/result.h"

namespace vexa::desktop::app {

struct PageAsset {
  const char* path;  // "/index.html", "/app/core.js", ...
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;  // decompressed size
};

struct AssetTable {
  const PageAsset* assets = nullptr;
  std::size_t count = 0;

  const PageAsset* find(std::string_view path) const;
  const PageAsset* begin() const { return assets; }
  const PageAsset* end() const { return assets + count; }
};

// The wizard page (from ui/).
AssetTable page_assets();
// The shell's script object for the page, served under /__shell/.
AssetTable shell_assets();

Result<std::string> decompress(const PageAsset& asset);

// The Content-Type header for a served path, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace vexa::desktop::app
