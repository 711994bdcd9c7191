#pragma once
// The write-ahead log beside the database file: whether the folder's file system can hold one,
// whether any connection has the database open, and whether a log left by a run that did not close
// the database holds commits that opening it would silently drop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::db {

// Network, cluster and user-space file systems (by statfs type): the log's shared-memory index is
// not safe across machines there, so the database keeps its rollback journal.
bool is_shared_filesystem(std::int64_t statfs_type);
// The folder lies on a local file system (false when that cannot be told).
bool folder_suits_wal(const std::filesystem::path& dir);

// Some connection, of any process including this one, holds a lock on the database or its log
// index (true when that cannot be told). Reads /proc/locks: opening and closing the file here would
// drop the locks this process's own connections hold on it.
bool database_in_use(const std::filesystem::path& file);

// Why the log beside `file` holds commits that SQLite would not replay: its header is damaged while
// frames follow, or a damaged frame is followed by two or more commits of the same log (the last
// commit alone cannot be told from a write that a power cut tore). nullopt when there is no log,
// it is sound, or the database is in use (a live log is being written).
std::optional<std::string> wal_damage(const std::filesystem::path& file);

}  // namespace pelmor::db
