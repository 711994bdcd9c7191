#pragma once
// Decoding of one command-argument value into a typed value, with the reader's mismatch texts
// ("invalid type: {}, expected {}", "invalid value: {}, expected {}", "missing field `{}`", ...).
//
// decode_value<T>(json) is the single entry point the command dispatcher and every feature use.
// It accepts every kind of record.hpp: texts, flags, integers, floats, lists, maps, date-times, any
// value, and described records (see record.hpp). A record type defined elsewhere may instead
// provide `decode_record(const Json&, std::type_identity<R>)` found by argument-dependent lookup.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// The value's description as the mismatch texts show it: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe_value(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

template <class T>
Result<T> decode_value(const Json& v) {
  ValueSource src(v);
  return read_kind<T>(src);
}

// Also for trees that hold their keys sorted.
template <class T>
Result<T> decode_value(const nlohmann::json& v) {
  BasicValueSource<nlohmann::json> src(v);
  return read_kind<T>(src);
}

// The readers and writers of the records the records library instantiates once (instantiate_check.cpp),
// declared next to each record so the files that use them do not compile them again. The fuzz build
// compiles the library without that file and sets PELMOR_RECORDS_LOCAL_TEMPLATES to instantiate in place.
#ifndef PELMOR_RECORDS_LOCAL_TEMPLATES
#define PELMOR_WRITTEN_RECORD_EXTERN(T)                     \
  extern template Json encode<T>(const T&);                 \
  extern template std::string to_compact_text<T>(const T&); \
  extern template std::string to_pretty_text<T>(const T&)
#define PELMOR_RECORD_EXTERN(T)                           \
  PELMOR_WRITTEN_RECORD_EXTERN(T);                        \
  extern template Result<T> decode_value<T>(const Json&); \
  extern template Result<T> parse_text<T>(std::string_view, BadUtf8)
#else
#define PELMOR_WRITTEN_RECORD_EXTERN(T) static_assert(true)
#define PELMOR_RECORD_EXTERN(T) static_assert(true)
#endif

// ---- rules every request text obeys, whatever it decodes to (each lives here once)

// Longest nickname, in bytes: it names a folder, files and a runtime --id, and each file name built
// from it stays within the system's 255 bytes. The longest built is the temporary name of a
// replaced rollout stop file, ".pelmor-studio-rollout-<name>.stop.tmp-<pid>-<counter>": 34 bytes of
// text around the name (the other prefixes and suffixes are shorter), a pid of at most 7 digits
// and a 32-bit counter of at most 10. The names made from a nickname keep one byte for each of its
// characters at most.
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 255;
inline constexpr std::size_t NICKNAME_FILE_NAME_OVERHEAD = 34 + 7 + 10;
inline constexpr std::size_t NICKNAME_MAX_BYTES = FILE_NAME_MAX_BYTES - NICKNAME_FILE_NAME_OVERHEAD;
// Longest row id, robot type and network address a request may carry, in bytes.
inline constexpr std::size_t ID_MAX_BYTES = 128;
inline constexpr std::size_t TYPE_MAX_BYTES = 128;
inline constexpr std::size_t ADDRESS_MAX_BYTES = 253;
// A serial device path or a port number.
inline constexpr std::size_t PORT_MAX_BYTES = 256;
// A file or folder path (the system's own limit).
inline constexpr std::size_t PATH_MAX_BYTES = 4096;
inline constexpr std::size_t URL_MAX_BYTES = 2048;
// A Hugging Face repository id: owner and name of at most 96 bytes each, or a local path's last part.
inline constexpr std::size_t REPO_ID_MAX_BYTES = 256;
// Wi-Fi network names are at most 32 bytes; passphrases at most 63, system passwords a little more.
inline constexpr std::size_t SSID_MAX_BYTES = 32;
inline constexpr std::size_t PASSWORD_MAX_BYTES = 256;
// Free texts (a task description, a log message) and every text without a narrower meaning.
inline constexpr std::size_t FREE_TEXT_MAX_BYTES = 16'384;
// Any text anywhere in a request, before its field is known.
inline constexpr std::size_t LIST_TEXT_MAX_BYTES = 1'048'576;

// The values a run can use: frames per second, an episode's index, a recording's episode count, and
// a duration in seconds (at least a second, at most a day).
inline constexpr std::int64_t FPS_MAX = 1000;
inline constexpr std::int64_t EPISODE_INDEX_MAX = 1'000'000;
inline constexpr std::int64_t EPISODE_COUNT_MAX = 100'000;
inline constexpr double DURATION_MIN_SECONDS = 1;
inline constexpr double DURATION_MAX_SECONDS = 86'400;

// The bound of a request text by its key (in either key style): by meaning, else FREE_TEXT_MAX_BYTES.
std::size_t request_field_limit(std::string_view field);

// "The request field `{}` must not contain a NUL character."
std::string nul_field_text(std::string_view field);
// "The request field `{}` must not contain a line break."
std::string line_break_field_text(std::string_view field);
// "The request field `{}` must not start with '-'."
std::string leading_dash_field_text(std::string_view field);
// "The request field `{}` is too long: {} bytes, at most {}."
std::string long_field_text(std::string_view field, std::size_t size, std::size_t limit);

// Walks one argument value (iteratively: any depth is safe): refuses a NUL in any text or key,
// naming the innermost key that holds it (`field` for the argument itself and its list elements),
// and a text over its field's bound. The record readers apply the same bound by field name, so a
// record sent in its array form is bounded too.
Result<void> check_request_texts(const Json& value, std::string_view field);

// A decoded argument's texts (a text, an optional text or a list of texts) under the argument's bound.
template <class T>
Result<void> check_argument_texts(std::string_view key, const T& value) {
  return detail::check_member_text(key, value);
}

// How much of an input an error text may quote whole, by the input's kind: all of a path or an
// address the user must check, a name's length of anything else. Beyond that only an excerpt of
// QUOTED_EXCERPT_CHARS characters at most (a name's own length for a name).
inline constexpr std::size_t QUOTED_PATH_MAX_BYTES = PATH_MAX_BYTES;
inline constexpr std::size_t QUOTED_URL_MAX_BYTES = URL_MAX_BYTES;
inline constexpr std::size_t QUOTED_NAME_MAX_BYTES = 128;
inline constexpr std::size_t QUOTED_EXCERPT_CHARS = 256;
std::size_t quoted_input_limit(std::string_view field);

// An error text with every request text of `payload` longer than its field's quoted_input_limit that
// it quotes (whole or trimmed) replaced by a marked excerpt: "<head>…" (N bytes). An answer never
// carries a huge input back, nor all of a long secret sent in the wrong field.
std::string shorten_quoted_inputs(std::string text, const Json& payload);

inline Result<std::string> decode_string(const Json& v) { return decode_value<std::string>(v); }

}  // namespace pelmor::records
