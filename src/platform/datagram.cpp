/*
 * Reads one waiting datagram with a single recvmsg() call, then walks the control messages that
 * came with it for the arrival interface and the receive time.
 */
#include "platform/datagram.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "base/sys_call.hpp"

namespace pelmor {

std::expected<std::optional<ReceivedDatagram>, int> receive_datagram(int fd, std::span<char> buffer) {
  ReceivedDatagram got;
  iovec iov{buffer.data(), buffer.size()};
  // Room for one message of each kind; CMSG_SPACE counts header and padding, and the alignment
  // lets the CMSG macros read headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = &got.from;
  msg.msg_namelen = sizeof got.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC: the real length, so an oversized datagram is recognised.
  const ssize_t n = retry_on_eintr([&] { return ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(errno);
  }
  // May exceed the buffer: 2000 bytes sent into a 1500-byte buffer give 2000 here, with 1500 bytes
  // stored.
  got.length = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied because CMSG_DATA() need not be aligned for the structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      got.arrived = info;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      got.received = at;
    }
  }
  return got;
}

}  // namespace pelmor
