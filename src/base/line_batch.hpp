#pragma once
// Batches of "head + text + tail" lines made in place, each text copied straight to its spot behind
// a head the whole batch shares: for the writers that go per line of a run's output.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace pelmor {

// A head that fits in `Fixed` bytes is copied as one fixed block, a few wide moves instead of a call
// per line; the room past the end of the lines lets the last one spill.
template <std::size_t Fixed>
class BatchHead {
 public:
  explicit BatchHead(std::string_view head) : m_head(head), m_fits(head.size() <= Fixed) {
    if (m_fits) head.copy(m_fixed, head.size());
  }
  std::size_t size() const { return m_head.size(); }

  // The room for `bytes` of lines and the spill past them. Its size is kept from batch to batch too,
  // so it is not cleared again each time.
  static char* make_room(std::string& room, std::size_t bytes) {
    if (room.size() < bytes + Fixed) room.resize(bytes + Fixed);
    return room.data();
  }
  // Head, text and tail at `at`; where they end.
  char* put(char* at, std::string_view text, std::string_view tail) const {
    if (m_fits) {
      std::memcpy(at, m_fixed, Fixed);
    } else {
      m_head.copy(at, m_head.size());
    }
    at += m_head.size();
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    std::memcpy(at, tail.data(), tail.size());
    return at + tail.size();
  }

 private:
  alignas(16) char m_fixed[Fixed] = {};
  std::string_view m_head;
  bool m_fits;
};

// A batch of very long lines does not keep its room for the rest of the run.
inline void give_back_large_room(std::string& room) {
  if (room.capacity() > (std::size_t{8} << 20)) std::string().swap(room);
}

}  // namespace pelmor
