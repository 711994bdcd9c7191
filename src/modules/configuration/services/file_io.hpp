#pragma once
// File steps shared by the robot file commands: whole-file reads and atomic replacement.
// Any thread; no state.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::configuration {

namespace fs = std::filesystem;

// The system's text of an errno value: "No such file or directory (os error 2)".
std::string io_error_text(int err);
std::string io_error_text(const std::error_code& ec);

// Replaces `path` with `bytes` through replace_file_durably (base/fs_util): a reader or a crash sees
// the old or the new content whole. A link at `path` is replaced, not followed. Leftover temporary
// files of dead writers in the folder are removed first. Fails with "Failed to write '{path}': {I/O text}".
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes);

// Reads the whole file; fails with "Failed to read '{path}': {I/O text}", also when the bytes are not
// UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const fs::path& path);

// Creates `dir` with its missing ancestors; "Failed to create folder '{dir}': {I/O text}".
Result<void> create_folders(const fs::path& dir);

// True when the path's metadata can be read (following links), as the file commands test presence.
bool metadata_readable(const fs::path& path);

}  // namespace pelmor::configuration
