#pragma once
// A table row described once. The row struct is a record (records/record.hpp) whose fields are the
// table's columns in table order, plus the table's name:
//
//   struct RobotRow {
//     std::string id;
//     std::optional<UtcTime> created_at;
//     static constexpr std::string_view TABLE = "robot";
//     static constexpr std::string_view RECORD_NAME = "Model";  // "struct Model" in argument errors
//     static constexpr auto fields() {
//       return std::tuple{records::field("id", &RobotRow::id), records::field("created_at", &RobotRow::created_at)};
//     }
//   };
//
// That one description gives the columns (`table_columns<Row>`, `table_of<Row>`), the reader of a
// result row (`read_row<Row>`, by column name with an alias prefix), the JSON form
// (`records::encode`: every key in column order, times in the JSON time form, none as null) and the
// argument reader of the object and array forms (`records::decode_value`).
// Column kinds: std::string, UtcTime, and std::optional of those, of std::int32_t and of std::int64_t.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "database/sql.hpp"
#include "records/record.hpp"

namespace pelmor::db {

template <class Row>
concept TableRow = records::FieldRecord<Row> && requires {
  { Row::TABLE } -> std::convertible_to<std::string_view>;
};

namespace row_detail {
template <class Row>
constexpr auto column_names() {
  constexpr auto fs = Row::fields();
  std::array<std::string_view, std::tuple_size_v<decltype(fs)>> out{};
  records::detail::for_each_field(fs, [&](auto i, const auto& f) { out[i.value] = f.key; });
  return out;
}

template <class M>
DbResult<M> read_column(const RowReader& row, std::string_view prefix, std::string_view column) {
  if constexpr (std::is_same_v<M, std::string>) {
    return row.text(prefix, column);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return row.opt_text(prefix, column);
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    return row.opt_i64(prefix, column);
  } else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) {
    return row.opt_i32(prefix, column);
  } else if constexpr (std::is_same_v<M, UtcTime>) {
    return row.time(prefix, column);
  } else if constexpr (std::is_same_v<M, std::optional<UtcTime>>) {
    return row.opt_time(prefix, column);
  } else {
    static_assert(sizeof(M) == 0, "no column reader for this member kind");
  }
}
}  // namespace row_detail

// The column names in table order (the keys of the description).
template <TableRow Row>
inline constexpr auto table_columns = row_detail::column_names<Row>();

template <TableRow Row>
inline constexpr EntityDef table_of{Row::TABLE, table_columns<Row>};

// Reads every column of `Row` from the result row, each named prefix + column; the first failure
// (in column order) is the answer.
template <TableRow Row>
DbResult<Row> read_row(const RowReader& reader, std::string_view prefix) {
  Row row{};
  std::optional<std::string> failure;
  records::detail::for_each_field(Row::fields(), [&](auto, const auto& f) {
    if (failure) return;
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    auto v = row_detail::read_column<M>(reader, prefix, f.key);
    if (v)
      row.*(f.member) = std::move(*v);
    else
      failure = std::move(v).error();
  });
  if (failure) return std::unexpected(std::move(*failure));
  return row;
}

// Field number of an exact column name; nullopt for any other name.
template <TableRow Row>
std::optional<std::size_t> column_number(std::string_view name) {
  const auto& columns = table_columns<Row>;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

// A joined read: the "A_" row and, when the left join matched (its "B_" half reads), the "B_" row.
template <class Joined, TableRow Left, TableRow Right>
DbResult<Joined> read_joined(const RowReader& reader, Left Joined::*left, std::optional<Right> Joined::*right) {
  Joined out{};
  out.*left = PELMOR_TRY(read_row<Left>(reader, "A_"));
  if (auto r = read_row<Right>(reader, "B_")) out.*right = std::move(*r);
  return out;
}

}  // namespace pelmor::db
