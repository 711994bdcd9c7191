#include "database/database_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "base/date_time.hpp"
#include "base/fs_util.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "database/uuid.hpp"
#include "database/wal_file.hpp"
#include "migration/migrator.hpp"

namespace pelmor::db {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{200};
constexpr int PROBE_BUSY_TIMEOUT_MS = 100;

enum class ProbeKind { Usable, Locked, Damaged, Failed };
struct Probe {
  ProbeKind kind;
  std::string text;
  int code = 0;  // primary SQLite result code of a failure
};

// One short look at the file before the connection of the run opens it: can it be read, does it
// pass the quick integrity check, can a write lock be taken. A file spared the check (it closed
// normally, no log beside it) that is in log mode leaves its handle in `held`, to be kept open until
// the run's connection holds the file: the empty log and the index made here are then not removed
// and made again. After any other end the probe closes first, so a log it replayed is copied into
// the file and removed, and the run never writes after the leftovers of a torn one.
Probe probe_file(const fs::path& file, bool check_integrity, std::unique_ptr<SQLite::Database>& held) {
  // Before any connection: opening the file replays what it can of the log and drops the rest.
  if (check_integrity) {
    if (auto why = wal_damage(file)) return {ProbeKind::Damaged, "write-ahead log: " + *why, SQLITE_CORRUPT};
  }
  try {
    auto handle =
        std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, PROBE_BUSY_TIMEOUT_MS);
    SQLite::Database& db = *handle;
    if (check_integrity) {
      SQLite::Statement check(db, "PRAGMA quick_check(1)");
      const std::string verdict = check.executeStep() ? check.getColumn(0).getString() : std::string("no answer");
      if (verdict != "ok") return {ProbeKind::Damaged, "integrity check: " + verdict, SQLITE_CORRUPT};
    } else {
      // Still read the header and the schema: a file that is not a database says so here.
      db.exec("SELECT COUNT(*) FROM sqlite_master");
    }
    db.exec("BEGIN IMMEDIATE");
    db.exec("ROLLBACK");
    if (!check_integrity && db.execAndGet("PRAGMA journal_mode").getString() == "wal" &&
        folder_suits_wal(file.parent_path()))
      held = std::move(handle);
    return {ProbeKind::Usable, {}, 0};
  } catch (const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xff;
    std::string text = fmt::format("(code: {}) {}", e.getExtendedErrorCode(), e.what());
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return {ProbeKind::Locked, std::move(text), code};
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return {ProbeKind::Damaged, std::move(text), code};
    return {ProbeKind::Failed, std::move(text), code};
  }
}

// The first "(code: N)" of an error text, as its primary result code.
int code_in_text(std::string_view text) {
  const auto at = text.find("(code: ");
  if (at == std::string_view::npos) return 0;
  int value = 0;
  for (std::size_t i = at + 7; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  return value & 0xff;
}

bool folder_read_only(const fs::path& dir, const fs::path& file, int code) {
  struct statvfs vfs {};
  const bool known = ::statvfs(dir.c_str(), &vfs) == 0;
  return (known && (vfs.f_flag & ST_RDONLY) != 0) || code == SQLITE_READONLY || ::access(dir.c_str(), W_OK) != 0 ||
         (fs::exists(file) && ::access(file.c_str(), W_OK) != 0);
}

// Names a full or read-only disk as such; any other failure keeps its own text.
std::string explain_failure(const fs::path& dir, const fs::path& file, const std::string& text, int code) {
  if (code == 0) code = code_in_text(text);
  struct statvfs vfs {};
  const bool known = ::statvfs(dir.c_str(), &vfs) == 0;
  if (folder_read_only(dir, file, code))
    return fmt::format("The folder '{}' is read-only: {}", lossy_path_text(dir), text);
  if (code == SQLITE_FULL || (known && vfs.f_bavail == 0))
    return fmt::format("The disk holding '{}' is full: {}", lossy_path_text(dir), text);
  return text;
}

// The database holds the user's robots and command lines: its folder is the owner's alone (0700),
// and so are the file and its journal and log (0600); those an older build made are tightened. A new
// file is made 0600 before SQLite opens it (SQLite gives the journal and the log the file's mode), so
// no moment finds it readable by others.
void keep_private(const fs::path& dir, const fs::path& file) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      (void)::chmod(path.c_str(), st.st_mode & 0600);
  }
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Renames the file and its journal files to "<name>.corrupt-<UTC time>[-n]"; the new name. A file
// already gone (a set-aside cut short by an older order, or removed by hand) leaves its journal files
// to be set aside alone: they belong to no database, and a new one must not meet them.
Result<fs::path> set_file_aside(const fs::path& file) {
  auto target = set_aside(file, ".corrupt-" + utc_stamp(), std::numeric_limits<int>::max(), JOURNAL_FILES);
  if (!target) return std::unexpected(target.error().message());
  return *target;
}

// The file's identity, size and change time; empty when it cannot be read.
std::string file_stamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return fmt::format("{} {} {} {}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

fs::path beside(const fs::path& file, const char* name) { return file.parent_path() / name; }

// Whether the last run closed the file normally and nothing changed it since. The mark is used up:
// a run that ends without closing leaves none, so the start after it checks.
bool take_clean_close(const fs::path& file) {
  const fs::path mark = beside(file, CLEAN_CLOSE_FILE_NAME);
  std::string recorded;
  if (std::FILE* f = std::fopen(mark.c_str(), "rb")) {
    char buf[256];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    recorded.assign(buf, n);
  }
  std::error_code ec;
  fs::remove(mark, ec);
  if (recorded.empty() || recorded != file_stamp(file)) return false;
  // A journal beside the file is a write that did not finish; a log, a connection that did not close.
  for (const char* suffix : {"-journal", "-wal"})
    if (fs::exists(file.string() + suffix, ec)) return false;
  return true;
}

void leave_clean_close(const fs::path& file) {
  const std::string stamp = file_stamp(file);
  if (stamp.empty()) return;
  // No mark when it cannot be written: the next start checks the file.
  (void)replace_file_durably(beside(file, CLEAN_CLOSE_FILE_NAME), stamp);
}

std::optional<SetAsideFile> read_recovery_notice(const fs::path& file) {
  auto kept = read_file(beside(file, RECOVERY_NOTICE_FILE_NAME));
  if (!kept || kept->empty()) return std::nullopt;
  return SetAsideFile{file, fs::path(*kept)};
}

// Kept until the user dismisses it; written whole or not at all.
void write_recovery_notice(const SetAsideFile& kept) {
  (void)replace_file_durably(beside(kept.original, RECOVERY_NOTICE_FILE_NAME), kept.kept_at.string());
}

// A folder that cannot be written: the database as it is, read-only, when its schema is this
// build's (nothing could be migrated).
Result<std::shared_ptr<Connection>> open_read_only(const fs::path& file) {
  auto conn = Connection::open(file, DEFAULT_ACQUIRE_TIMEOUT, true);
  PELMOR_TRY_VOID(conn);
  auto pending =
      (*conn)->run([](SQLite::Database& db) -> Result<std::size_t> { return migration::pending_migration_count(db); });
  PELMOR_TRY_VOID(pending);
  if (*pending > 0) {
    return std::unexpected(fmt::format("Execution Error: {} migration(s) are pending and cannot be applied", *pending));
  }
  return conn;
}

Result<std::shared_ptr<Connection>> open_and_migrate(const fs::path& file) {
  auto conn = Connection::open(file);
  PELMOR_TRY_VOID(conn);

  auto migrated = (*conn)->run([](SQLite::Database& db) -> Result<bool> {
    auto r = migration::apply_pending_migrations(db);
    PELMOR_TRY_VOID(r);
    return true;
  });
  PELMOR_TRY_VOID(migrated);

  auto identity = (*conn)->run([](SQLite::Database& db) -> Result<bool> {
    const std::string now = to_stored_text(utc_now());  // one reading serves both times
    SQLite::Statement st(db,
                         "INSERT OR IGNORE INTO installation_identity "
                         "(singleton_key, installation_id, customer_id, "
                         "created_at, updated_at) VALUES (1, ?, NULL, ?, ?)");
    st.bind(1, new_uuid_v7());
    st.bind(2, now);
    st.bind(3, now);
    st.exec();
    return true;
  });
  PELMOR_TRY_VOID(identity);
  return conn;
}

}  // namespace

Result<std::shared_ptr<DatabaseManager>> database_manager_new(const AppContext& app, OpenOptions options) {
  return database_manager_new(app.app_data_dir(), options);
}

Result<std::shared_ptr<DatabaseManager>> database_manager_new(const std::optional<fs::path>& dir, OpenOptions options) {
  if (!dir) return std::unexpected(std::string("Failed to get app data directory: no home folder is known"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec || !fs::is_directory(*dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected("Failed to create app data directory: " + ec.message());
  }
  const fs::path file = *dir / DATABASE_FILE_NAME;
  keep_private(*dir, file);
  const auto started = std::chrono::steady_clock::now();
  std::optional<SetAsideFile> set_aside;
  const bool closed_cleanly = take_clean_close(file);
  std::unique_ptr<SQLite::Database> probe_handle;
  while (true) {
    Probe probe = probe_file(file, !closed_cleanly || set_aside.has_value(), probe_handle);
    // A folder that cannot be written takes no lock to find out: SQLite opened the file read-only.
    if (probe.kind == ProbeKind::Usable && folder_read_only(*dir, file, 0)) {
      probe = {ProbeKind::Failed, "(code: 8) attempt to write a readonly database", SQLITE_READONLY};
    }
    if (probe.kind == ProbeKind::Usable) break;
    probe_handle.reset();
    if (probe.kind == ProbeKind::Locked) {
      const auto waited = std::chrono::steady_clock::now() - started;
      if (waited >= options.lock_wait) {
        return std::unexpected(fmt::format("The database file '{}' is locked by another program (waited {} s)",
                                           lossy_path_text(file),
                                           std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
      }
      std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
      continue;
    }
    if (probe.kind == ProbeKind::Damaged && !set_aside) {
      auto kept = set_file_aside(file);
      if (!kept) {
        return std::unexpected(fmt::format("The database file '{}' is damaged and could not be set aside: {}",
                                           lossy_path_text(file), kept.error()));
      }
      set_aside = SetAsideFile{file, *kept};
      continue;
    }
    const std::string failure = explain_failure(*dir, file, "Connection Error: " + probe.text, probe.code);
    if (probe.kind == ProbeKind::Failed && !set_aside && fs::exists(file, ec) &&
        folder_read_only(*dir, file, probe.code)) {
      auto conn = open_read_only(file);
      if (!conn) return std::unexpected(failure);
      return std::make_shared<DatabaseManager>(std::move(*conn), std::nullopt, read_recovery_notice(file));
    }
    return std::unexpected(failure);
  }
  if (set_aside) write_recovery_notice(*set_aside);
  auto conn = open_and_migrate(file);
  probe_handle.reset();
  if (!conn) return std::unexpected(explain_failure(*dir, file, conn.error(), 0));
  (*conn)->on_closed([file] { leave_clean_close(file); });
  auto notice = read_recovery_notice(file);
  return std::make_shared<DatabaseManager>(std::move(*conn), std::move(set_aside), std::move(notice));
}

std::optional<SetAsideFile> DatabaseManager::recovery_notice() const {
  std::lock_guard lock(m_mutex);
  return m_recovery_notice;
}

void DatabaseManager::dismiss_recovery_notice() {
  std::lock_guard lock(m_mutex);
  if (!m_recovery_notice) return;
  std::error_code ec;
  fs::remove(beside(m_recovery_notice->original, RECOVERY_NOTICE_FILE_NAME), ec);
  m_recovery_notice.reset();
}

bool is_lock_failure(std::string_view text) {
  return text.starts_with("The database file '") && text.find("' is locked by another program (waited ") != text.npos;
}

std::string not_initialized_text(const AppContext& app) {
  if (auto waiting = app.states().get<DatabaseWaiting>(); waiting && waiting->waiting.load())
    return DATABASE_WAITING_TEXT;
  if (auto failure = app.states().get<DatabaseStartFailure>())
    return std::string(DATABASE_NOT_INITIALIZED) + ": " + failure->cause;
  return DATABASE_NOT_INITIALIZED;
}

Result<std::shared_ptr<DatabaseManager>> require_database(const AppContext& app) {
  auto m = app.states().get<DatabaseManager>();
  if (!m) return std::unexpected(not_initialized_text(app));
  return m;
}

Result<std::shared_ptr<Connection>> require_connection(const AppContext& app) {
  auto m = require_database(app);
  PELMOR_TRY_VOID(m);
  return (*m)->connection();
}

}  // namespace pelmor::db
