/*
 * Answers a request path with an embedded asset: its bytes, its content type and, for an HTML page
 * given a policy, that policy with the page's script hashes. serve_app_asset leads: the path
 * becomes a key, a few candidate keys are tried in turn, and the first that unpacks is served.
 * Lookups are binary searches, so assets and page_hashes must be sorted by key in byte order.
 * Nothing here changes the set.
 */
#include "shell/asset_set.hpp"

#include <algorithm>
#include <cctype>

#include <brotli/decode.h>

#include "base/text.hpp"

namespace pelmor::shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words are views into `s`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> EmbeddedAssetSet::lookup_asset(std::string_view key) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // An entry without data counts as missing, like an unknown key.
  if (it == assets.end() || it->key != key || !it->data) return std::nullopt;
  // Decompress afresh on every request; nothing is cached.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = it->data;
  std::size_t avail_in = it->size;
  // The start value only gets the loop going. The whole input is handed over at once, so a result
  // asking for more input means a truncated stream: it ends the loop and fails below, and the
  // partial output is dropped.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[65536];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the round left unused: 150000 bytes arrive as 65536, 65536 and 18928.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string> EmbeddedAssetSet::page_csp_hashes(std::string_view key) const {
  std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
  auto it = std::lower_bound(page_hashes.begin(), page_hashes.end(), key,
                             [](const PageHashes& p, std::string_view k) { return p.key < k; });
  // A page without an entry of its own still gets the shared script hashes.
  if (it != page_hashes.end() && it->key == key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

std::vector<std::string_view> EmbeddedAssetSet::keys() const {
  std::vector<std::string_view> out;
  for (const auto& a : assets) out.push_back(a.key);
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "%2F" gives 2 * 16 + 15 = 47, a slash, while a trailing "%2"
    // stays as text. Decoded output is not scanned again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        raw += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  // Converted only once whole, as one character may span several escapes.
  return lossy_utf8(raw);
}

// Decoding comes before the split, so an escaped slash separates segments too: "/docs//./a%2Fb/"
// becomes "/docs/a/b". An empty path and "/" both give "/index.html".
std::string asset_key_for_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  std::string_view rest = decoded;
  // Declared out here because `rest` may view it until the end.
  std::string entry;
  if (rest.empty()) {
    entry = "index.html";
    rest = entry;
  } else if (rest.front() == '/') {
    rest.remove_prefix(1);
  }
  std::string key;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      key += '/';
      key += seg;
    }
    i = j + 1;
  }
  // Reached when only separators and single dots were left, as for "//".
  if (key.empty()) key = "/";
  return key;
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> dirs;
  std::size_t i = 0;
  while (i <= policy.size()) {
    std::size_t j = policy.find(';', i);
    if (j == std::string_view::npos) j = policy.size();
    auto words = split_words(policy.substr(i, j - i));
    if (!words.empty()) {
      Directive d{std::string(words[0]), {}};
      for (std::size_t k = 1; k < words.size(); ++k) d.sources.emplace_back(words[k]);
      dirs.push_back(std::move(d));
    }
    i = j + 1;
  }
  // Once a hash is present, browsers that support hashes ignore 'unsafe-inline' in the directive,
  // so inline scripts then need a matching hash.
  if (!hashes.empty()) {
    auto it = std::find_if(dirs.begin(), dirs.end(), [](const Directive& d) { return d.name == "script-src"; });
    if (it == dirs.end()) {
      // A script-src of its own ends the fallback to default-src; 'self' is added below so that
      // the application's script files still load.
      dirs.push_back({"script-src", {}});
      // push_back may have moved the elements, which invalidates the old iterator.
      it = dirs.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.push_back("'self'");
    it->sources.insert(it->sources.end(), hashes.begin(), hashes.end());
  }
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Signatures win over the extension: JPEG bytes under a ".png" key are typed image/jpeg. Content
// shorter than a signature just fails to match, since substr clamps the length.
std::string content_type_for(std::string_view key, std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The size check must come first: substr throws when its start lies past the end.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // The length is explicit because the signature begins with a zero byte; taken as a C string it
  // would be empty and match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("%PDF-")) return "application/pdf";
  static const std::pair<std::string_view, std::string_view> BY_EXT[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".txt", "text/plain"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".map", "application/json"},  {".webp", "image/webp"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : BY_EXT) {
    // The dot is part of the suffix, so ".js" does not match a ".mjs" key and the table's order
    // does not matter. Case does.
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_app_asset(const EmbeddedAssetSet& set, std::string_view path,
                                    std::optional<std::string_view> policy) {
  const std::string key = asset_key_for_path(path);
  // "/about" tries "/about", "/about.html", "/about/index.html", then "/index.html". An unknown
  // path thus gets the start page, and the error is left for a set whose start page cannot be
  // read.
  const std::string candidates[] = {key, key + ".html", key == "/" ? "/index.html" : key + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = set.lookup_asset(candidate);
    if (!bytes) continue;
    ServedAsset out;
    out.key = candidate;
    out.content_type = content_type_for(candidate, *bytes);
    // The hashes belong to the candidate found, not to the path asked for.
    if (ends_with(candidate, ".html") && policy) out.csp = page_policy(*policy, set.page_csp_hashes(candidate));
    out.bytes = std::move(*bytes);
    return out;
  }
  return std::unexpected("asset not found: " + std::string(path));
}

}  // namespace pelmor::shell
