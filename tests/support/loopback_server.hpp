#pragma once
// A cpp-httplib server on a 127.0.0.0/8 address for tests that talk HTTP: it records what reached it
// and carries a gate that holds a handler until the test lets it go.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pelmor::test {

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
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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

// `server` may be an httplib::SSLServer; routes are added before start().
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

}  // namespace pelmor::test
