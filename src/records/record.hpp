#pragma once
// Record descriptions and the one visitor that reads and writes them.
//
// A record is a plain struct that describes itself once:
//
//   struct Arm {
//     std::string port;
//     static constexpr std::string_view RECORD_NAME = "Arm";
//     static constexpr auto fields() { return std::tuple{records::field("port", &Arm::port)}; }
//   };
//
// `field` is required (or optional when the member is a std::optional: absent or null gives none);
// `defaulted` keeps the member's initial value when the key is absent or the array ends before it
// (null refused, unless the member is a std::optional). `flatten` writes a nested record's fields
// inline (write-only). A record may also set
//   static constexpr std::string_view SURPLUS_EXPECTED  (invalid-length text for surplus elements)
//   static constexpr auto ENTRIES = &R::map_member        (the record IS a map: object form only)
//   static constexpr bool OBJECT_FORM_ONLY = true         (an array is refused, not read by position:
//                                                          files and bodies whose form is fixed).
//
// Member kinds: std::string, bool, uint8/16/32/64, int32/64, double, UtcTime,
// std::vector<K>, std::map<std::string, K>, nlohmann::json (any value, sorted keys), Json (any
// value, held order: the text's order when read), described records, std::optional<K>.
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date_time.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "records/json_writer.hpp"
#include "records/source.hpp"

namespace pelmor::records {

// The expected-kind text of a date-time member that is not a string.
inline constexpr std::string_view DATE_TIME_EXPECTED = "a formatted date and time string or a unix timestamp";

enum class Presence : std::uint8_t { Required, Optional, Defaulted, OptionalDefaulted };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  using member_type = M;
  static constexpr bool READABLE = true;
};

template <class R, class M>
struct Flatten {
  M R::*member;
  static constexpr bool READABLE = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, is_optional<M>::value ? Presence::OptionalDefaulted : Presence::Defaulted};
}
template <class R, class M>
constexpr Flatten<R, M> flatten(M R::*member) {
  return {member};
}

template <class T>
concept FieldRecord = requires {
  T::fields();
  T::RECORD_NAME;
};
template <class T>
concept EntriesRecord = requires {
  T::ENTRIES;
  T::RECORD_NAME;
};
template <class T>
concept Record = FieldRecord<T> || EntriesRecord<T>;

// Records outside this folder may still supply their own argument reader by ADL.
template <class T>
concept HookRecord = requires(const Json& j) {
  { decode_record(j, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
};

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_impl(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_impl(t, f, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class R>
constexpr std::size_t readable_count() {
  constexpr auto fs = R::fields();
  std::size_t n = 0;
  for_each_field(fs, [&](auto, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) ++n;
  });
  return n;
}

template <class R>
constexpr std::string_view surplus_expected() {
  if constexpr (requires { R::SURPLUS_EXPECTED; })
    return R::SURPLUS_EXPECTED;
  else
    return {};
}

template <class T>
constexpr std::string_view int_name();
template <>
constexpr std::string_view int_name<std::uint8_t>() {
  return "u8";
}
template <>
constexpr std::string_view int_name<std::uint16_t>() {
  return "u16";
}
template <>
constexpr std::string_view int_name<std::uint32_t>() {
  return "u32";
}
template <>
constexpr std::string_view int_name<std::uint64_t>() {
  return "u64";
}
template <>
constexpr std::string_view int_name<std::int32_t>() {
  return "i32";
}
template <>
constexpr std::string_view int_name<std::int64_t>() {
  return "i64";
}

template <class T>
constexpr bool is_int_kind = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class R>
constexpr bool object_form_only() {
  if constexpr (requires { R::OBJECT_FORM_ONLY; })
    return R::OBJECT_FORM_ONLY;
  else
    return false;
}

template <class T>
std::string struct_text() {
  return "struct " + std::string(T::RECORD_NAME);
}

}  // namespace detail

// ---------------------------------------------------------------- reading

// A request text of the field `field`: no NUL, and within the field's bound (decode.cpp).
Result<void> check_request_text(std::string_view field, std::string_view value);

template <class T, class Src>
Result<T> read_kind(Src& src);

namespace detail {

template <class T, class Src>
Result<T> read_int(Src& src) {
  auto k = PELMOR_TRY(src.peek());
  if (k != JsonKind::Number) return std::unexpected(src.invalid_type(int_name<T>()));
  Number n = PELMOR_TRY(src.read_number());
  if (n.kind == Number::F64) return std::unexpected(invalid_type_text(describe_number(n), int_name<T>()));
  if (n.kind == Number::U64) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value_text(describe_number(n), int_name<T>()));
    return static_cast<T>(n.u);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::unexpected(invalid_value_text(describe_number(n), int_name<T>()));
  } else {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
      return std::unexpected(invalid_value_text(describe_number(n), int_name<T>()));
    return static_cast<T>(n.i);
  }
}

template <class M, class Src>
Result<void> read_member(Src& src, M& dst) {
  if constexpr (is_optional<M>::value) {
    auto k = PELMOR_TRY(src.peek());
    if (k == JsonKind::Null) {
      PELMOR_TRY_VOID(src.read_null());
      dst.reset();
      return {};
    }
    dst = PELMOR_TRY(read_kind<typename M::value_type>(src));
  } else {
    dst = PELMOR_TRY(read_kind<M>(src));
  }
  return {};
}

// A request's text member, by its field name: the bound and the NUL rule of an argument's texts.
template <class M>
Result<void> check_member_text(std::string_view key, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return check_request_text(key, v);
  } else if constexpr (is_optional<M>::value) {
    if (v) return check_member_text(key, *v);
  } else if constexpr (is_vector<M>::value) {
    if constexpr (std::is_same_v<typename M::value_type, std::string>) {
      for (const auto& e : v) PELMOR_TRY_VOID(check_request_text(key, e));
    }
  }
  return {};
}

template <class R, class Src>
Result<void> read_field_at(Src& src, R& out, std::size_t idx) {
  constexpr auto fs = R::fields();
  Result<void> res;
  for_each_field(fs, [&](auto i, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) {
      if (i.value == idx) {
        res = read_member(src, out.*(f.member));
        // Command arguments only: files and service bodies keep what they hold.
        if constexpr (!Src::IS_TEXT) {
          if (res) res = check_member_text(f.key, out.*(f.member));
        }
      }
    }
  });
  return res;
}

// Index of the declared field named `key`, or -1.
template <class R>
int field_index(std::string_view key) {
  constexpr auto fs = R::fields();
  int found = -1;
  for_each_field(fs, [&](auto i, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) {
      if (found < 0 && f.key == key) found = static_cast<int>(i.value);
    }
  });
  return found;
}

template <class R, class Src>
Result<R> read_object(Src& src) {
  constexpr auto fs = R::fields();
  constexpr std::size_t N = std::tuple_size_v<decltype(fs)>;
  R out{};
  std::array<bool, N> met{};
  PELMOR_TRY_VOID(src.begin_object());
  for (bool first = true;; first = false) {
    auto key = PELMOR_TRY(src.next_key(first));
    if (!key) break;
    const int idx = field_index<R>(*key);
    if (idx < 0) {
      PELMOR_TRY_VOID(src.colon());
      PELMOR_TRY_VOID(src.skip_value());
      continue;
    }
    if (met[static_cast<std::size_t>(idx)]) return std::unexpected("duplicate field `" + *key + "`");
    met[static_cast<std::size_t>(idx)] = true;
    PELMOR_TRY_VOID(src.colon());
    PELMOR_TRY_VOID(read_field_at(src, out, static_cast<std::size_t>(idx)));
  }
  std::string missing;
  for_each_field(fs, [&](auto i, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) {
      if (missing.empty() && !met[i.value] && f.presence == Presence::Required)
        missing = "missing field `" + std::string(f.key) + "`";
    }
  });
  if (!missing.empty()) return std::unexpected(std::move(missing));
  return out;
}

template <class R, class Src>
Result<R> read_array(Src& src) {
  constexpr auto fs = R::fields();
  constexpr std::size_t N = readable_count<R>();
  R out{};
  PELMOR_TRY_VOID(src.begin_array());
  bool ended = false;
  bool first = true;
  std::size_t given = 0;
  std::string err;
  for_each_field(fs, [&](auto i, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) {
      if (!err.empty()) return;
      if (!ended) {
        auto has = src.next_element(first);
        first = false;
        if (!has) {
          err = std::move(has).error();
          return;
        }
        ended = !*has;
      }
      if (ended) {
        if (f.presence == Presence::Defaulted || f.presence == Presence::OptionalDefaulted) return;
        err = "invalid length " + std::to_string(i.value) + ", expected " + struct_text<R>() + " with " +
              std::to_string(N) + (N == 1 ? " element" : " elements");
        return;
      }
      ++given;
      auto r = read_member(src, out.*(f.member));
      if constexpr (!Src::IS_TEXT) {
        if (r) r = check_member_text(f.key, out.*(f.member));
      }
      if (!r) err = std::move(r).error();
    }
  });
  if (!err.empty()) return std::unexpected(std::move(err));
  if (!ended) {
    const bool more = PELMOR_TRY(src.next_element(first));
    if (more) {
      constexpr std::string_view surplus = surplus_expected<R>();
      if constexpr (Src::IS_TEXT) {
        if (surplus.empty()) return std::unexpected(std::string("trailing characters"));
        std::size_t count = given;
        for (bool more_left = true; more_left; more_left = PELMOR_TRY(src.next_element(false))) {
          PELMOR_TRY_VOID(src.skip_value());
          ++count;
        }
        return std::unexpected("invalid length " + std::to_string(count) + ", expected " + std::string(surplus));
      } else {
        return std::unexpected(src.surplus(surplus));
      }
    }
  }
  return out;
}

template <class V, class Src>
Result<std::map<std::string, V>> read_map(Src& src, std::string_view expected) {
  auto k = PELMOR_TRY(src.peek());
  if (k != JsonKind::Object) return std::unexpected(src.invalid_type(expected));
  std::map<std::string, V> out;
  PELMOR_TRY_VOID(src.begin_object());
  for (bool first = true;; first = false) {
    auto key = PELMOR_TRY(src.next_key(first));
    if (!key) break;
    PELMOR_TRY_VOID(src.colon());
    V v = PELMOR_TRY(read_kind<V>(src));
    out.insert_or_assign(std::move(*key), std::move(v));  // a later entry replaces an earlier one
  }
  return out;
}

}  // namespace detail

template <class T, class Src>
Result<T> read_kind(Src& src) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::string>) {
    auto k = PELMOR_TRY(src.peek());
    if (k != JsonKind::String) return std::unexpected(src.invalid_type("a string"));
    return src.read_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    auto k = PELMOR_TRY(src.peek());
    if (k != JsonKind::Bool) return std::unexpected(src.invalid_type("a boolean"));
    return src.read_bool();
  } else if constexpr (is_int_kind<T>) {
    return read_int<T>(src);
  } else if constexpr (std::is_same_v<T, double>) {
    auto k = PELMOR_TRY(src.peek());
    if (k != JsonKind::Number) return std::unexpected(src.invalid_type("f64"));
    Number n = PELMOR_TRY(src.read_number());
    if (n.kind == Number::U64) return static_cast<double>(n.u);
    if (n.kind == Number::I64) return static_cast<double>(n.i);
    return n.f;
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    auto k = PELMOR_TRY(src.peek());
    if (k != JsonKind::String) return std::unexpected(src.invalid_type(DATE_TIME_EXPECTED));
    auto s = PELMOR_TRY(src.read_string());
    return parse_date_time_text(s);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return src.read_any();
  } else if constexpr (std::is_same_v<T, Json>) {
    return src.read_any_ordered();
  } else if constexpr (is_optional<T>::value) {
    auto k = PELMOR_TRY(src.peek());
    if (k == JsonKind::Null) {
      PELMOR_TRY_VOID(src.read_null());
      return T{};
    }
    return T{PELMOR_TRY(read_kind<typename T::value_type>(src))};
  } else if constexpr (is_vector<T>::value) {
    auto k = PELMOR_TRY(src.peek());
    if (k != JsonKind::Array) return std::unexpected(src.invalid_type("a sequence"));
    T out;
    PELMOR_TRY_VOID(src.begin_array());
    for (bool first = true;; first = false) {
      if (!PELMOR_TRY(src.next_element(first))) break;
      out.push_back(PELMOR_TRY(read_kind<typename T::value_type>(src)));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    return read_map<typename T::mapped_type>(src, "a map");
  } else if constexpr (EntriesRecord<T>) {
    T out{};
    out.*(T::ENTRIES) = PELMOR_TRY(
        (read_map<typename std::remove_cvref_t<decltype(out.*(T::ENTRIES))>::mapped_type>(src, struct_text<T>())));
    return out;
  } else if constexpr (FieldRecord<T>) {
    static_assert(readable_count<T>() == std::tuple_size_v<decltype(T::fields())>,
                  "a record with flattened members is write-only");
    auto k = PELMOR_TRY(src.peek());
    if (k == JsonKind::Object) return read_object<T>(src);
    if (k == JsonKind::Array && !object_form_only<T>()) return read_array<T>(src);
    return std::unexpected(src.invalid_type(struct_text<T>()));
  } else if constexpr (HookRecord<T> && !Src::IS_TEXT) {
    return src.template hook<T>();
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

// ---------------------------------------------------------------- writing

template <class T>
void write_kind(JsonWriter& w, const T& v);

namespace detail {
template <class R>
void write_fields(JsonWriter& w, const R& r) {
  constexpr auto fs = R::fields();
  for_each_field(fs, [&](auto, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) {
      w.key(f.key);
      write_kind(w, r.*(f.member));
    } else {
      write_fields(w, r.*(f.member));
    }
  });
}

template <class R>
void tree_fields(Json& obj, const R& r);
}  // namespace detail

template <class T>
void write_kind(JsonWriter& w, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (is_int_kind<T> && std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (is_int_kind<T>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    w.string(to_json_text(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, Json>) {
    w.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_kind(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_kind(w, e);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_kind(w, e);
    }
    w.end_object();
  } else if constexpr (std::is_enum_v<T>) {
    w.string(enum_text(v));
  } else if constexpr (EntriesRecord<T>) {
    write_kind(w, v.*(T::ENTRIES));
  } else if constexpr (FieldRecord<T>) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

Json encode_any(const nlohmann::json& v);

// Keys in declared order, every key, null for none; map entries in the map's order.
template <class T>
Json encode(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Json(repair_utf8(v));
  } else if constexpr (std::is_same_v<T, bool> || is_int_kind<T>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return Json(to_json_text(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return encode_any(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    return v ? encode(*v) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(encode(e));
    return a;
  } else if constexpr (is_string_map<T>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[repair_utf8(k)] = encode(e);
    return o;
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::string(enum_text(v)));
  } else if constexpr (EntriesRecord<T>) {
    return encode(v.*(T::ENTRIES));
  } else if constexpr (FieldRecord<T>) {
    Json o = Json::object();
    tree_fields(o, v);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

namespace detail {
template <class R>
void tree_fields(Json& obj, const R& r) {
  constexpr auto fs = R::fields();
  for_each_field(fs, [&](auto, const auto& f) {
    if constexpr (std::remove_cvref_t<decltype(f)>::READABLE) {
      obj[std::string(f.key)] = encode(r.*(f.member));
    } else {
      tree_fields(obj, r.*(f.member));
    }
  });
}
}  // namespace detail

// ---------------------------------------------------------------- entry points

// Reads a record (or any kind above) from JSON text: files, program output, service bodies.
// Every error ends with " at line L column C".
template <class T>
Result<T> parse_text(std::string_view text, BadUtf8 bad_utf8 = BadUtf8::Replace) {
  TextSource src(text, bad_utf8);
  auto r = read_kind<T>(src);
  if (r && !src.at_end_after_ws()) r = std::unexpected(std::string("trailing characters"));
  if (!r) return std::unexpected(r.error() + src.position_suffix());
  return r;
}

// A call line or a call's arguments: as parse_text, and a string that is not valid UTF-8 is refused
// ("invalid unicode code point").
template <class T>
Result<T> parse_utf8_text(std::string_view text) {
  return parse_text<T>(text, BadUtf8::Refuse);
}

// A line of a line protocol (pelmor-dispatch's requests, the automation channel): as parse_utf8_text,
// a leading byte-order mark passed over as the tree parser these lines once went through did.
template <class T>
Result<T> parse_call_line(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return parse_utf8_text<T>(line);
}

// A body that is either an object, read as the record R, or any other JSON value, read as none (for
// readers that pass over a body of another shape). Errors as parse_text.
template <FieldRecord R>
Result<std::optional<R>> parse_object_text(std::string_view text, BadUtf8 bad_utf8 = BadUtf8::Replace) {
  TextSource probe(text);
  if (const auto kind = probe.peek(); kind && *kind == JsonKind::Object) {
    auto r = parse_text<R>(text, bad_utf8);
    PELMOR_TRY_VOID(r);
    return std::optional<R>(std::move(*r));
  }
  auto other = parse_text<Json>(text, bad_utf8);
  PELMOR_TRY_VOID(other);
  return std::optional<R>{};
}

template <class T>
std::string to_compact_text(const T& v) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write_kind(w, v);
  return w.take();
}

// Two-space indented, no final line break (files hold exactly this text).
template <class T>
std::string to_pretty_text(const T& v) {
  JsonWriter w(JsonWriter::Layout::Pretty);
  write_kind(w, v);
  return w.take();
}

}  // namespace pelmor::records
