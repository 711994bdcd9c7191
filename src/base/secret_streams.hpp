#pragma once
// The secret masking of the two output streams of one program (its output and its error output),
// each read by a thread of its own, line by line (masked_line_secrets).
//
// The two-stream rule: a secret's name that ends a line of one stream may have its value on the next
// line of the other ("password:" on the output, the value on the error output), so the blocks of both
// are masked one at a time, in the order they were written as far as the pipes tell it. A block read
// while the other stream has bytes waiting, or a read of them in hand, lets those go first (they may
// be older), for a short while at most (MOST_WAIT); a block that goes first while the other waits
// takes the name the other's waiting block leaves open, and that name is not offered again. What one
// stream leaves open (a name, a Cookie header's ';', a here-document) is offered to the other's next
// block once, unless that block's first line says something of its own ("token=…"); a blank line
// passes it on. Any thread; each stream's blocks come from one thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/secret_mask.hpp"

namespace pelmor {

class StreamSecrets {
 public:
  static constexpr int OUTPUT = 0, ERRORS = 1;
  // How long a block waits for the other stream's older bytes: the other reader takes them at once
  // unless it waits itself on a full channel (which this block's push would wait on too).
  static constexpr std::chrono::milliseconds MOST_WAIT{250};

  // The stream's descriptor while it is read (-1: none): a look at what waits there.
  void watch(int stream, int fd);
  // A reader that never started closed its descriptor: neither is looked at again.
  void forget_descriptors();
  // Bytes of the stream read (or about to be) and not masked yet (`on`), or done with (masked, or no
  // whole line in them).
  void set_reading(int stream, bool on);
  // The secrets of the block's lines (each ending in LF but maybe the last) masked in place, in turn
  // with the other stream's. `room` holds a masked block's room between reads.
  void mask(int stream, std::string& block, std::string& room, const std::stop_token& stop);
  // The stream's reader has ended: its descriptor closes, the other stream waits on it no more.
  void end(int stream);
  // True while a block of the stream waits for the other's.
  bool waits(int stream);

  // What a stream's lines leave for the next: `carry`, what the last line left (a name whose value is
  // the next line's first …); `open`, what no line of the stream took yet (the other stream may).
  struct LineNames {
    LineCarry carry;
    LineCarry open;
  };

 private:
  bool has_bytes(int stream) const;

  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  int m_fd[2] = {-1, -1};
  LineNames m_own[2];
  bool m_reading[2] = {};           // bytes of the stream read (or about to be) and not masked yet
  bool m_waiting[2] = {};           // the stream's block waits for the other's
  LineCarry m_guess[2];             // what a waiting block leaves open, as things stand
  bool m_served[2] = {};            // that was taken by the other stream's block already
  std::uint64_t m_settled[2] = {};  // the stream's reads done with
};

// The secrets of a block's lines masked, each line once, with what the stream's lines before left
// (`names`) and what the other stream offers (`offered`: its last line left it open, so this block's
// first line may take it). `room` holds the masked block's room between reads.
void mask_block_lines(std::string& block, std::string& room, StreamSecrets::LineNames& names, LineCarry offered);

}  // namespace pelmor
