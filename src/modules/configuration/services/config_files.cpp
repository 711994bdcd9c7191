/*
 * Reads and writes a robot's two JSON settings files, with the path rules, the parsing and the
 * file steps left to shared helpers. Both reads create the folder, then write and return the
 * defaults when the file is missing, so a read can change the disk. They part on a damaged file:
 * the plain config read reports it, while the remote one moves it away and starts over. The batch
 * read runs the single remote read per nickname and turns failures into entries.
 */
#include "modules/configuration/services/config_files.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "modules/configuration/services/file_io.hpp"
#include "records/decode.hpp"

namespace pelmor::configuration {

namespace {

// Takes the path still wrapped in its Result, so a nickname refused by the path builder comes back
// as the write's own error before a folder is made.
template <class R>
Result<void> write_record(const Result<fs::path>& path, const R& record) {
  PELMOR_TRY_VOID(path);
  if (auto made = create_folders(path->parent_path()); !made) return made;
  return write_file_atomically(*path, records::to_pretty_text(record));
}

// Renames an unreadable regular file out of the way (never over another file). Folders and other
// entries are left where they are: the recreation then fails on them as it would have.
Result<void> keep_aside(const fs::path& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is not a regular file here and stays in
  // place. An entry that cannot be examined also counts as success: there is nothing to set aside.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Cut to milliseconds, which makes %S print three decimals, so files set aside within one second
  // still get different names.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%S}Z", now);
  auto aside = set_aside(path, ".unreadable-" + stamp, 10);
  if (aside) return {};
  return std::unexpected(
      fmt::format("Failed to set '{}' aside: {}", lossy_path_text(path), io_error_text(aside.error().value())));
}

}  // namespace

Result<void> write_config_file(std::string_view nickname, const records::Config& config) {
  return write_record(directory::get_config_path(nickname), config);
}

Result<void> write_remote_config_file(std::string_view nickname, const records::RemoteConfig& settings) {
  return write_record(directory::get_remote_config_path(nickname), settings);
}

Result<records::Config> read_config_file(std::string_view nickname) {
  auto path = directory::get_config_path(nickname);
  PELMOR_TRY_VOID(path);
  PELMOR_TRY_VOID(create_folders(path->parent_path()));
  // Presence follows links, so a link to a missing target also counts as missing and the defaults
  // take its place. If they cannot be written the read fails; they are not returned unsaved.
  if (!metadata_readable(*path)) {
    records::Config defaults = records::default_config();
    PELMOR_TRY_VOID(write_config_file(nickname, defaults));
    return defaults;
  }
  auto text = read_utf8_file(*path);
  PELMOR_TRY_VOID(text);
  auto config = records::parse_text<records::Config>(*text);
  if (!config) return std::unexpected(fmt::format("Failed to parse config file: {}", config.error()));
  return config;
}

Result<records::RemoteConfig> read_remote_config_file(std::string_view nickname) {
  auto path = directory::get_remote_config_path(nickname);
  PELMOR_TRY_VOID(path);
  PELMOR_TRY_VOID(create_folders(path->parent_path()));
  if (!metadata_readable(*path)) {
    records::RemoteConfig defaults = records::default_remote_config();
    PELMOR_TRY_VOID(write_remote_config_file(nickname, defaults));
    return defaults;
  }
  // Filled by either failure, reading or parsing, and quoted both in the log line and in the error
  // if the recreation fails too.
  std::string reason;
  if (auto text = read_utf8_file(*path); !text) {
    reason = text.error();
  } else if (auto settings = records::parse_text<records::RemoteConfig>(*text); !settings) {
    reason = fmt::format("Failed to parse config file: {}", settings.error());
  } else {
    return settings;
  }
  log_diagnostic("Remote config at '{}' is unreadable ({}). Recreating it with defaults.", lossy_path_text(*path),
                 reason);
  records::RemoteConfig defaults = records::default_remote_config();
  // Must come before the write, which replaces what is at the path: the other way round the
  // unreadable content would be lost. If it cannot be moved, the read stops here and leaves it
  // alone.
  if (auto aside = keep_aside(*path); !aside) {
    return std::unexpected(fmt::format("Failed to recreate unreadable remote config ({}): {}", reason, aside.error()));
  }
  if (auto written = write_remote_config_file(nickname, defaults); !written) {
    return std::unexpected(
        fmt::format("Failed to recreate unreadable remote config ({}): {}", reason, written.error()));
  }
  return defaults;
}

std::vector<records::RemoteConfigEntry> read_remote_config_files(const std::vector<std::string>& nicknames) {
  std::vector<records::RemoteConfigEntry> entries;
  entries.reserve(nicknames.size());
  // A failed nickname does not end the loop. Its entry carries the error and the next one is still
  // read, so entry i answers nickname i, duplicates included.
  for (const auto& nickname : nicknames) {
    records::RemoteConfigEntry& entry = entries.emplace_back();
    entry.nickname = nickname;
    // The bound the single command's `nickname` argument has.
    if (auto bounded = records::check_argument_texts("nickname", nickname); !bounded) {
      entry.error = bounded.error();
    } else if (auto settings = read_remote_config_file(nickname); !settings) {
      entry.error = settings.error();
    } else {
      entry.config = std::move(*settings);
    }
  }
  return entries;
}

}  // namespace pelmor::configuration
