#pragma once
// The front end compiled into the program: brotli-compressed files, script hashes, and the request
// path → file look-up with the page policy. Pure functions, any thread, no GTK.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelmor::shell {

struct EmbeddedAsset {
  std::string_view key;       // "/index.html"
  const unsigned char* data;  // brotli bytes
  std::size_t size;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // inline scripts, document order
};

struct EmbeddedAssetSet {
  std::span<const EmbeddedAsset> assets;            // sorted by key
  std::span<const std::string_view> script_hashes;  // one per ".js" file
  std::span<const PageHashes> page_hashes;          // sorted by key, one per ".html" page

  // The file's decompressed bytes; nullopt when the key is absent (or its data does not decompress).
  std::optional<std::string> lookup_asset(std::string_view key) const;
  // The script hashes followed by the page's own list (nothing more when the page has none).
  std::vector<std::string> page_csp_hashes(std::string_view key) const;
  std::vector<std::string_view> keys() const;
};

// Defined by the generated table linked into each program.
const EmbeddedAssetSet& embedded_assets();

struct ServedAsset {
  std::string key;  // the key found (not the path asked for)
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // pages only
};

// Request path (without query) → file, with the fallbacks to ".html", "/index.html" and the entry page.
// Fails with "asset not found: {path}" only when not even the entry page exists.
Result<ServedAsset> serve_app_asset(const EmbeddedAssetSet& set, std::string_view path,
                                    std::optional<std::string_view> policy);

// Key built from a request path (steps 1–4 of the look-up).
std::string asset_key_for_path(std::string_view path);

// The configured policy with the hashes appended to script-src ('self' ensured), directives joined by "; ".
std::string page_policy(std::string_view policy, const std::vector<std::string>& hashes);

// Type from the first bytes when they identify one, else from the key's extension.
std::string content_type_for(std::string_view key, std::string_view bytes);

// Percent-decoding; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace pelmor::shell
