// Build step: turns a static front-end export into the asset table compiled into the program.
// Every file is brotli-compressed; every script file and every inline script of every page is hashed
// (SHA-256, Base64) so the page policy admits exactly the scripts that ship.
//
//   embed_assets <export dir> <fallback dir> <out .cpp> <out .bin>
//
// The export dir is used when it holds an index.html, else the fallback dir (a small placeholder).
// The compressed bytes go into one blob file that the generated source pulls in with .incbin.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hash_source(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Finds the end of a start tag beginning at `pos` (just after the tag name), honouring quoted values.
std::size_t tag_end(const std::string& html, std::size_t pos) {
  char quote = 0;
  for (; pos < html.size(); ++pos) {
    char c = html[pos];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return pos;
    }
  }
  return std::string::npos;
}

// True when the attribute text of a start tag names a src attribute.
bool has_src_attribute(const std::string& attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
           attrs[i] != '/')
      ++i;
    std::string name = lower(attrs.substr(start, i - start));
    if (name == "src") return true;
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        if (i < attrs.size()) ++i;
      } else {
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      }
    }
    if (start == i) ++i;
  }
  return false;
}

// The texts of the page's inline scripts (script elements without src), in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  for (;;) {
    pos = low.find("<script", pos);
    if (pos == std::string::npos) break;
    std::size_t after_name = pos + 7;
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
        low[after_name] != '>' && low[after_name] != '/') {
      pos = after_name;
      continue;
    }
    std::size_t gt = tag_end(html, after_name);
    if (gt == std::string::npos) break;
    std::size_t close = low.find("</script", gt + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(html.substr(after_name, gt - after_name)))
      out.push_back(html.substr(gt + 1, close - gt - 1));
    pos = close + 8;
  }
  return out;
}

std::string compress(const std::string& data) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string cxx_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_assets <export dir> <fallback dir> <out.cpp> <out.bin>\n";
    return 2;
  }
  fs::path root = argv[1];
  if (!fs::exists(root / "index.html")) root = argv[2];
  const fs::path out_cpp = argv[3];
  const fs::path out_bin = fs::absolute(argv[4]);

  struct Entry {
    std::string key;
    std::size_t offset = 0, size = 0;
  };
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  std::string blob;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  try {
    for (const auto& file : files) {
      std::string key = "/" + fs::relative(file, root).generic_string();
      std::string data = read_file(file);
      if (ends_with(key, ".js")) script_hashes.push_back(hash_source(data));
      if (ends_with(key, ".html")) {
        std::vector<std::string> hashes;
        for (const auto& script : inline_scripts(data)) hashes.push_back(hash_source(script));
        page_hashes.emplace_back(key, std::move(hashes));
      }
      std::string packed = compress(data);
      entries.push_back({key, blob.size(), packed.size()});
      blob += packed;
    }
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(page_hashes.begin(), page_hashes.end());

  {
    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!bin) {
      std::cerr << "embed_assets: cannot write " << out_bin << "\n";
      return 1;
    }
  }

  std::ostringstream src;
  src << "// Generated by tools/embed_assets from " << root.generic_string() << "; do not edit.\n"
      << "#include \"shell/asset_set.hpp\"\n\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.global pelmor_asset_blob\\n.hidden pelmor_asset_blob\\n"
      << "pelmor_asset_blob:\\n.incbin \\\"" << out_bin.string() << "\\\"\\n.byte 0\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char pelmor_asset_blob[];\n\n"
      << "namespace pelmor::shell {\nnamespace {\n"
      << "const EmbeddedAsset ASSETS[] = {\n";
  for (const auto& e : entries) {
    src << "  {" << cxx_string(e.key) << ", pelmor_asset_blob + " << e.offset << ", " << e.size << "},\n";
  }
  if (entries.empty()) src << "  {\"\", nullptr, 0},\n";
  src << "};\nconst std::string_view SCRIPT_HASHES[] = {\n";
  for (const auto& h : script_hashes) src << "  " << cxx_string(h) << ",\n";
  if (script_hashes.empty()) src << "  \"\",\n";
  src << "};\n";
  std::size_t n = 0;
  for (const auto& [key, hashes] : page_hashes) {
    src << "const std::string_view PAGE_" << n++ << "[] = {";
    for (const auto& h : hashes) src << cxx_string(h) << ", ";
    if (hashes.empty()) src << "\"\"";
    src << "};\n";
  }
  src << "const PageHashes PAGES[] = {\n";
  n = 0;
  for (const auto& [key, hashes] : page_hashes) {
    src << "  {" << cxx_string(key) << ", std::span<const std::string_view>(PAGE_" << n++ << ", " << hashes.size()
        << ")},\n";
  }
  if (page_hashes.empty()) src << "  {\"\", {}},\n";
  src << "};\n}  // namespace\n\n"
      << "const EmbeddedAssetSet& embedded_assets() {\n"
      << "  static const EmbeddedAssetSet set{std::span<const EmbeddedAsset>(ASSETS, " << entries.size() << "),\n"
      << "                                    std::span<const std::string_view>(SCRIPT_HASHES, " << script_hashes.size()
      << "),\n"
      << "                                    std::span<const PageHashes>(PAGES, " << page_hashes.size() << ")};\n"
      << "  return set;\n}\n\n}  // namespace pelmor::shell\n";

  // Rewrite only on change, so an unchanged front end does not recompile the table.
  std::string text = src.str();
  if (!fs::exists(out_cpp) || read_file(out_cpp) != text) {
    std::ofstream out(out_cpp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "embed_assets: cannot write " << out_cpp << "\n";
      return 1;
    }
  }
  return 0;
}
