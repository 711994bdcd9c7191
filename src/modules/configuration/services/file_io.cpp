/*
 * Wraps the shared file helpers so that their failures come back as one sentence naming the step,
 * the path and the cause. The file commands pass these texts on, so the wording is built in one
 * place.
 */
#include "modules/configuration/services/file_io.hpp"

#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "services/log/log_folder.hpp"

namespace pelmor::configuration {

std::string io_error_text(int err) { return os_error_text(err); }

std::string io_error_text(const std::error_code& ec) { return os_error_text(ec); }

static std::string failed_text(std::string_view step, const fs::path& path, std::string_view cause) {
  return fmt::format("Failed to {} '{}': {}", step, lossy_path_text(path), cause);
}

Result<void> create_folders(const fs::path& dir) {
  std::error_code ec;
  // Folders that already exist are no error, so callers can run this before each read or write.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(failed_text("create folder", dir, io_error_text(ec)));
  return {};
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  // Any stat failure gives false, a folder on the way that may not be searched as well as a
  // missing file; a folder at the path gives true.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto out = read_file(path);
  if (!out) return std::unexpected(failed_text("read", path, io_error_text(out.error())));
  // Checked here so that callers can parse the text as JSON or quote it without testing the bytes
  // again.
  if (!is_valid_utf8(*out)) return std::unexpected(failed_text("read", path, "stream did not contain valid UTF-8"));
  return std::move(*out);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (auto ec = replace_file_durably(path, bytes, {.mode = std::nullopt, .sweep_dead_writers = true}))
    return std::unexpected(failed_text("write", path, io_error_text(ec)));
  return {};
}

}  // namespace pelmor::configuration
