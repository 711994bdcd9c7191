#include "database/command_log.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/secret_mask.hpp"
#include "database/uuid.hpp"

namespace pelmor::db {

CommandLogChangeset new_command_log() {
  CommandLogRow r;
  r.id = new_uuid_v7();
  r.status = "running";
  r.started_at = utc_now();
  r.created_at = utc_now();
  r.updated_at = utc_now();
  return CommandLogChangeset::all_set(std::move(r));
}

namespace {

Result<std::optional<CommandLogRow>> find_one(Connection& conn, const std::string& where, const std::string& id) {
  return first_of(select_rows<CommandLogRow>(conn, " WHERE " + where + " LIMIT 1", {id}));
}

std::string masked(const std::string& text) { return mask_secrets(text); }
std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return mask_secrets(*text);
}

// The texts of the changeset as they are stored, each column keeping its state.
CommandLogChangeset with_secrets_masked(CommandLogChangeset cs) {
  const auto mask = [&cs](auto member) {
    const EntryState state = cs.state(member);
    if (state == EntryState::Set) cs.set(member, masked(cs.value(member)));
    if (state == EntryState::Unchanged) cs.keep(member, masked(cs.value(member)));
  };
  mask(&CommandLogRow::command);
  mask(&CommandLogRow::description);
  mask(&CommandLogRow::output);
  mask(&CommandLogRow::error_message);
  return cs;
}

}  // namespace

Result<CommandLogRow> command_log_insert(Connection& conn, const CommandLogChangeset& cs) {
  return insert(conn, with_secrets_masked(cs));
}
Result<CommandLogRow> command_log_update(Connection& conn, const CommandLogChangeset& cs) {
  return update(conn, with_secrets_masked(cs));
}

Result<std::optional<CommandLogRow>> command_log_find_live(Connection& conn, const std::string& id) {
  return find_one(conn, "\"command_log\".\"id\" = ? AND \"command_log\".\"deleted_at\" IS NULL", id);
}

Result<std::optional<CommandLogRow>> command_log_find_any(Connection& conn, const std::string& id) {
  return find_one(conn, "\"command_log\".\"id\" = ?", id);
}

Result<std::uint64_t> command_log_delete(Connection& conn, const std::string& id) {
  return execute(conn, "DELETE FROM \"command_log\" WHERE \"id\" = ?", {id});
}

Result<std::uint64_t> command_log_delete_all(Connection& conn) {
  return execute(conn, "DELETE FROM \"command_log\"", {});
}

namespace {

// The listing newest first. Rows of equal started_at come in the order the listing always gave
// them: the newest row first unfiltered, the oldest first within a status (its index keeps
// started_at descending, so walking it forward gives that order).
struct ListingOrder {
  const char* newest_first;
  const char* oldest_first;  // the exact reverse
  const char* from_key;      // rows from the key (?1 started_at, ?2 rowid) on, in newest-first order
};
constexpr ListingOrder UNFILTERED_ORDER{" ORDER BY \"command_log\".\"started_at\" DESC, \"command_log\".rowid DESC",
                                        " ORDER BY \"command_log\".\"started_at\" ASC, \"command_log\".rowid ASC",
                                        " AND \"command_log\".\"started_at\" <= ?1 AND (\"command_log\".\"started_at\" "
                                        "< ?1 OR \"command_log\".rowid <= ?2)"};
constexpr ListingOrder STATUS_ORDER{" ORDER BY \"command_log\".\"started_at\" DESC, \"command_log\".rowid ASC",
                                    " ORDER BY \"command_log\".\"started_at\" ASC, \"command_log\".rowid DESC",
                                    " AND \"command_log\".\"started_at\" <= ?1 AND (\"command_log\".\"started_at\" < "
                                    "?1 OR \"command_log\".rowid >= ?2)"};

// Where a listing's rows stood when a page answered them: a later page starts from the nearest such
// row instead of skipping every row before it.
struct PageKey {
  std::string started_at;
  std::int64_t row = 0;
};
struct ListingPlaces {
  std::map<std::uint64_t, PageKey> at;  // position in the listing -> key of the row there
};
// Kept with the connection; valid while the table's generation stays what it was when they were
// taken.
struct RememberedPlaces {
  std::int64_t generation = -1;
  std::unordered_map<std::string, ListingPlaces> by_listing;  // "" unfiltered, else "status:" + status
};
constexpr std::size_t MAX_PLACES = 4096;

struct PageRow {
  std::int64_t row;
  std::string started_at;
};

// Rows of the page as rowids with their start times, in statement order.
std::vector<PageRow> read_keys(SQLite::Database& db, const std::string& sql, const std::vector<SqlValue>& values) {
  SQLite::Statement st(db, sql);
  for (std::size_t i = 0; i < values.size(); ++i) bind_value(st, static_cast<int>(i + 1), values[i]);
  std::vector<PageRow> out;
  while (st.executeStep()) out.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString()});
  return out;
}

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  return list + "]";
}

const std::string& joined_page_sql() {
  static const std::string sql = "SELECT " + select_columns(COMMAND_LOG_ENTITY, "A_") + add_robot_columns_to_select() +
                                 " FROM json_each(?) AS \"page\" CROSS JOIN \"command_log\" ON "
                                 "\"command_log\".rowid = "
                                 "\"page\".\"value\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = "
                                 "\"command_log\".\"robot_id\" "
                                 "ORDER BY \"page\".\"key\"";
  return sql;
}

Result<std::vector<CommandLogWithRobot>> joined_rows(SQLite::Database& db, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<CommandLogWithRobot>{};
  return query_rows<CommandLogWithRobot>(db, joined_page_sql(), {id_list(ids)}, [](const RowReader& r) {
    return read_joined(r, &CommandLogWithRobot::log, &CommandLogWithRobot::robot);
  });
}

// The unfiltered and the status-filtered listing: the total from the kept counts, the page found
// from the nearest place an earlier page left (or from the far end when that is nearer). Nullopt
// when the file has no kept counts (a schema older than this build's).
std::optional<CommandLogPage> keyed_page(Connection& conn, SQLite::Database& db,
                                         const std::optional<std::string>& status, std::uint64_t limit,
                                         std::uint64_t offset) {
  std::int64_t generation = 0;
  std::uint64_t total = 0;
  try {
    SQLite::Statement gen(db,
                          "SELECT \"generation\" FROM \"command_log_generation\" WHERE "
                          "\"singleton_key\" = 1");
    if (!gen.executeStep()) return std::nullopt;
    generation = gen.getColumn(0).getInt64();
    SQLite::Statement count(db, status ? "SELECT COALESCE(SUM(\"live\"), 0) FROM "
                                         "\"command_log_live_count\" WHERE "
                                         "\"status\" = ?"
                                       : "SELECT COALESCE(SUM(\"live\"), 0) FROM "
                                         "\"command_log_live_count\"");
    if (status) count.bind(1, *status);
    count.executeStep();
    total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, count.getColumn(0).getInt64()));
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }

  CommandLogPage page;
  page.total = total;
  if (limit == 0 || offset >= total) return page;
  const std::uint64_t end = offset + std::min(limit, total - offset);

  auto& memory = conn.job_local<RememberedPlaces>();
  if (memory.generation != generation) {
    memory.by_listing.clear();
    memory.generation = generation;
  }
  auto& places = memory.by_listing[status ? "status:" + *status : std::string()];
  if (places.at.size() > MAX_PLACES) places.at.clear();

  const ListingOrder& order = status ? STATUS_ORDER : UNFILTERED_ORDER;
  // Numbered: ?1 and ?2 are the key of the row a page starts from, ?3 the status.
  std::string where = "\"command_log\".\"deleted_at\" IS NULL";
  if (status) where += " AND \"command_log\".\"status\" = ?3";
  const std::string keys = "SELECT \"command_log\".rowid, \"command_log\".\"started_at\" FROM \"command_log\" WHERE ";

  // The nearest place at or before the page's first row.
  std::uint64_t from = 0;
  const PageKey* key = nullptr;
  if (auto it = places.at.upper_bound(offset); it != places.at.begin()) {
    --it;
    from = it->first;
    key = &it->second;
  }
  std::vector<PageRow> rows;
  std::vector<SqlValue> v{key ? SqlValue(key->started_at) : SqlValue(), key ? SqlValue(key->row) : SqlValue(),
                          status ? SqlValue(*status) : SqlValue()};
  if (total - end < offset - from) {
    // Nearer the far end: walk from the oldest row and turn the rows round.
    v.emplace_back(clamp_to_i64(end - offset));
    v.emplace_back(clamp_to_i64(total - end));
    rows = read_keys(db, keys + where + order.oldest_first + " LIMIT ?4 OFFSET ?5", v);
    std::reverse(rows.begin(), rows.end());
  } else {
    v.emplace_back(clamp_to_i64(end - offset));
    v.emplace_back(clamp_to_i64(offset - from));
    rows = read_keys(db, keys + where + (key ? order.from_key : "") + order.newest_first + " LIMIT ?4 OFFSET ?5", v);
  }
  if (!rows.empty()) {
    places.at[offset] = PageKey{rows.front().started_at, rows.front().row};
    places.at[offset + rows.size() - 1] = PageKey{rows.back().started_at, rows.back().row};
  }

  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.row);
  auto items = joined_rows(db, ids);
  if (!items) throw std::runtime_error(items.error());
  page.items = std::move(*items);
  return page;
}

}  // namespace

Result<CommandLogPage> command_log_page(Connection& conn, const CommandLogQuery& q, std::uint64_t limit,
                                        std::uint64_t offset) {
  std::string where = "\"command_log\".\"deleted_at\" IS NULL";
  std::vector<SqlValue> values;
  auto add = [&](const char* condition, SqlValue v) {
    where += " AND ";
    where += condition;
    values.push_back(std::move(v));
  };
  if (q.robot_id) add("\"command_log\".\"robot_id\" = ?", *q.robot_id);
  if (q.owned_robot_id) add("\"command_log\".\"owned_robot_id\" = ?", *q.owned_robot_id);
  if (q.status) add("\"command_log\".\"status\" = ?", *q.status);
  if (q.command) add("\"command_log\".\"command\" LIKE ?", "%" + *q.command + "%");
  if (q.started_after) add("\"command_log\".\"started_at\" >= ?", *q.started_after);
  if (q.started_before) add("\"command_log\".\"started_at\" <= ?", *q.started_before);
  if (q.completed_after) add("\"command_log\".\"completed_at\" >= ?", *q.completed_after);
  if (q.completed_before) add("\"command_log\".\"completed_at\" <= ?", *q.completed_before);
  const bool keyed = !q.robot_id && !q.owned_robot_id && !q.command && !q.started_after && !q.started_before &&
                     !q.completed_after && !q.completed_before;

  // The join meets robot on its primary key, so it never changes the number of rows: the count and
  // the page's row ids come from command_log alone, and only the page's rows are joined, in the
  // order the ids were found. Other filters keep the plan they always had (the unary + keeps the
  // listing's indexes out of it), so no page changes; so does the listing on a file whose schema
  // has no kept counts yet.
  const std::string count_sql = "SELECT COUNT(*) FROM \"command_log\" WHERE " + where;
  const std::string ids_where = values.empty() ? where : "+" + where;
  const std::string ids_sql =
      "SELECT \"command_log\".rowid AS \"page_row\" FROM \"command_log\" "
      "WHERE " +
      ids_where + " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  return conn.run([&](SQLite::Database& db) -> Result<CommandLogPage> {
    if (keyed) {
      if (auto page = keyed_page(conn, db, q.status, limit, offset)) return std::move(*page);
    }
    CommandLogPage page;
    page.total = PELMOR_TRY(query_count(db, count_sql, values));
    std::vector<SqlValue> page_values = values;
    page_values.emplace_back(clamp_to_i64(limit));
    page_values.emplace_back(clamp_to_i64(offset));
    const auto ids =
        PELMOR_TRY(query_rows<std::int64_t>(db, ids_sql, page_values, [](const RowReader& r) -> Result<std::int64_t> {
          auto id = PELMOR_TRY(r.opt_i64("", "page_row"));
          return id.value_or(0);
        }));
    page.items = PELMOR_TRY(joined_rows(db, ids));
    return page;
  });
}

}  // namespace pelmor::db
