#pragma once
// Where texts leave the program: every error text of an answer (the dispatcher's) and every text of
// an event (EventSink's senders and events::payload_json, which the window's own events take too)
// passes the secret masking (base/secret_mask.hpp) here, whatever produced it. Pure, any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pelmor::outbound {

// The error text masked; a value passes as it is.
void mask_error(Result<Json>& answer);
// Every string of the payload masked in place; keys, numbers and the structure stay as they were.
void mask_payload(Json& payload);
// The payload `prefix` + `text` masked; nullopt when nothing in it is secret. `room` holds the joined
// text between calls (a batch joins each line there instead of making a string per line).
std::optional<std::string> masked_line(std::string_view prefix, std::string_view text, std::string& room);

// The payloads `prefix` + each text when one of them holds a secret, each masked; nullopt when none
// does (the texts then go as they are, without a copy).
template <class Text>
std::optional<std::vector<std::string>> masked_lines(std::string_view prefix, std::span<const Text> texts) {
  std::string room;
  std::optional<std::vector<std::string>> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto masked = masked_line(prefix, texts[i], room);
    if (!masked && !out) continue;
    if (!out) {
      out.emplace();
      out->reserve(texts.size());
      for (std::size_t j = 0; j < i; ++j) out->push_back(std::string(prefix).append(texts[j]));
    }
    out->push_back(masked ? std::move(*masked) : std::string(prefix).append(texts[i]));
  }
  return out;
}

}  // namespace pelmor::outbound
