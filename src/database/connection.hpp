#pragma once
// The one database connection of the run, behind one FIFO job queue served by a thread of its own.
// Callers hand it work; a job that has not started within the wait limit is dropped and its caller
// gets "Failed to acquire connection from pool: Connection pool timed out".
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/result.hpp"

namespace pelmor::db {

inline constexpr const char* POOL_TIMEOUT_TEXT = "Failed to acquire connection from pool: Connection pool timed out";
inline constexpr std::chrono::milliseconds DEFAULT_ACQUIRE_TIMEOUT{30'000};
inline constexpr int BUSY_TIMEOUT_MS = 5'000;
// What a write answers on a database opened read-only; {} is the folder.
inline constexpr const char* READ_ONLY_WRITE_TEXT =
    "The database is open read-only because the folder '{}' is read-only: "
    "changes cannot be saved";

class Connection {
 public:
  // Opens the file by path (read-write, create; no URI parsing), foreign keys on, busy timeout 5 s,
  // the write-ahead log where the folder's file system is local (else the rollback journal), every
  // commit flushed before it returns (synchronous FULL). Errors: "Connection Error: {cause}".
  // Read-only: every write is refused with READ_ONLY_WRITE_TEXT.
  static Result<std::shared_ptr<Connection>> open(const std::filesystem::path& file,
                                                  std::chrono::milliseconds acquire_timeout = DEFAULT_ACQUIRE_TIMEOUT,
                                                  bool read_only = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fn(SQLite::Database&) on the connection thread, in call order. fn returns Result<T>;
  // SQLite exceptions escaping fn become "Execution Error: ..." texts. Called from the connection
  // thread itself (nested), fn runs at once.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F, SQLite::Database&> {
    using R = std::invoke_result_t<F, SQLite::Database&>;
    std::shared_ptr<R> out = std::make_shared<R>(std::unexpected(std::string(POOL_TIMEOUT_TEXT)));
    auto body = [this, out, f = std::forward<F>(fn)](SQLite::Database& db) mutable {
      try {
        *out = f(db);
      } catch (const SQLite::Exception& e) {
        *out = std::unexpected(m_read_only && (e.getErrorCode() & 0xff) == SQLITE_READONLY ? read_only_write_text()
                                                                                           : execution_error_text(e));
      } catch (const std::exception& e) {
        *out = std::unexpected(std::string("Execution Error: ") + e.what());
      }
    };
    submit(std::function<void(SQLite::Database&)>(std::move(body)));
    return std::move(*out);
  }

  // Queues fn(SQLite::Database&) on the connection thread without waiting for it (never dropped by
  // the wait limit; still run when the connection closes). Its exceptions are printed on stderr.
  // fn runs and is destroyed on the connection thread: it must not hold the last handle of this
  // connection (or of what owns it).
  void post(std::function<void(SQLite::Database&)> fn);

  // Inside a job only: a prepared statement kept for reuse (at most 100 kept), reset on release.
  class CachedStatement {
   public:
    explicit CachedStatement(SQLite::Statement& st) : m_st(&st) {}
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();
    SQLite::Statement& operator*() { return *m_st; }
    SQLite::Statement* operator->() { return m_st; }

   private:
    SQLite::Statement* m_st;
  };
  CachedStatement prepared(const std::string& sql);

  // Inside a job only: state a query keeps with this connection between its calls (one per type).
  template <class T>
  T& job_local() {
    auto& slot = local_slot(std::type_index(typeid(T)));
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  const std::filesystem::path& path() const { return m_path; }
  bool read_only() const { return m_read_only; }
  std::string read_only_write_text() const;
  // Called on the connection thread once the file is closed, when the last handle has gone.
  void on_closed(std::function<void()> fn);
  // Jobs queued and not yet started.
  std::size_t waiting() const;

  // "Execution Error: error returned from database: (code: N) message"
  static std::string execution_error_text(const SQLite::Exception& e);

 private:
  struct Job;
  struct State;  // shared with the connection thread, so it outlives a handle dropped inside a job
  Connection(std::unique_ptr<SQLite::Database> db, std::filesystem::path path, std::chrono::milliseconds timeout,
             bool read_only);
  // Blocks until the job ran, or returns after the wait limit with the job dropped.
  void submit(std::function<void(SQLite::Database&)> work);
  static void serve(const std::shared_ptr<State>& state);
  std::shared_ptr<void>& local_slot(std::type_index type);

  std::shared_ptr<State> m_state;
  std::filesystem::path m_path;
  std::chrono::milliseconds m_acquire_timeout;
  bool m_read_only = false;
  std::thread::id m_thread_id;
  std::jthread m_thread;
};

}  // namespace pelmor::db
