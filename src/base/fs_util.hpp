#pragma once
// Small file-system helpers whose failures carry the system's errno.
#include <filesystem>
#include <system_error>

#include "base/text.hpp"

namespace pelmor {

// Creates `dir` and every missing folder above it. Succeeds when `dir` is already a folder (links
// followed); an existing non-folder gives EEXIST, like mkdir.
std::error_code create_dir_all(const std::filesystem::path& dir);

}  // namespace pelmor
