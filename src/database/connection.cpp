#include "database/connection.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/diagnostic.hpp"
#include "database/wal_file.hpp"

namespace pelmor::db {

struct Connection::Job {
  enum class Status { Pending, Running, Done, Dropped };
  std::function<void(SQLite::Database&)> work;
  Status status = Status::Pending;
  bool posted = false;  // nobody waits: the connection thread releases the work
  std::condition_variable done;
};

namespace {

// Connection threads whose last handle went inside one of their own jobs: a thread cannot join
// itself, so it is kept here, already ending, and joined when the program exits.
class EndedConnectionThreads {
 public:
  void keep(std::jthread t) {
    std::lock_guard lock(m_mutex);
    m_threads.push_back(std::move(t));
  }

 private:
  std::mutex m_mutex;
  std::vector<std::jthread> m_threads;  // joined by their destructors
};

EndedConnectionThreads& ended_connection_threads() {
  // Process-wide by nature: joined when the process exits, after every application handle has gone.
  static EndedConnectionThreads threads;
  return threads;
}

}  // namespace

struct Connection::State {
  std::unique_ptr<SQLite::Database> db;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;  // connection thread only
  std::unordered_map<std::type_index, std::shared_ptr<void>> locals;               // connection thread only
  std::function<void()> on_closed;                                                 // set before the last handle goes
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  bool stopping = false;
};

namespace {

// A commit in the write-ahead log costs one flush of the log, where the rollback journal costs four
// (journal, folder, journal header, database): the log wherever the file system is local. FULL keeps
// every commit that was reported done on disk through a power cut, in either mode.
void choose_journal(SQLite::Database& db, const std::filesystem::path& dir) {
  try {
    db.exec(folder_suits_wal(dir) ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
  } catch (const SQLite::Exception&) {
    // Another connection holds the file: it keeps the mode it has, which is as durable.
  }
  db.exec("PRAGMA synchronous = FULL");
}

// "file:" and the path with every byte but the plain ones escaped, then the query.
std::string file_uri(const std::filesystem::path& file, std::string_view query) {
  std::string uri = "file:";
  for (const unsigned char c : file.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?" + std::string(query);
}

// A database in log mode whose folder cannot be written has no log index and cannot make one; with
// no log left beside it, the file alone is the whole database and is read as unchanging.
std::unique_ptr<SQLite::Database> open_file_read_only(const std::filesystem::path& file) {
  auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READONLY, BUSY_TIMEOUT_MS);
  try {
    db->exec("SELECT COUNT(*) FROM sqlite_master");
  } catch (const SQLite::Exception& e) {
    std::error_code ec;
    if ((e.getErrorCode() & 0xff) != SQLITE_CANTOPEN || std::filesystem::exists(file.string() + "-wal", ec)) throw;
    db = std::make_unique<SQLite::Database>(file_uri(file, "immutable=1"), SQLite::OPEN_READONLY | SQLite::OPEN_URI,
                                            BUSY_TIMEOUT_MS);
  }
  return db;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                     std::chrono::milliseconds acquire_timeout, bool read_only) {
  try {
    // Plain path with flags: no URI parsing, so '?', '#' or '%' in a home folder open the right file.
    auto db = read_only ? open_file_read_only(file)
                        : std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                             BUSY_TIMEOUT_MS);
    db->exec("PRAGMA foreign_keys = ON");
    if (!read_only) choose_journal(*db, file.parent_path());
    return std::shared_ptr<Connection>(new Connection(std::move(db), file, acquire_timeout, read_only));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(fmt::format("Connection Error: (code: {}) {}", e.getExtendedErrorCode(), e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Connection Error: {}", e.what()));
  }
}

Connection::Connection(std::unique_ptr<SQLite::Database> db, std::filesystem::path path,
                       std::chrono::milliseconds timeout, bool read_only)
    : m_state(std::make_shared<State>()), m_path(std::move(path)), m_acquire_timeout(timeout), m_read_only(read_only) {
  m_state->db = std::move(db);
  m_thread = std::jthread([state = m_state] { serve(state); });
  m_thread_id = m_thread.get_id();
}

Connection::~Connection() {
  const bool own_thread = m_thread.get_id() == std::this_thread::get_id();
  std::deque<std::shared_ptr<Job>> unserved;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    // Posted jobs may use this object, which is gone before its thread serves them.
    if (own_thread) {
      for (auto it = m_state->queue.begin(); it != m_state->queue.end();) {
        if ((*it)->posted) {
          unserved.push_back(std::move(*it));
          it = m_state->queue.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  m_state->wake.notify_all();
  if (own_thread) {
    // The last handle was dropped inside a job: the thread ends once that job returns.
    ended_connection_threads().keep(std::move(m_thread));
  } else if (m_thread.joinable()) {
    m_thread.join();
  }
}

std::string Connection::execution_error_text(const SQLite::Exception& e) {
  return fmt::format("Execution Error: error returned from database: (code: {}) {}", e.getExtendedErrorCode(),
                     e.what());
}

Connection::CachedStatement::~CachedStatement() {
  try {
    m_st->reset();
    m_st->clearBindings();
  } catch (const SQLite::Exception&) {
  }
}

Connection::CachedStatement Connection::prepared(const std::string& sql) {
  auto& cache = m_state->statements;
  auto it = cache.find(sql);
  if (it == cache.end()) {
    if (cache.size() >= 100) cache.clear();
    it = cache.emplace(sql, std::make_unique<SQLite::Statement>(*m_state->db, sql)).first;
  }
  return CachedStatement(*it->second);
}

std::string Connection::read_only_write_text() const {
  return fmt::format(fmt::runtime(READ_ONLY_WRITE_TEXT), m_path.parent_path().string());
}

void Connection::on_closed(std::function<void()> fn) {
  std::lock_guard lock(m_state->mutex);
  m_state->on_closed = std::move(fn);
}

std::shared_ptr<void>& Connection::local_slot(std::type_index type) { return m_state->locals[type]; }

std::size_t Connection::waiting() const {
  std::lock_guard lock(m_state->mutex);
  std::size_t n = 0;
  for (const auto& j : m_state->queue) n += j->status == Job::Status::Pending;
  return n;
}

void Connection::submit(std::function<void(SQLite::Database&)> work) {
  if (std::this_thread::get_id() == m_thread_id) {
    work(*m_state->db);  // nested call from a job: the connection is already ours
    return;
  }
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  State& st = *m_state;
  // The work and the handles it captured are released here, on the caller's thread, after the
  // lock: a connection whose last handle a job held is then never closed by its own thread.
  std::function<void(SQLite::Database&)> finished;
  std::unique_lock lock(st.mutex);
  st.queue.push_back(job);
  st.wake.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + m_acquire_timeout;
  if (!job->done.wait_until(lock, deadline, [&] { return job->status != Job::Status::Pending; })) {
    job->status = Job::Status::Dropped;  // never started: the caller keeps the timeout text
    finished = std::exchange(job->work, nullptr);
    lock.unlock();
    return;
  }
  job->done.wait(lock, [&] { return job->status == Job::Status::Done; });
  finished = std::exchange(job->work, nullptr);
  lock.unlock();
}

void Connection::post(std::function<void(SQLite::Database&)> fn) {
  auto job = std::make_shared<Job>();
  job->posted = true;
  job->work = [fn = std::move(fn)](SQLite::Database& db) {
    try {
      fn(db);
    } catch (const std::exception& e) {
      log_diagnostic("Database job failed: {}", e.what());
    } catch (...) {
      log_diagnostic("Database job failed");
    }
  };
  if (std::this_thread::get_id() == m_thread_id) {
    job->work(*m_state->db);  // from a job: the connection is already ours
    return;
  }
  std::lock_guard lock(m_state->mutex);
  m_state->queue.push_back(std::move(job));
  m_state->wake.notify_all();
}

void Connection::serve(const std::shared_ptr<State>& state) {
  State& st = *state;
  std::unique_lock lock(st.mutex);
  while (true) {
    st.wake.wait(lock, [&] { return st.stopping || !st.queue.empty(); });
    if (st.queue.empty()) break;
    auto job = std::move(st.queue.front());
    st.queue.pop_front();
    if (job->status == Job::Status::Dropped) continue;
    job->status = Job::Status::Running;
    job->done.notify_all();
    lock.unlock();
    job->work(*st.db);
    if (job->posted) job->work = nullptr;  // a waiting caller releases its own work
    lock.lock();
    job->status = Job::Status::Done;
    job->done.notify_all();
  }
  st.statements.clear();  // finalized before the connection closes
  st.locals.clear();
  std::function<void()> closed = std::move(st.on_closed);
  lock.unlock();
  st.db.reset();
  if (closed) {
    try {
      closed();
    } catch (const std::exception& e) {
      log_diagnostic("Database close step failed: {}", e.what());
    }
  }
}

}  // namespace pelmor::db
