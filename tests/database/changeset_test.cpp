// A table is its row description plus its queries: the changeset, insert, update and select all come
// from the description. Checked on a table of the test's own in a real file, with every statement
// SQLite is handed recorded, and on the owned-robot table, whose statements the command log and the
// rename journal rely on.
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/database_manager.hpp"
#include "database/owned_robot.hpp"
#include "database/row.hpp"
#include "db_fixture.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::db;

// Every column kind the layer reads, and a default the schema fills in.
struct GadgetRow {
  std::string id;
  std::string label;
  std::optional<std::string> note;
  std::optional<std::int32_t> count;
  std::optional<std::int64_t> size;
  UtcTime seen_at;
  std::optional<UtcTime> deleted_at;
  // Whole rows are compared with this, so a read-back that loses or alters one column fails the
  // tests.
  bool operator==(const GadgetRow&) const = default;

  // Has to match the table made in SetUp(), because the generated statements quote this name.
  static constexpr std::string_view TABLE = "gadget";
  static constexpr std::string_view RECORD_NAME = "Gadget";
  // The order here is the order of columns in the generated statements and of the items in
  // entries(). The tests count on it: position 3 is count and position 6 is deleted_at.
  static constexpr auto fields() {
    using records::field;
    return std::tuple{field("id", &GadgetRow::id),
                      field("label", &GadgetRow::label),
                      field("note", &GadgetRow::note),
                      field("count", &GadgetRow::count),
                      field("size", &GadgetRow::size),
                      field("seen_at", &GadgetRow::seen_at),
                      field("deleted_at", &GadgetRow::deleted_at)};
  }
};
using GadgetChangeset = Changeset<GadgetRow>;

// The statements SQLite starts, as the layer wrote them (parameters unexpanded).
class StatementLog {
 public:
  // SQLite is given the address of this object as the callback's context, so the log has to stay
  // where it is for as long as the trace is on.
  explicit StatementLog(Connection& conn) : m_conn(conn) {
    auto on = m_conn.run([this](SQLite::Database& d) -> Result<int> {
      // SQLITE_TRACE_STMT fires when a prepared statement starts to run, so a statement that is
      // prepared and never stepped does not show up.
      return sqlite3_trace_v2(d.getHandle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
    });
    // A run() that fails yields -1, which differs from SQLITE_OK, so both kinds of failure are
    // caught here.
    EXPECT_EQ(on.value_or(-1), SQLITE_OK);
  }
  // An empty mask with a null callback ends the trace. Without this the connection would go on
  // calling record() with a pointer to a destroyed log.
  ~StatementLog() {
    (void)m_conn.run(
        [](SQLite::Database& d) -> Result<int> { return sqlite3_trace_v2(d.getHandle(), 0, nullptr, nullptr); });
  }
  // A copy would not be the object registered with SQLite, and its destructor would switch off the
  // trace of the first one.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // Hands over what was recorded and leaves the list empty, so each expectation sees just the
  // statements run since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_seen, {});
  }

 private:
  // It is static because SQLite takes a plain C function pointer; the log comes back through the
  // context argument. For this event the last argument is the SQL text, which is copied into a
  // string here because the log keeps it after the callback returns.
  static int record(unsigned, void* self, void*, void* text) {
    auto* log = static_cast<StatementLog*>(self);
    std::lock_guard lock(log->m_mutex);
    log->m_seen.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  // Must outlive the log, since the destructor still runs a call on it.
  Connection& m_conn;
  // Guards m_seen between record() and take(), whichever thread the statement runs on.
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

// Same columns in the same order as GadgetRow::fields(), each qualified by its table. A column
// added there has to be added here too.
const std::string GADGET_COLUMNS =
    R"("gadget"."id", "gadget"."label", "gadget"."note", "gadget"."count", "gadget"."size", "gadget"."seen_at", )"
    R"("gadget"."deleted_at")";
// The read-back that insert() and update() send after their write, and the lone statement of an
// update with nothing set.
const std::string GADGET_BY_ID = "SELECT " + GADGET_COLUMNS + R"( FROM "gadget" WHERE "gadget"."id" = ? LIMIT 1)";

class Changesets : public ::testing::Test {
 protected:
  // The label default and the nullable note are what the insert test relies on when it leaves both
  // columns out. The table is made before a StatementLog exists, so this statement is in none of
  // the logs.
  void SetUp() override {
    auto c = Connection::open(m_home.root() / "gadgets.db");
    ASSERT_TRUE(c) << c.error();
    m_conn = *c;
    auto made = execute(*m_conn,
                        "CREATE TABLE gadget (id TEXT PRIMARY KEY NOT NULL, label TEXT NOT NULL DEFAULT 'unnamed', "
                        "note TEXT, count INTEGER, size INTEGER, seen_at TEXT NOT NULL, deleted_at TEXT)");
    ASSERT_TRUE(made) << made.error();
  }
  Connection& conn() { return *m_conn; }

  // The values are picked to be awkward to store: both quote characters in the note, a negative
  // count, a size of 2^40 that does not fit in 32 bits, and a time with a quarter-second fraction.
  // deleted_at stays empty, so a null is stored as well.
  static GadgetRow gadget(std::string id) {
    GadgetRow g;
    g.id = std::move(id);
    g.label = "clamp";
    g.note = "it's \"quoted\"";
    g.count = -3;
    g.size = std::int64_t{1} << 40;
    g.seen_at = from_civil(2025, 7, 14, 10, 30, 0, 250'000'000);
    return g;
  }

  // Declared before m_conn, so that on teardown the fixture lets go of its connection first and of
  // the directory after it.
  TempHome m_home;
  std::shared_ptr<Connection> m_conn;
};

TEST_F(Changesets, StatesAndEntriesFollowTheDescription) {
  const GadgetRow g = gadget("g1");
  struct Case {
    const char* what;
    GadgetChangeset cs;
    std::vector<EntryState> states;
  };
  using enum EntryState;
  // keep() records a value as Unchanged and set() records it as Set. Setting std::nullopt is still
  // Set: it asks for NULL to be written, unlike a column that was never mentioned.
  GadgetChangeset some;
  some.keep(&GadgetRow::id, "g1");
  some.set(&GadgetRow::count, 7);
  some.set(&GadgetRow::deleted_at, std::nullopt);
  GadgetChangeset undone = GadgetChangeset::all_set(g);
  undone.unset(&GadgetRow::label);
  undone.unset(&GadgetRow::size);
  const Case cases[] = {
      {"empty", GadgetChangeset{}, {NotSet, NotSet, NotSet, NotSet, NotSet, NotSet, NotSet}},
      {"from a row",
       GadgetChangeset::from_row(g),
       {Unchanged, Unchanged, Unchanged, Unchanged, Unchanged, Unchanged, Unchanged}},
      {"a new row", GadgetChangeset::all_set(g), {Set, Set, Set, Set, Set, Set, Set}},
      {"a whole received record", GadgetChangeset::all_set_but_id(g), {Unchanged, Set, Set, Set, Set, Set, Set}},
      {"a key and two columns, in any order", some, {Unchanged, NotSet, NotSet, Set, NotSet, NotSet, Set}},
      {"columns taken out", undone, {Set, NotSet, Set, Set, NotSet, Set, Set}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = c.cs.entries();
    // There is one entry for each described column, even those not set, which is why the states
    // can be compared by position.
    ASSERT_EQ(entries.size(), table_columns<GadgetRow>.size());
    std::vector<EntryState> states;
    for (const auto& e : entries) {
      states.push_back(e.state);
      // A column not set carries no value to bind.
      if (e.state == NotSet) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(e.value));
      }
    }
    EXPECT_EQ(states, c.states);
  }
  // Values are bound in their stored kinds.
  const auto whole = GadgetChangeset::all_set(g).entries();
  // Positions follow fields(): 0 is id, 3 count, 4 size, 5 seen_at and 6 deleted_at. The 32-bit
  // count is widened to 64 bits. The empty deleted_at holds monostate just as a NotSet column
  // does, so only the state tells a NULL to write from a column to skip.
  EXPECT_EQ(std::get<std::string>(whole[0].value), "g1");
  EXPECT_EQ(std::get<std::int64_t>(whole[3].value), -3);
  EXPECT_EQ(std::get<std::int64_t>(whole[4].value), std::int64_t{1} << 40);
  EXPECT_EQ(std::get<UtcTime>(whole[5].value), g.seen_at);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(whole[6].value));
  EXPECT_EQ(some.value(&GadgetRow::count), 7);
  EXPECT_TRUE(some.is_set(&GadgetRow::count));
  // The id was given with keep(), so it has a value but does not count as set.
  EXPECT_FALSE(some.is_set(&GadgetRow::id));
  EXPECT_EQ(some.state(&GadgetRow::label), NotSet);
}

TEST_F(Changesets, InsertUpdateAndSelectComeFromTheDescription) {
  StatementLog log(conn());
  const GadgetRow g = gadget("g1");
  // insert() returns the row as read back from the table, so the comparison with g covers the full
  // trip through storage, including the fraction of a second and the 2^40 size.
  auto stored = insert(conn(), GadgetChangeset::all_set(g));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, g);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            R"(INSERT INTO "gadget" ("id", "label", "note", "count", "size", "seen_at", "deleted_at") )"
                            "VALUES (?, ?, ?, ?, ?, ?, ?)",
                            GADGET_BY_ID}));

  // A column not set takes the schema default.
  GadgetChangeset unnamed = GadgetChangeset::all_set(gadget("g2"));
  // Leaving label out of the statement is what lets the schema default apply; binding NULL instead
  // would break its NOT NULL rule. The note has no default and comes back empty.
  unnamed.unset(&GadgetRow::label);
  unnamed.unset(&GadgetRow::note);
  auto second = insert(conn(), unnamed);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->label, "unnamed");
  EXPECT_EQ(second->note, std::nullopt);
  // Only the INSERT is compared, but take() drops the read-back too, so the cases below start from
  // an empty log.
  EXPECT_EQ(log.take().front(),
            R"(INSERT INTO "gadget" ("id", "count", "size", "seen_at", "deleted_at") VALUES (?, ?, ?, ?, ?))");

  // The change is applied to the changeset and expect to the expected row, so each case states on
  // its own what should end up in the table.
  struct Case {
    const char* what;
    std::function<void(GadgetChangeset&)> change;
    std::function<void(GadgetRow&)> expect;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"nothing set: no write, the stored row comes back", [](GadgetChangeset&) {}, [](GadgetRow&) {}, {GADGET_BY_ID}},
      {"only the set columns, in column order",
       [](GadgetChangeset& cs) {
         // Set in the reverse of the column order on purpose: the UPDATE must still name count
         // before deleted_at.
         cs.set(&GadgetRow::deleted_at, from_civil(2026, 1, 2));
         cs.set(&GadgetRow::count, std::nullopt);
       },
       [](GadgetRow& r) {
         r.deleted_at = from_civil(2026, 1, 2);
         r.count = std::nullopt;
       },
       {R"(UPDATE "gadget" SET "count" = ?, "deleted_at" = ? WHERE "id" = ?)", GADGET_BY_ID}},
      // Unchanged entries holding other values than the table's are not written.
      {"stale unchanged values stay unwritten",
       [](GadgetChangeset& cs) {
         // The stored label is "clamp" and the expected row keeps it, so writing "stale" would
         // fail both the row comparison and the statement text.
         cs.keep(&GadgetRow::label, "stale");
         cs.set(&GadgetRow::note, "fresh");
       },
       [](GadgetRow& r) { r.note = "fresh"; },
       {R"(UPDATE "gadget" SET "note" = ? WHERE "id" = ?)", GADGET_BY_ID}},
  };
  // Carried from case to case, because the cases write to the same row and each starts from what
  // the one before left; their order matters.
  GadgetRow current = *stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GadgetChangeset cs = GadgetChangeset::from_row(current);
    c.change(cs);
    c.expect(current);
    auto updated = update(conn(), cs);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, current);
    EXPECT_EQ(log.take(), c.statements);
  }

  // The key alone names the row; an unknown key and a missing key are refused.
  GadgetChangeset by_key;
  // The changeset is not built from a row: the kept id goes only into the WHERE clause, and size
  // is the single column written. The label read back is still the schema default from the insert
  // above.
  by_key.keep(&GadgetRow::id, "g2");
  by_key.set(&GadgetRow::size, std::int64_t{5});
  auto sized = update(conn(), by_key);
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_EQ(sized->size, 5);
  EXPECT_EQ(sized->label, "unnamed");
  // Replaces the key while size stays Set, so there is something to write but no row that matches.
  by_key.keep(&GadgetRow::id, "no-such");
  auto unknown = update(conn(), by_key);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "None of the records are updated");
  GadgetChangeset keyless = GadgetChangeset::all_set(gadget("g3"));
  // Every column but the key is set, so the refusal can only be about the missing id, and its
  // message names that column.
  keyless.unset(&GadgetRow::id);
  auto refused = insert(conn(), keyless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Attribute id is NotSet");
  (void)log.take();

  // Plain selects read every described column, values bound in order.
  auto found = first_of(select_rows<GadgetRow>(conn(), R"( WHERE "gadget"."size" = ? LIMIT 1)", {std::int64_t{5}}));
  // Two layers are checked: the outer one says whether the query ran, the inner one whether it
  // found a row. No match is an empty inner value and not an error, as the next lookup shows.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "g2");
  auto none = first_of(select_rows<GadgetRow>(conn(), R"( WHERE "gadget"."id" = ?)", {std::string("nope")}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto all = select_rows<GadgetRow>(conn(), R"( ORDER BY "gadget"."id")", {});
  ASSERT_TRUE(all);
  // Just g1 and g2: neither the update with an unknown key nor the refused insert left a row
  // behind.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "SELECT " + GADGET_COLUMNS + R"( FROM "gadget" WHERE "gadget"."size" = ? LIMIT 1)",
                            "SELECT " + GADGET_COLUMNS + R"( FROM "gadget" WHERE "gadget"."id" = ?)",
                            "SELECT " + GADGET_COLUMNS + R"( FROM "gadget" ORDER BY "gadget"."id")"}));
}

// The owned-robot statements as they have always been sent.
TEST(ChangesetStatements, OwnedRobotStatementsKeepTheirText) {
  TempHome home;
  auto manager = database_manager_new(home.app_data());
  ASSERT_TRUE(manager) << manager.error();
  Connection& conn = *(*manager)->connection();
  // The owned robot made below refers to this id. The log starts after it, so neither this insert
  // nor the opening of the database is recorded.
  auto robot = execute(conn, R"(INSERT INTO "robot" ("id") VALUES (?))", {std::string("r1")});
  ASSERT_TRUE(robot) << robot.error();
  StatementLog log(conn);
  const std::string by_id =
      R"(SELECT "owned_robot"."id", "owned_robot"."robot_id", "owned_robot"."nickname", )"
      R"("owned_robot"."registration_date", "owned_robot"."confirmation_date", "owned_robot"."last_active_date", )"
      R"("owned_robot"."created_at", "owned_robot"."updated_at", "owned_robot"."deleted_at" FROM "owned_robot" )"
      R"(WHERE "owned_robot"."id" = ? LIMIT 1)";

  // Only the nickname is set here, yet the INSERT names all nine columns, because
  // new_owned_robot() already sets the others, empty ones included.
  OwnedRobotChangeset cs = new_owned_robot("r1");
  cs.set(&OwnedRobotRow::nickname, "arm");
  auto o = owned_robot_insert(conn, cs);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->nickname, "arm");
  EXPECT_EQ(log.take(), (std::vector<std::string>{R"(INSERT INTO "owned_robot" ("id", "robot_id", "nickname", )"
                                                  R"("registration_date", "confirmation_date", "last_active_date", )"
                                                  R"("created_at", "updated_at", "deleted_at") )"
                                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                                  by_id}));

  // A rename: the key as read, two columns set.
  OwnedRobotChangeset rename;
  rename.keep(&OwnedRobotRow::id, o->id);
  rename.set(&OwnedRobotRow::nickname, "gripper");
  rename.set(&OwnedRobotRow::updated_at, from_civil(2026, 3, 4));
  auto renamed = owned_robot_update(conn, rename);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->nickname, "gripper");
  // The rename never mentioned this column; it is filled in because the update returns the row
  // read back by id.
  EXPECT_EQ(renamed->registration_date, o->registration_date);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            R"(UPDATE "owned_robot" SET "nickname" = ?, "updated_at" = ? WHERE "id" = ?)", by_id}));

  auto found = owned_robot_find_live_by_nickname(conn, "gripper");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *renamed);
  // Takes the SELECT up to its WHERE from by_id, so the column list is written out once and only
  // the condition differs.
  EXPECT_EQ(log.take(), (std::vector<std::string>{by_id.substr(0, by_id.find(" WHERE ")) +
                                                  R"( WHERE "owned_robot"."nickname" = ? AND )"
                                                  R"("owned_robot"."deleted_at" IS NULL LIMIT 1)"}));
}

}  // namespace
}  // namespace pelmor::test
