/*
 * Sends UDP datagrams over loopback and checks what receive_datagram reports: length, sender, and,
 * on sockets that asked for them, arrival details and receive time. Its answer has two layers, an
 * outer error and an inner optional that is empty when nothing waits. loopback_socket makes each
 * bound socket, and address_of reads back the port to send to or to expect as the sender.
 */
#include "platform/datagram.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/unique_fd.hpp"

namespace pelmor {
namespace {

// The port stays zero, so bind picks a free one and tests cannot collide. The options go on before
// bind, so they already hold for the first datagram the port can get.
UniqueFd loopback_socket(bool pktinfo, bool stamped = false) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (pktinfo) ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (stamped) ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in address_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a;
}

// Each case: what is sent, whether the receiver asked for the arrival details, the buffer's size,
// whether it asked for the time the system took the datagram in.
TEST(Datagram, LengthSenderAndArrivalOfWhatWasSent) {
  struct Case {
    const char* name;
    std::string payload;
    bool pktinfo;
    std::size_t buffer;
    bool stamped = false;
  };
  const Case cases[] = {
      {"fits, with arrival", "hello", true, 64},
      {"fits, without arrival", "hello", false, 64},
      {"cut: the real length is told", std::string(100, 'x'), true, 16},
      {"empty", "", true, 16},
      {"with arrival and the time it came", "hello", true, 64, true},
      {"with the time it came alone", "hello", false, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timespec sent{};
    ::clock_gettime(CLOCK_REALTIME, &sent);
    const UniqueFd rx = loopback_socket(c.pktinfo, c.stamped);
    const UniqueFd tx = loopback_socket(false);
    const sockaddr_in to = address_of(rx.get());
    ASSERT_EQ(
        ::sendto(tx.get(), c.payload.data(), c.payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(c.payload.size()));
    std::string buffer(c.buffer, '\0');
    pollfd p{rx.get(), POLLIN, 0};
    // Waits up to five seconds for the datagram, so a missing one fails here. An empty datagram
    // makes the socket readable too.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    auto r = receive_datagram(rx.get(), buffer);
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::optional<ReceivedDatagram>& got = *r;
    ASSERT_TRUE(got.has_value());
    // With 100 bytes sent into a buffer of 16, the length must still be 100; only the copied bytes
    // are cut.
    EXPECT_EQ(got->length, c.payload.size());
    EXPECT_EQ(got->from.sin_family, AF_INET);
    EXPECT_EQ(got->from.sin_port, address_of(tx.get()).sin_port);
    EXPECT_EQ(got->arrived.has_value(), c.pktinfo);
    ASSERT_EQ(got->received.has_value(), c.stamped);
    if (got->received) {
      // Only whole seconds are compared; the 60 leaves room for a slow run.
      EXPECT_GE(got->received->tv_sec, sent.tv_sec);
      EXPECT_LE(got->received->tv_sec, sent.tv_sec + 60);
    }
    if (got->arrived) {
      EXPECT_EQ(got->arrived->ipi_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    const std::size_t kept = std::min(c.payload.size(), c.buffer);
    EXPECT_EQ(buffer.substr(0, kept), c.payload.substr(0, kept));
  }
}

TEST(Datagram, NothingWaitingIsNoneAndAClosedSocketAnError) {
  const UniqueFd rx = loopback_socket(true);
  char buffer[8];
  // The socket is a blocking one, so the call itself must come back without waiting.
  auto none = receive_datagram(rx.get(), buffer);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = receive_datagram(-1, buffer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
}

}  // namespace
}  // namespace pelmor
