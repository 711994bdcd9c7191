#include "database/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include <sys/random.h>

namespace pelmor::db {

namespace {

struct Generator {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint32_t counter = 0;  // the 12 bits after the version digit
  std::mt19937_64 rng{[] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = std::random_device{}();
    return seed;
  }()};
};

Generator& generator() {
  // Process-wide by nature: identifiers keep their time order across every caller of the process.
  static Generator g;
  return g;
}

}  // namespace

std::string new_uuid_v7() {
  auto& g = generator();
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t ms;
  std::uint32_t counter;
  std::uint64_t tail;
  {
    std::lock_guard lock(g.mutex);
    if (now_ms > g.last_ms) {
      g.last_ms = now_ms;
      g.counter = static_cast<std::uint32_t>(g.rng() & 0x7FF);  // top bit clear: room to count up
    } else if (++g.counter > 0xFFF) {
      // Same millisecond (or the clock stepped back): carry on from the last time stamp.
      ++g.last_ms;
      g.counter = 0;
    }
    ms = g.last_ms & 0xFFFF'FFFF'FFFFULL;
    counter = g.counter;
    tail = g.rng();
  }
  std::uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xFF);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(tail >> (56 - 8 * i));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 0xF]);
  }
  return out;
}

}  // namespace pelmor::db
