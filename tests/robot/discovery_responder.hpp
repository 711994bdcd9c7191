/*
 * The constructor binds a UDP socket and starts one thread, which polls that socket until the
 * destructor raises a stop flag and joins it. Tests read the recorded requests while the thread is
 * still running, so that list is shared under a mutex.
 */
#pragma once
// A fake robot discovery responder on a loopback address: answers every request datagram with the
// replies it was given, and records the requests it saw.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pelmor::test {

class DiscoveryResponder {
 public:
  DiscoveryResponder(const std::string& address, std::vector<std::string> replies, std::uint16_t port = 0)
      : m_replies(std::move(replies)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind responder");
    // Port 0 lets the kernel pick a free port, so the bound address is read back to learn which
    // one it chose.
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // The thread starts last because serve() reads the socket and the replies without a lock.
    m_thread = std::thread([this] { serve(); });
  }
  ~DiscoveryResponder() {
    m_stop = true;
    // Join before close, or serve() could still be using the descriptor. The 20 ms poll timeout
    // bounds the wait when no datagram comes.
    m_thread.join();
    ::close(m_fd);
  }

  std::uint16_t port() const { return m_port; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  void serve() {
    char buf[4096];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        // Recorded before any reply goes out, so a client that holds a reply finds its request
        // already listed.
        std::lock_guard lock(m_mutex);
        m_requests.emplace_back(buf, static_cast<std::size_t>(n));
      }
      for (const auto& r : m_replies) {
        ::sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::vector<std::string> m_replies;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace pelmor::test
