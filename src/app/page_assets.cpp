#include "src/app/page_assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace vexa::desktop::app {

// Defined in the generated page_assets_data.cpp.
extern const PageAsset kPageAssetList[];
extern const std::size_t kPageAssetCount;
extern const PageAsset kShellAssetList[];
extern const std::size_t kShellAssetCount;

const PageAsset* AssetTable::find(std::string_view path) const {
  for (const PageAsset& a : *this) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

AssetTable page_assets() { return {kPageAssetList, kPageAssetCount}; }
AssetTable shell_assets() { return {kShellAssetList, kShellAssetCount}; }

Result<std::string> decompress(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return fail(std::string("page asset cannot be decompressed: ") + asset.path);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (const Kind& k : kinds) {
    if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace vexa::desktop::app
