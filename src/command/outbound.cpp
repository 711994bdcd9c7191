#include "command/outbound.hpp"

#include "base/secret_mask.hpp"

namespace pelmor::outbound {

void mask_error(Result<Json>& answer) {
  if (answer) return;
  if (auto masked = masked_secrets(answer.error())) answer = std::unexpected(std::move(*masked));
}

void mask_payload(Json& payload) {
  if (payload.is_string()) {
    if (auto masked = masked_secrets(payload.get_ref<const std::string&>())) payload = std::move(*masked);
    return;
  }
  // Records nest a few levels at most (the reader bounds what came in), so the walk may recurse.
  if (payload.is_object() || payload.is_array())
    for (auto& member : payload) mask_payload(member);
}

std::optional<std::string> masked_line(std::string_view prefix, std::string_view text, std::string& room) {
  if (prefix.empty()) return masked_secrets(text);
  room.assign(prefix).append(text);
  return masked_secrets(room);
}

}  // namespace pelmor::outbound
