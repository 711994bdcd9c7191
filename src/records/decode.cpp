/*
 * Enforces the byte limits and the NUL rule on request texts, words the refusals, and keeps long
 * inputs out of error texts. request_field_limit is the shared base: check_request_text refuses by
 * it, and quoted_input_limit derives from it how much an error may quote. Both walks over a
 * request keep their own stack of value and key pairs, so nesting costs heap memory instead of
 * call stack. encode_any stands apart: it copies a sorted-key tree into a Json by recursion,
 * repairing bad UTF-8 on the way.
 */
#include "records/decode.hpp"

#include <algorithm>

namespace pelmor::records {

std::string describe_value(const Json& v) { return ValueSource::describe(v); }

std::string invalid_type(const Json& v, std::string_view expected) {
  return invalid_type_text(describe_value(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return invalid_value_text(describe_value(v), expected);
}

namespace {

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> tails) {
  // The size test comes first: without it the subtraction would wrap around for a short key and
  // substr would throw.
  for (auto t : tails)
    if (s.size() >= t.size() && s.substr(s.size() - t.size()) == t) return true;
  return false;
}

}  // namespace

std::size_t request_field_limit(std::string_view field) {
  struct Bound {
    std::string_view key;
    std::size_t limit;
  };
  static constexpr Bound BOUNDS[] = {
      {"nickname", NICKNAME_MAX_BYTES},
      {"default_nickname", NICKNAME_MAX_BYTES},
      {"robot_type", TYPE_MAX_BYTES},
      {"robotType", TYPE_MAX_BYTES},
      {"teleop_type", TYPE_MAX_BYTES},
      {"type", TYPE_MAX_BYTES},
      {"kind", TYPE_MAX_BYTES},
      {"action", TYPE_MAX_BYTES},
      {"level", TYPE_MAX_BYTES},
      {"provider", TYPE_MAX_BYTES},
      {"environment", TYPE_MAX_BYTES},
      {"teleop_log_level", TYPE_MAX_BYTES},
      {"teleopLogLevel", TYPE_MAX_BYTES},
      {"keyboard", PORT_MAX_BYTES},
      {"hostname", ADDRESS_MAX_BYTES},
      {"subnet", ADDRESS_MAX_BYTES},
      {"repo_id", REPO_ID_MAX_BYTES},
      {"repoId", REPO_ID_MAX_BYTES},
      {"dataset_id", REPO_ID_MAX_BYTES},
      {"model", REPO_ID_MAX_BYTES},
      {"modelName", REPO_ID_MAX_BYTES},
      {"model_name", REPO_ID_MAX_BYTES},
      {"robotName", TYPE_MAX_BYTES},
      {"security", TYPE_MAX_BYTES},
      {"ssid", SSID_MAX_BYTES},
      {"password", PASSWORD_MAX_BYTES},
      {"username", TYPE_MAX_BYTES},
      {"root", PATH_MAX_BYTES},
      // The dataset-sync ids have a rule and a text of their own (256 bytes after trimming, "{} is
      // too long"), which the queue applies: only the outer bound here.
      {"robotId", FREE_TEXT_MAX_BYTES},
      {"datasetId", FREE_TEXT_MAX_BYTES},
  };
  // Exact keys win over the endings below: "robotId" gets 16'384 bytes from the table, while
  // "jobId" falls through to the "Id" ending and its 128.
  for (const auto& b : BOUNDS)
    if (b.key == field) return b.limit;
  // By the key's ending: "left_arm_port", "commandPort", "calibrationPath", "upload_url", "remote_ip", ...
  if (field == "port" || ends_with_any(field, {"_port", "Port"})) return PORT_MAX_BYTES;
  if (field == "path" || ends_with_any(field, {"_path", "Path", "_relative"})) return PATH_MAX_BYTES;
  if (field == "url" || ends_with_any(field, {"_url", "Url", "URL"})) return URL_MAX_BYTES;
  // "address" has no underscore in front, so it covers the bare key as well as "ip_address"; no
  // equality test is needed.
  if (ends_with_any(field, {"_ip", "Ip", "address", "Address"})) return ADDRESS_MAX_BYTES;
  if (field == "id" || ends_with_any(field, {"_id", "Id"})) return ID_MAX_BYTES;
  return FREE_TEXT_MAX_BYTES;
}

Result<void> check_request_text(std::string_view field, std::string_view value) {
  // NUL is tested before length, so a text that breaks both rules gets the NUL message. A text of
  // exactly the limit passes.
  if (value.find('\0') != std::string_view::npos) return std::unexpected(nul_field_text(field));
  if (const std::size_t limit = request_field_limit(field); value.size() > limit)
    return std::unexpected(long_field_text(field, value.size(), limit));
  return {};
}

std::string nul_field_text(std::string_view field) {
  return "The request field `" + std::string(field) + "` must not contain a NUL character.";
}

std::string line_break_field_text(std::string_view field) {
  return "The request field `" + std::string(field) + "` must not contain a line break.";
}

std::string leading_dash_field_text(std::string_view field) {
  return "The request field `" + std::string(field) + "` must not start with '-'.";
}

std::string long_field_text(std::string_view field, std::size_t size, std::size_t limit) {
  return "The request field `" + std::string(field) + "` is too long: " + std::to_string(size) + " bytes, at most " +
         std::to_string(limit) + ".";
}

Result<void> check_request_texts(const Json& value, std::string_view field) {
  // The pairs point into the caller's tree, for the values and for the keys, so the tree must stay
  // unchanged during the walk.
  std::vector<std::pair<const Json*, std::string_view>> todo{{&value, field}};
  // The last pair pushed is visited first: for {"a": bad, "b": bad} the refusal names "b".
  while (!todo.empty()) {
    // Copied out before the pop, because the emplace_back calls below reuse or move the vector's
    // storage.
    auto [v, name] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (auto ok = check_request_text(name, v->get_ref<const std::string&>()); !ok) return ok;
    } else if (v->is_array()) {
      // Elements have no name of their own here (a record's array form names them by position):
      // only the outer bound, and the readers apply each field's own.
      for (const auto& e : *v) {
        // Nested lists and objects go back on the stack under the list's name. Texts must be
        // checked here instead: on the stack they would meet the field's own bound, so a 300-byte
        // text in a "port" list passes, while 300 bytes as "port" itself are refused at 256.
        if (!e.is_string()) {
          todo.emplace_back(&e, name);
          continue;
        }
        const auto& text = e.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) return std::unexpected(nul_field_text(name));
        if (text.size() > LIST_TEXT_MAX_BYTES)
          return std::unexpected(long_field_text(name, text.size(), LIST_TEXT_MAX_BYTES));
      }
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return std::unexpected(nul_field_text(name));
        todo.emplace_back(&it.value(), it.key());
      }
    }
  }
  return {};
}

namespace {

// "<the first `chars` characters (whole UTF-8 sequences)>…" (N bytes)
std::string excerpt_of(std::string_view s, std::size_t chars) {
  std::size_t end = 0;
  // Each pass takes one lead byte and then its continuation bytes (10xxxxxx), so the cut never
  // splits a character: two characters of two bytes each end at byte 4.
  for (std::size_t shown = 0; end < s.size() && shown < chars; ++shown) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return "\"" + std::string(s.substr(0, end)) + "\u2026\" (" + std::to_string(s.size()) + " bytes)";
}

std::string_view trim_ascii(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // find_last_not_of must succeed here, since a non-blank character was just found.
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

void replace_all(std::string& text, std::string_view needle, const std::string& with) {
  // The search resumes after the inserted text, so an excerpt is not searched again. The needle
  // must not be empty, or the loop would never end; the caller's length test ensures that.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
    text.replace(at, needle.size(), with);
}

}  // namespace

std::size_t quoted_input_limit(std::string_view field) {
  // The kind of field is recognised by the value of its limit alone. A new limit equal to 4096,
  // 2048 or 204 (the nickname's 255 - 51) would silently take over that kind's quoting rule.
  switch (request_field_limit(field)) {
    case PATH_MAX_BYTES:
      return QUOTED_PATH_MAX_BYTES;
    case URL_MAX_BYTES:
      return QUOTED_URL_MAX_BYTES;
    case NICKNAME_MAX_BYTES:
      // Any nickname a request may carry is quoted whole.
      return NICKNAME_MAX_BYTES;
    default:
      return QUOTED_NAME_MAX_BYTES;
  }
}

std::string shorten_quoted_inputs(std::string text, const Json& payload) {
  // 128 bytes is the smallest limit quoted_input_limit returns, so a text this short cannot
  // contain an input that needs shortening.
  if (text.size() <= QUOTED_NAME_MAX_BYTES) return text;
  // A list's texts and a record's array form go by the key that holds them.
  std::vector<std::pair<const Json*, std::string_view>> todo{{&payload, std::string_view()}};
  while (!todo.empty()) {
    auto [v, name] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      // Searching for the trimmed form finds both ways of quoting, because it is also part of the
      // untrimmed text.
      const std::string_view s = trim_ascii(v->get_ref<const std::string&>());
      const std::size_t limit = quoted_input_limit(name);
      // A 5000-byte path is over its 4096 and keeps min(4096, 256) = 256 characters; a 200-byte
      // name is over its 128 and keeps 128. An input longer than the message cannot be in it, so
      // the search is skipped.
      if (s.size() > limit && s.size() <= text.size())
        replace_all(text, s, excerpt_of(s, std::min(limit, QUOTED_EXCERPT_CHARS)));
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.emplace_back(&e, name);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) todo.emplace_back(&it.value(), it.key());
    }
  }
  return text;
}

Json encode_any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(encode_any(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      Json o = Json::object();
      // Keys that differ only in their bad bytes can become equal after repair; the later value
      // then replaces the earlier one.
      for (auto it = v.begin(); it != v.end(); ++it) o[repair_utf8(it.key())] = encode_any(it.value());
      return o;
    }
    case nlohmann::json::value_t::string:
      return Json(repair_utf8(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::boolean:
      return Json(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case, as values above 9'223'372'036'854'775'807 do not fit an
      // int64.
      return Json(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return Json(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no NaN or infinity; null stands for them, as in JsonWriter::f64.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    // Null itself, and the library's binary and discarded kinds, which have no JSON form.
    default:
      return Json(nullptr);
  }
}

}  // namespace pelmor::records
