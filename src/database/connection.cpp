#include "database/connection.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace pelmor::db {

struct Connection::Job {
  enum class State { Pending, Running, Done, Dropped };
  std::function<void(SQLite::Database&)> work;
  State state = State::Pending;
  std::condition_variable done;
};

DbResult<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                       std::chrono::milliseconds acquire_timeout) {
  try {
    // Plain path with flags: no URI parsing, so '?', '#' or '%' in a home folder open the right file.
    auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
    db->exec("PRAGMA foreign_keys = ON");
    return std::shared_ptr<Connection>(new Connection(std::move(db), file, acquire_timeout));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(fmt::format("Connection Error: (code: {}) {}", e.getExtendedErrorCode(), e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Connection Error: {}", e.what()));
  }
}

Connection::Connection(std::unique_ptr<SQLite::Database> db, std::filesystem::path path,
                       std::chrono::milliseconds timeout)
    : m_db(std::move(db)), m_path(std::move(path)), m_acquire_timeout(timeout) {
  m_thread = std::jthread([this] { serve(); });
  m_thread_id = m_thread.get_id();
}

Connection::~Connection() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();  // last handle dropped by a job itself
    } else {
      m_thread.join();
    }
  }
}

std::string Connection::execution_error_text(const SQLite::Exception& e) {
  return fmt::format("Execution Error: error returned from database: (code: {}) {}", e.getExtendedErrorCode(),
                     e.what());
}

std::size_t Connection::waiting() const {
  std::lock_guard lock(m_mutex);
  std::size_t n = 0;
  for (const auto& j : m_queue) n += j->state == Job::State::Pending;
  return n;
}

void Connection::submit(std::function<void(SQLite::Database&)> work) {
  if (std::this_thread::get_id() == m_thread_id) {
    work(*m_db);  // nested call from a job: the connection is already ours
    return;
  }
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  std::unique_lock lock(m_mutex);
  m_queue.push_back(job);
  m_wake.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + m_acquire_timeout;
  if (!job->done.wait_until(lock, deadline, [&] { return job->state != Job::State::Pending; })) {
    job->state = Job::State::Dropped;  // never started: the caller keeps the timeout text
    return;
  }
  job->done.wait(lock, [&] { return job->state == Job::State::Done; });
}

void Connection::serve() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) return;
    auto job = std::move(m_queue.front());
    m_queue.pop_front();
    if (job->state == Job::State::Dropped) continue;
    job->state = Job::State::Running;
    job->done.notify_all();
    lock.unlock();
    job->work(*m_db);
    lock.lock();
    job->state = Job::State::Done;
    job->done.notify_all();
  }
}

}  // namespace pelmor::db
