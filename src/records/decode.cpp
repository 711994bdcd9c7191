#include "records/decode.hpp"

namespace pelmor::records {

std::string describe_value(const Json& v) { return ValueSource::describe(v); }

std::string invalid_type(const Json& v, std::string_view expected) {
  return invalid_type_text(describe_value(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return invalid_value_text(describe_value(v), expected);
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
