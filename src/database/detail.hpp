/*
 * Turns received JSON into entity rows and row values back into JSON. A table of field specs,
 * usually written with the PELMOR_DB_FIELD macros, drives decode_fields: it tells the object form
 * from the array form and calls the reader of the specs it meets, and that reader decodes one
 * member and stores it in the row. A failure comes back as the error string of std::expected and
 * stops the decode, so the caller gets either a whole row or one message. Column names are mapped
 * to positions separately, by field_from_str.
 */
#pragma once
// Small helpers shared by the entity files (not part of the public surface).
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/date_time.hpp"

namespace pelmor::db::detail {

template <class T>
Json opt_json(const std::optional<T>& v) {
  // None becomes an explicit JSON null, so a caller that writes the result under a key keeps that
  // key.
  if (!v) return nullptr;
  return Json(*v);
}
inline Json time_json(const UtcTime& t) { return to_json_text(t); }
inline Json opt_time_json(const std::optional<UtcTime>& t) {
  if (!t) return nullptr;
  return to_json_text(*t);
}

// The first failure of a read ends it: `auto v = READ(reader.text(p, "id"));`
#define PELMOR_DB_READ(expr)                                              \
  ({                                                                      \
    auto&& pelmor_db_r_ = (expr);                                         \
    if (!pelmor_db_r_) return std::unexpected(std::move(pelmor_db_r_).error()); \
    std::move(*pelmor_db_r_);                                             \
  })

}  // namespace pelmor::db::detail

#include <algorithm>
#include <array>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/decode.hpp"

namespace pelmor::db::detail {

inline constexpr std::string_view DATE_TIME_EXPECTED = "a formatted date and time string or a unix timestamp";

// One declared field of a received record; `read` gets the member's value (null included).
template <class Row>
struct FieldSpec {
  // Matched byte for byte against the object's key, and also quoted in the missing field message.
  std::string_view key;
  // Consulted for the object form only; the array form needs an element for an optional field too.
  bool required;
  // A plain function pointer, so a reader cannot hold state: it writes its value through the Row
  // reference and returns only success or the message.
  std::expected<void, std::string> (*read)(const Json&, Row&);
};

inline std::expected<UtcTime, std::string> decode_time(const Json& v) {
  // This check has to come before get_ref, which throws when the value is not a string.
  if (!v.is_string()) return std::unexpected(records::invalid_type(v, DATE_TIME_EXPECTED));
  return parse_date_time_text(v.get_ref<const std::string&>());
}
// Null is settled here as none; whatever else arrives goes through decode_time, so an optional
// time is no more lenient about its text than a required one.
inline std::expected<std::optional<UtcTime>, std::string> decode_opt_time(const Json& v) {
  if (v.is_null()) return std::optional<UtcTime>{};
  auto t = decode_time(v);
  if (!t) return std::unexpected(t.error());
  return std::optional<UtcTime>{*t};
}
// Runs `f` on non-null values only, so `f` needs no null case. It must return an expected whose
// error converts to std::string.
template <class T, class F>
std::expected<std::optional<T>, std::string> decode_opt(const Json& v, F f) {
  if (v.is_null()) return std::optional<T>{};
  auto x = f(v);
  if (!x) return std::unexpected(x.error());
  return std::optional<T>{std::move(*x)};
}

// Object form: declared members in ascending key order (the order argument trees are visited in),
// the first failure wins, then missing required fields in declaration order. Array form: exactly N
// elements in declaration order.
template <class Row, std::size_t N>
std::expected<Row, std::string> decode_fields(const Json& v, std::string_view name,
                                              const std::array<FieldSpec<Row>, N>& fields) {
  // Value-initialised, so an optional field that is absent from the object keeps its empty
  // default.
  Row row{};
  if (v.is_object()) {
    // The views point at the table's own keys, not at the iterator's, and the index leads back to
    // the spec after sorting.
    std::vector<std::pair<std::string_view, std::size_t>> present;
    std::array<bool, N> met{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        // A key that no spec declares matches nothing here and is ignored without an error.
        if (fields[i].key == it.key()) present.emplace_back(fields[i].key, i);
      }
    }
    // Sorting makes the reported error independent of the object's own order: if both "robot_id"
    // and "id" hold bad values, the message is the one for "id".
    std::sort(present.begin(), present.end());
    for (const auto& [key, i] : present) {
      // Each spec is read at most once, even if its index was collected twice.
      if (met[i]) continue;
      met[i] = true;
      auto r = fields[i].read(v.at(std::string(key)), row);
      if (!r) return std::unexpected(r.error());
    }
    // Runs after the reads, so a bad value in a present field is reported ahead of a required
    // field that is absent.
    for (std::size_t i = 0; i < N; ++i) {
      if (!met[i] && fields[i].required) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
    }
    return row;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      // With N = 3 and two elements, both are read first and then i = 2 gives "invalid length 2,
      // expected struct ... with 3 elements". A bad value among those two would be reported
      // instead.
      if (i >= v.size()) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} element{}", i, name, N, N == 1 ? "" : "s"));
      }
      auto r = fields[i].read(v[i], row);
      if (!r) return std::unexpected(r.error());
    }
    // Surplus elements are refused only after the first N have been read, so a bad value among
    // those wins over the length error.
    if (v.size() > N) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    return row;
  }
  return std::unexpected(records::invalid_type(v, fmt::format("struct {}", name)));
}

// Gives the position of the exact, case-sensitive name, or none. Row cannot be deduced from the
// arguments, so callers have to name it.
template <class Row, std::size_t N>
std::optional<std::size_t> field_from_str(const std::array<std::string_view, N>& columns, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace pelmor::db::detail

// Field readers for decode_fields tables (captureless, so they decay to function pointers).
#define PELMOR_DB_FIELD_TEXT(Row, member, req)                                                  \
  detail::FieldSpec<Row> {                                                                      \
    #member, req, [](const Json& v, Row& r) -> std::expected<void, std::string> {               \
      auto x = records::decode_string(v);                                                       \
      if (!x) return std::unexpected(x.error());                                                \
      r.member = std::move(*x);                                                                 \
      return {};                                                                                \
    }                                                                                           \
  }
// `decoder` is called inside a lambda of its own, which lets it be an overloaded name and captures
// nothing. Null never reaches it, because decode_opt answers that with none first.
#define PELMOR_DB_FIELD_OPT(Row, member, T, decoder)                                            \
  detail::FieldSpec<Row> {                                                                      \
    #member, false, [](const Json& v, Row& r) -> std::expected<void, std::string> {             \
      auto x = detail::decode_opt<T>(v, [](const Json& j) { return decoder(j); });              \
      if (!x) return std::unexpected(x.error());                                                \
      r.member = std::move(*x);                                                                 \
      return {};                                                                                \
    }                                                                                           \
  }
// Null fails here as an invalid type, since decode_time takes strings only.
#define PELMOR_DB_FIELD_TIME(Row, member)                                                       \
  detail::FieldSpec<Row> {                                                                      \
    #member, true, [](const Json& v, Row& r) -> std::expected<void, std::string> {              \
      auto x = detail::decode_time(v);                                                          \
      if (!x) return std::unexpected(x.error());                                                \
      r.member = *x;                                                                            \
      return {};                                                                                \
    }                                                                                           \
  }
// An absent key and an explicit null both leave the member none in the object form; the array form
// needs the null written out.
#define PELMOR_DB_FIELD_OPT_TIME(Row, member)                                                   \
  detail::FieldSpec<Row> {                                                                      \
    #member, false, [](const Json& v, Row& r) -> std::expected<void, std::string> {             \
      auto x = detail::decode_opt_time(v);                                                      \
      if (!x) return std::unexpected(x.error());                                                \
      r.member = *x;                                                                            \
      return {};                                                                                \
    }                                                                                           \
  }
