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
// result row (`read_row<Row>`, by column name with an alias prefix), the changeset (`Changeset<Row>`),
// the insert and update with read-back (`insert`, `update`), the plain select (`select_rows`), the JSON
// form (`records::encode`: every key in column order, times in the JSON time form, none as null) and
// the argument reader of the object and array forms (`records::decode_value`).
// Column kinds: std::string, UtcTime, and std::optional of those, of std::int32_t and of std::int64_t.
// The first column is the key `id`.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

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
Result<M> read_column(const RowReader& row, std::string_view prefix, std::string_view column) {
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
Result<Row> read_row(const RowReader& reader, std::string_view prefix) {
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

// A joined read: the "A_" row and, when the left join matched (its "B_" half reads), the "B_" row.
template <class Joined, TableRow Left, TableRow Right>
Result<Joined> read_joined(const RowReader& reader, Left Joined::*left, std::optional<Right> Joined::*right) {
  Joined out{};
  out.*left = PELMOR_TRY(read_row<Left>(reader, "A_"));
  if (auto r = read_row<Right>(reader, "B_")) out.*right = std::move(*r);
  return out;
}

// The changes of one row: per described column a state (not set, unchanged as read, set) and a
// value. An insert writes the set and unchanged columns (a column not set takes the schema default);
// an update writes only the set ones. Columns are named by their member: cs.set(&RobotRow::name, "x").
template <TableRow Row>
class Changeset {
 public:
  static constexpr std::size_t COLUMNS = table_columns<Row>.size();

  Changeset() = default;

  // Every column unchanged, as read.
  static Changeset from_row(Row row) { return whole(std::move(row), EntryState::Unchanged); }
  // Every column set: a new row.
  static Changeset all_set(Row row) { return whole(std::move(row), EntryState::Set); }
  // Every column but the key set: an update that writes the whole received record.
  static Changeset all_set_but_id(Row row) {
    Changeset c = whole(std::move(row), EntryState::Set);
    c.m_states.front() = EntryState::Unchanged;
    return c;
  }

  template <class M, class V>
  void set(M Row::*member, V&& value) {
    put(member, EntryState::Set, std::forward<V>(value));
  }
  // The column holds `value` as read: an insert writes it, an update does not (the key of an update).
  template <class M, class V>
  void keep(M Row::*member, V&& value) {
    put(member, EntryState::Unchanged, std::forward<V>(value));
  }
  template <class M>
  void unset(M Row::*member) {
    put(member, EntryState::NotSet, M{});
  }

  template <class M>
  EntryState state(M Row::*member) const {
    return m_states[column_of(member)];
  }
  template <class M>
  bool is_set(M Row::*member) const {
    return state(member) == EntryState::Set;
  }
  template <class M>
  const M& value(M Row::*member) const {
    return m_row.*member;
  }

  // Column order, for the generic statements.
  std::vector<ChangeEntry> entries() const {
    std::vector<ChangeEntry> out(COLUMNS);
    records::detail::for_each_field(Row::fields(), [&](auto i, const auto& f) {
      const EntryState st = m_states[i.value];
      out[i.value] = ChangeEntry{st, st == EntryState::NotSet ? SqlValue{} : to_sql(m_row.*(f.member))};
    });
    return out;
  }

 private:
  static Changeset whole(Row row, EntryState st) {
    Changeset c;
    c.m_row = std::move(row);
    c.m_states.fill(st);
    return c;
  }

  template <class M, class V>
  void put(M Row::*member, EntryState st, V&& value) {
    const std::size_t i = column_of(member);
    m_row.*member = std::forward<V>(value);
    m_states[i] = st;
  }

  // The column a member is described as. A member outside the description is a fault of the row's
  // author, found by the first test that names it.
  template <class M>
  static std::size_t column_of(M Row::*member) {
    std::size_t found = COLUMNS;
    records::detail::for_each_field(Row::fields(), [&](auto i, const auto& f) {
      if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::member_type, M>) {
        if (f.member == member) found = i.value;
      }
    });
    if (found == COLUMNS) {
      fmt::print(stderr, "{}: a changeset names a member that is not a described column\n", Row::TABLE);
      std::abort();
    }
    return found;
  }

  Row m_row{};
  std::array<EntryState, COLUMNS> m_states{};  // value-initialised: NotSet
};

// INSERT of the set and unchanged columns, then the row read back by its key.
template <TableRow Row>
Result<Row> insert(Connection& conn, const Changeset<Row>& cs) {
  return insert_with_read_back<Row>(conn, table_of<Row>, cs.entries(), &read_row<Row>);
}

// UPDATE of the set columns by the key (no statement when nothing is set), then the row read back.
template <TableRow Row>
Result<Row> update(Connection& conn, const Changeset<Row>& cs) {
  return update_with_read_back<Row>(conn, table_of<Row>, cs.entries(), &read_row<Row>);
}

// SELECT of every column FROM the table, then `tail` (" WHERE ... LIMIT 1"), values bound in order.
template <TableRow Row>
Result<std::vector<Row>> select_rows(Connection& conn, std::string_view tail, const std::vector<SqlValue>& values) {
  std::string sql = select_all_from(table_of<Row>);
  sql += tail;
  return conn.run([&](SQLite::Database& db) {
    return query_rows<Row>(db, sql, values, [](const RowReader& r) { return read_row<Row>(r, ""); });
  });
}

// The first row of a look-up; none when it found nothing.
template <class T>
Result<std::optional<T>> first_of(Result<std::vector<T>> rows) {
  PELMOR_TRY_VOID(rows);
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>{std::move(rows->front())};
}

}  // namespace pelmor::db
