/*
 * One background thread accepts connections and files each descriptor in a list behind a mutex,
 * whose size accepted() reports while the test runs. The constructor is already listening when it
 * starts that thread, so a client may connect as soon as the object exists. The destructor stops
 * and joins the thread before it closes any descriptor.
 */
#pragma once
// A service on 127.0.0.1 that accepts every connection and keeps it open without a byte of answer:
// the update or sign-in service that hangs.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace pelmor::test {

class SilentService {
 public:
  SilentService() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind takes a free port and getsockname writes the chosen one back into
    // the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent service");
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      while (!m_stop) {
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept leads back to the loop test, where a set m_stop ends the thread.
        if (c < 0) continue;
        std::lock_guard lock(m_mutex);
        m_open.push_back(c);
      }
    });
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  ~SilentService() {
    // Set before the wake-up: a thread woken earlier could still read false and go round again.
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    // Wakes accept() with a connection of our own.
    const int poke = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(m_port));
    (void)::connect(poke, reinterpret_cast<sockaddr*>(&a), sizeof a);
    m_thread.join();
    ::close(poke);
    ::close(m_fd);
    // The join above means nothing adds to the list any more, so no lock is taken.
    for (int c : m_open) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  std::size_t accepted() {
    std::lock_guard lock(m_mutex);
    return m_open.size();
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<int> m_open;
};

}  // namespace pelmor::test
