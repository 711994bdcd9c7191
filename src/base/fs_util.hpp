#pragma once
// Small file-system helpers whose failures carry the system's errno.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace pelmor {

// Creates `dir` and every missing folder above it. Succeeds when `dir` is already a folder (links
// followed); an existing non-folder gives EEXIST, like mkdir.
std::error_code create_dir_all(const std::filesystem::path& dir);

// Writes a small state file so that a kill or power cut at any moment leaves either its old or its
// new content: a temporary file beside it, flushed to disk, renamed over it, and the folder flushed.
// The temporary file is removed on failure.
std::error_code replace_file_durably(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelmor
