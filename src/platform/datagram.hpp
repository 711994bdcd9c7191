#pragma once
// One IPv4 datagram read with the interface it came in on and the address it was sent to.
#include <cstddef>
#include <ctime>
#include <expected>
#include <optional>
#include <span>

#include <netinet/in.h>

namespace pelmor {

struct ReceivedDatagram {
  std::size_t length = 0;             // the datagram's real length: more than the buffer when it was cut
  sockaddr_in from{};                 // its family is the sender's: AF_INET for an IPv4 one
  std::optional<in_pktinfo> arrived;  // when the socket asked for IP_PKTINFO
  std::optional<timespec> received;   // when the system took it in (CLOCK_REALTIME): asked for by SO_TIMESTAMPNS
};

// Takes one datagram without waiting. None: nothing is waiting.
// The error is the errno of the receive (EINTR is retried).
std::expected<std::optional<ReceivedDatagram>, int> receive_datagram(int fd, std::span<char> buffer);

}  // namespace pelmor
