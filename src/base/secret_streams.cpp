#include "base/secret_streams.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace pelmor {

namespace {

// True when the line begins with a secret's name of its own and its separator ("password=…"): it
// says something itself, it is no value of a name on the other stream.
bool says_its_own(std::string_view line) {
  std::size_t k = line.find_first_not_of(" \t");
  if (k == std::string_view::npos) return false;
  const std::size_t begin = k;
  while (k < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[k])) != 0 || line[k] == '_' || line[k] == '-' || line[k] == '.'))
    ++k;
  if (k == begin || k + 1 >= line.size() || (line[k] != '=' && line[k] != ':') || line[k + 1] == '=') return false;
  LineCarry none;
  return masked_line_secrets(line, none).has_value();
}

bool holds_no_text(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

bool leaves_block_as_it_is(std::string_view block, const StreamSecrets::LineNames& names, const LineCarry& offered) {
  if (names.carry || offered) return false;
  // Every spelling of a secret, and every start of a carry (a name, a Cookie header, a here-document's
  // reader), has a letter in it: a block of figures and signs, as a run's progress prints by the
  // thousand, has nothing to mask and leaves nothing open.
  return std::none_of(block.begin(), block.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u | 0x20U) - 'a' < 26U;
  });
}

}  // namespace

void mask_block_lines(std::string& block, std::string& room, StreamSecrets::LineNames& names, LineCarry offered) {
  if (leaves_block_as_it_is(block, names, offered)) return;
  const std::string_view text(block);
  bool masked = false;
  std::size_t copied = 0;  // the bytes of `block` already in `room`
  // The carry is kept in place: a line with nothing carried in copies none.
  LineCarry& carry = names.carry;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view raw = text.substr(from, lf - from);
    const bool blank = holds_no_text(raw);
    if (offered) {
      if (!carry && !says_its_own(raw)) carry = offered;
      if (!blank) offered = {};
    }
    const bool carried = carry && !blank;
    auto line = masked_line_secrets(raw, carry);
    // A value taken closes what was open; a line that takes none leaves it open for the other stream.
    if (carried && line && names.open) names.open = {};
    if (carry && !blank) names.open = carry;
    if (line) {
      if (!masked) room.clear();
      masked = true;
      room.append(text.substr(copied, from - copied)).append(*line);
      copied = lf;
    }
    from = lf + 1;
  }
  if (!masked) return;
  room.append(text.substr(copied));
  block.swap(room);
}

bool StreamSecrets::has_bytes(int stream) const {
  if (m_fd[stream] < 0) return false;
  pollfd p{m_fd[stream], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void StreamSecrets::watch(int stream, int fd) {
  std::lock_guard lock(m_mutex);
  m_fd[stream] = fd;
}

void StreamSecrets::forget_descriptors() {
  std::lock_guard lock(m_mutex);
  m_fd[0] = m_fd[1] = -1;
}

void StreamSecrets::set_reading(int stream, bool on) {
  std::lock_guard lock(m_mutex);
  m_reading[stream] = on;
  if (on) return;
  ++m_settled[stream];
  m_cv.notify_all();
}

void StreamSecrets::end(int stream) {
  std::lock_guard lock(m_mutex);
  m_fd[stream] = -1;
  m_reading[stream] = false;
  m_cv.notify_all();
}

bool StreamSecrets::waits(int stream) {
  std::lock_guard lock(m_mutex);
  return m_waiting[stream];
}

void StreamSecrets::mask(int stream, std::string& block, std::string& room, const std::stop_token& stop) {
  const int other = 1 - stream;
  std::unique_lock lock(m_mutex);
  if (!m_waiting[other] && (m_reading[other] || has_bytes(other))) {
    // What this block leaves open, for the other's block if it goes first meanwhile.
    if (leaves_block_as_it_is(block, m_own[stream], m_own[other].open)) {
      m_guess[stream] = m_own[stream].open;
    } else {
      LineNames probe = m_own[stream];
      std::string copy = block, scratch;
      mask_block_lines(copy, scratch, probe, m_own[other].open);
      m_guess[stream] = probe.open;
    }
    m_served[stream] = false;
    m_waiting[stream] = true;
    const std::uint64_t seen = m_settled[other];
    m_cv.wait_until(lock, stop, std::chrono::steady_clock::now() + MOST_WAIT,
                    [&] { return m_settled[other] != seen || (!m_reading[other] && !has_bytes(other)); });
    m_waiting[stream] = false;
  }
  // The other stream's open carry, or its block waiting on this one that may leave what this block's
  // first line takes. Either is this block's to take: it came after.
  LineCarry offered = m_own[other].open ? m_own[other].open : m_waiting[other] ? m_guess[other] : LineCarry{};
  if (m_waiting[other] && m_guess[other]) m_served[other] = true;
  m_own[other].open = {};
  mask_block_lines(block, room, m_own[stream], std::move(offered));
  // What the other stream took already while this block waited is not offered again.
  if (m_served[stream]) m_own[stream].open = {};
  m_served[stream] = false;
  m_reading[stream] = false;
  ++m_settled[stream];
  m_cv.notify_all();
}

}  // namespace pelmor
