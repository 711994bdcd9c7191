#include "services/http/send_failure.hpp"

#include <fmt/format.h>

namespace pelmor::http {

namespace {

constexpr std::string_view TOO_LARGE = "the response body is larger than ";
// The client's frame of a transport failure: "error sending request for url (<address>): <cause>".
constexpr std::string_view FRAME = "error sending request for url (";

struct Capped {
  std::string_view address, cause;
};

// The address and the cause of an answer past its cap, as the client framed them.
Capped split_capped(std::string_view error) {
  const auto at = error.rfind(TOO_LARGE);
  Capped c{.address = {}, .cause = error.substr(at)};
  if (error.starts_with(FRAME) && at >= FRAME.size() + 3) c.address = error.substr(FRAME.size(), at - 3 - FRAME.size());
  return c;
}

}  // namespace

std::string answer_too_large_cause(std::uint64_t cap) { return fmt::format("{}{} bytes", TOO_LARGE, cap); }

bool is_answer_too_large(std::string_view error) {
  const auto at = error.rfind(TOO_LARGE);
  return at != std::string_view::npos && error.substr(0, at).ends_with("): ");
}

std::string failure_cause(std::string_view error) {
  if (!is_answer_too_large(error)) return std::string(error);
  const Capped c = split_capped(error);
  if (c.address.empty()) return fmt::format("answer too large: {}", c.cause);
  return fmt::format("answer too large from {}: {}", c.address, c.cause);
}

std::string answer_too_large_text(std::string_view service, std::string_view error) {
  if (!is_answer_too_large(error)) return {};
  return fmt::format("Answer too large from {}: {}", service, split_capped(error).cause);
}

}  // namespace pelmor::http
