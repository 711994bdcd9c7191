#pragma once
// Small file-system helpers whose failures carry the system's errno.
#include <filesystem>
#include <system_error>

namespace pelmor {

// Creates `dir` and every missing folder above it. Succeeds when `dir` is already a folder (links
// followed); an existing non-folder gives EEXIST, like mkdir.
std::error_code create_dir_all(const std::filesystem::path& dir);

}  // namespace pelmor

#include <string>
#include <string_view>

namespace pelmor {

// The text form of bytes that should be UTF-8: each ill-formed part becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace pelmor
