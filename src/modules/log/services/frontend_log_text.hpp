#pragma once
// What the page may put into frontend.log: one call is one line, secrets never reach the file, and a
// message has a bounded length. Pure, any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/secret_mask.hpp"

namespace pelmor {

// The escaped message is cut to this many bytes (at a character boundary) and "..." is appended.
inline constexpr std::size_t FRONTEND_LOG_MESSAGE_LIMIT = 4096;
// The level becomes part of the tag "frontend/<level>".
inline constexpr std::size_t FRONTEND_LOG_LEVEL_LIMIT = 32;

// mask_secrets (base/secret_mask.hpp), invalid UTF-8 as U+FFFD, escape_controls (base/text.hpp), then cut to `limit`
// bytes with "..." appended when cut.
std::string frontend_log_text(std::string_view text, std::size_t limit);

}  // namespace pelmor
