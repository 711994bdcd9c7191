#pragma once
// Unpacking the runtime archive. Entries are read through libarchive; they are written only below
// `destination`, by our own walk that never follows or creates a link, with unsafe names skipped,
// and with limits on sizes against bombs. Blocking; a setup worker thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::setup {

// What a runtime can plausibly need: its largest libraries are a few GiB, the whole tree under 16 GiB,
// and source and libraries compress a few times, never hundreds (a bomb does).
struct ExtractLimits {
  std::uint64_t max_entry_bytes = 4ull << 30;
  std::uint64_t max_total_bytes = 16ull << 30;
  std::uint64_t max_entries = 500'000;
  // Past `ratio_floor` bytes written, the total may not pass `max_ratio` times the archive's size.
  std::uint64_t max_ratio = 100;
  std::uint64_t ratio_floor = 64ull << 20;
};

// The entry name as a relative path below the destination ("\" taken as a separator, "." and ".."
// resolved), or nullopt when it is unsafe: NUL, a root or drive/share prefix, or ".." above the top.
std::optional<std::string> safe_entry_path(std::string_view name);

// An entry's output path for texts and logs: the destination, then the entry's name quoted with its
// control characters escaped and cut after ENTRY_NAME_SHOWN characters (its byte length then named).
inline constexpr std::size_t ENTRY_NAME_SHOWN = 120;
std::string entry_path_text(const std::filesystem::path& destination, std::string_view rel);

// "Failed to open {}: {}", "Failed to read zip: invalid Zip archive: {}", "Zip entry error: {}",
// "Failed to create directory {}: {}", "Failed to create {}: {}", "Failed to write {}: {}" (a cap passed:
// "archive expands beyond {} bytes", "archive expands to more than {} times its size ...").
Result<void> extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                 const ExtractLimits& limits = {});

}  // namespace pelmor::setup
