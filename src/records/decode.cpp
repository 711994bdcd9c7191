#include "records/decode.hpp"

namespace pelmor::records {

std::string describe_value(const Json& v) { return ValueSource::describe(v); }

std::string invalid_type(const Json& v, std::string_view expected) {
  return invalid_type_text(describe_value(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return invalid_value_text(describe_value(v), expected);
}

std::optional<std::size_t> request_field_limit(std::string_view field) {
  struct Bound {
    std::string_view key;
    std::size_t limit;
  };
  static constexpr Bound BOUNDS[] = {
      {"nickname", NICKNAME_MAX_BYTES},
      {"default_nickname", NICKNAME_MAX_BYTES},
      {"id", ID_MAX_BYTES},
      {"robot_id", ID_MAX_BYTES},
      {"owned_robot_id", ID_MAX_BYTES},
      {"ownedRobotId", ID_MAX_BYTES},
      {"robot_type", TYPE_MAX_BYTES},
      {"robotType", TYPE_MAX_BYTES},
      {"teleop_type", TYPE_MAX_BYTES},
      {"remote_ip", ADDRESS_MAX_BYTES},
      {"ip_address", ADDRESS_MAX_BYTES},
      {"ipAddress", ADDRESS_MAX_BYTES},
      {"display_ip", ADDRESS_MAX_BYTES},
  };
  for (const auto& b : BOUNDS)
    if (b.key == field) return b.limit;
  return std::nullopt;
}

std::string nul_field_text(std::string_view field) {
  return "The request field `" + std::string(field) + "` must not contain a NUL character.";
}

std::string long_field_text(std::string_view field, std::size_t size, std::size_t limit) {
  return "The request field `" + std::string(field) + "` is too long: " + std::to_string(size) + " bytes, at most " +
         std::to_string(limit) + ".";
}

std::expected<void, std::string> check_request_texts(const Json& value, std::string_view field) {
  std::vector<std::pair<const Json*, std::string_view>> todo{{&value, field}};
  while (!todo.empty()) {
    auto [v, name] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (s.find('\0') != std::string::npos) return std::unexpected(nul_field_text(name));
      if (auto limit = request_field_limit(name); limit && s.size() > *limit)
        return std::unexpected(long_field_text(name, s.size(), *limit));
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.emplace_back(&e, name);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return std::unexpected(nul_field_text(name));
        todo.emplace_back(&it.value(), it.key());
      }
    }
  }
  return {};
}

Json to_tree_any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(to_tree_any(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      Json o = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[repair_utf8(it.key())] = to_tree_any(it.value());
      return o;
    }
    case nlohmann::json::value_t::string:
      return Json(repair_utf8(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::boolean:
      return Json(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Json(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return Json(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    default:
      return Json(nullptr);
  }
}

}  // namespace pelmor::records
