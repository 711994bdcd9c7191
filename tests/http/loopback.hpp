#pragma once
// Loopback fixtures for the HTTP client tests: a cpp-httplib server on a 127.0.0.0/8 address that
// records what reached it, a gate that holds a handler until the test lets it go, and a connection
// trap that stands in for a proxy so any request that must never leave the machine is counted.
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pelmor::http::test {

using namespace std::chrono_literals;

// Holds handlers until released; a handler never waits longer than its limit, so a broken test
// cannot hang the server's shutdown.
class Gate {
 public:
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

struct SeenRequest {
  std::string method, path;  // the body is not read yet when a request is recorded
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Waits up to `limit` for `done()`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::string host = "127.0.0.1", std::unique_ptr<httplib::Server> server = nullptr)
      : m_server(server ? std::move(server) : std::make_unique<httplib::Server>()), m_host(std::move(host)) {
    // Before routing, so a request is on record before its answer leaves.
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(m_mutex);
      m_seen.push_back({req.method, req.path, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    m_gate.release();
    if (m_thread.joinable()) {
      m_server->stop();
      m_thread.join();
    }
  }

  httplib::Server& routes() { return *m_server; }

  void start() {
    m_port = m_server->bind_to_any_port(m_host);
    if (m_port <= 0) throw std::runtime_error("cannot bind a test server on " + m_host);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    if (!eventually([this] { return m_server->is_running(); })) throw std::runtime_error("test server did not start");
  }

  int port() const { return m_port; }
  std::string origin(const std::string& scheme = "http") const {
    return scheme + "://" + m_host + ":" + std::to_string(m_port);
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const { return origin(scheme) + path; }
  Gate& gate() { return m_gate; }

  // Requests that reached the server, in order.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  std::unique_ptr<httplib::Server> m_server;
  std::string m_host;
  int m_port = 0;
  std::thread m_thread;
  Gate m_gate;
  std::mutex m_mutex;
  std::vector<SeenRequest> m_seen;
};

// A listening socket on 127.0.0.1 that accepts and closes every connection, counting them. Point the
// proxy variables at it and a request that should never have been sent shows up here, on loopback.
class ConnectionTrap {
 public:
  ConnectionTrap() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot open the connection trap");
    m_port = ntohs(addr.sin_port);
    m_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++m_connections;
        ::close(c);
      }
    });
  }
  ConnectionTrap(const ConnectionTrap&) = delete;
  ConnectionTrap& operator=(const ConnectionTrap&) = delete;
  ~ConnectionTrap() {
    m_thread.request_stop();
    m_thread.join();
    ::close(m_fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  int connections() const { return m_connections.load(); }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::atomic<int> m_connections{0};
  std::jthread m_thread;
};

// A port on 127.0.0.1 that was free a moment ago: nothing listens on it.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot find a free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The files in `folder`, names only, sorted.
inline std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pelmor::http::test
