// Schema migrations: the final schema by structure, upgrades of older databases (every row and
// reference kept), the refusals with their texts, and one transaction per migration.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "database/command_log.hpp"
#include "database/database_manager.hpp"
#include "database/owned_robot.hpp"
#include "db_fixture.hpp"
#include "migration/migrator.hpp"

namespace pelmor::test {
namespace {

using migration::apply_pending_migrations;
using migration::migration_list;

// "name type [nn] [pk] [default=v]" per column.
std::vector<std::string> cols(std::initializer_list<std::string_view> specs) {
  // For example "state varchar nn default='queued'" becomes "state|varchar|1|'queued'|0": name,
  // type, not-null flag, default, key flag. The text has to agree field by field with what
  // schema_shape gives for a real table, since expect_schema_matches compares the two as plain
  // strings once they are lower-cased.
  std::vector<std::string> out;
  for (auto spec : specs) {
    std::istringstream in{std::string(spec)};
    std::string name, word, type;
    in >> name;
    // A column without markers is nullable, outside the key and has the default "NULL", so "name
    // varchar" gives "name|varchar|0|NULL|0".
    std::string nn = "0", pk = "0", dflt = "NULL";
    // Words that are no marker are joined with single spaces into the type, so "registration_date
    // TIMESTAMP WITH TIME ZONE nn" keeps its four-word type. As the spec is split at white space,
    // a default holding a space can't be written here: its tail would end up in the type.
    while (in >> word) {
      if (word == "nn")
        nn = "1";
      else if (word == "pk")
        pk = "1";
      else if (word.rfind("default=", 0) == 0)
        dflt = word.substr(8);
      else
        type += (type.empty() ? "" : " ") + word;
    }
    out.push_back(name + "|" + type + "|" + nn + "|" + dflt + "|" + pk);
  }
  return out;
}

// The schema after the last migration, written by hand and not derived from the migrations, so a
// changed migration shows up as a difference. Columns stand in table order, which is compared.
// Foreign keys read "column->table.column|on update|on delete", and indexes
// "name|unique|origin|columns", where origin is SQLite's pk, u (a UNIQUE constraint) or c (CREATE
// INDEX), and "<auto>" replaces the name of an index SQLite made itself. Keys and indexes may be
// listed in any order, because normalized sorts them.
std::map<std::string, TableShape> expected_schema() {
  std::map<std::string, TableShape> s;
  s["pelmor_migration_history"] = {
      cols({"version varchar nn pk", "applied_at bigint nn"}), {}, {"<auto>|1|pk|version"}};
  s["profile"] = {cols({"id varchar nn pk", "account_id varchar", "handle varchar nn", "name varchar", "image varchar",
                        "bio varchar", "created_at timestamp_with_timezone_text",
                        "updated_at timestamp_with_timezone_text", "deleted_at timestamp_with_timezone_text"}),
                  {},
                  {"<auto>|1|pk|id", "<auto>|1|u|handle"}};
  s["robot"] = {cols({"id varchar nn pk", "name varchar", "long_name varchar", "description varchar",
                      "short_description varchar", "image varchar", "github_url varchar",
                      "created_at timestamp_with_timezone_text", "updated_at timestamp_with_timezone_text",
                      "deleted_at timestamp_with_timezone_text", "robot_type varchar"}),
                {},
                {"<auto>|1|pk|id"}};
  // No profile_id here: the ninth migration takes it away by rebuilding the table. The CASCADE on
  // robot_id means that deleting a robot also deletes the owned robots made from it, which the
  // upgrade test relies on.
  s["owned_robot"] = {
      cols({"id TEXT nn pk", "robot_id TEXT nn", "nickname TEXT", "registration_date TIMESTAMP WITH TIME ZONE nn",
            "confirmation_date TIMESTAMP WITH TIME ZONE nn", "last_active_date TIMESTAMP WITH TIME ZONE nn",
            "created_at TIMESTAMP WITH TIME ZONE", "updated_at TIMESTAMP WITH TIME ZONE",
            "deleted_at TIMESTAMP WITH TIME ZONE"}),
      {"robot_id->robot.id|NO ACTION|CASCADE"},
      {"<auto>|1|pk|id", "idx_owned_robot_created_at|0|c|created_at",
       "idx_owned_robot_last_active_date|0|c|last_active_date", "idx_owned_robot_nickname_unique|1|c|nickname",
       "idx_owned_robot_registration_date|0|c|registration_date", "idx_owned_robot_robot_id|0|c|robot_id"}};
  s["sync_metadata"] = {
      cols({"id varchar nn pk", "last_sync_at timestamp_with_timezone_text", "sync_status varchar",
            "records_synced integer", "error varchar", "device_id varchar", "created_at timestamp_with_timezone_text",
            "updated_at timestamp_with_timezone_text", "deleted_at timestamp_with_timezone_text"}),
      {},
      {"<auto>|1|pk|id"}};
  // The three references are SET NULL, so a log row outlives the robot, owned robot or profile it
  // points at and merely loses the link.
  s["command_log"] = {
      cols({"id varchar nn pk", "command varchar nn", "description varchar", "status varchar nn", "exit_code integer",
            "output text", "error_message text", "robot_id varchar", "owned_robot_id varchar", "profile_id varchar",
            "execution_time_ms bigint", "started_at timestamp_with_timezone_text nn",
            "completed_at timestamp_with_timezone_text", "created_at timestamp_with_timezone_text",
            "updated_at timestamp_with_timezone_text", "deleted_at timestamp_with_timezone_text"}),
      {"owned_robot_id->owned_robot.id|NO ACTION|SET NULL", "profile_id->profile.id|NO ACTION|SET NULL",
       "robot_id->robot.id|NO ACTION|SET NULL"},
      {"<auto>|1|pk|id", "idx_command_log_owned_robot_id|0|c|owned_robot_id",
       "idx_command_log_profile_id|0|c|profile_id", "idx_command_log_robot_id|0|c|robot_id",
       "idx_command_log_started_at|0|c|started_at", "idx_command_log_status|0|c|status",
       "idx_command_log_deleted_at_started_at|0|c|deleted_at,started_at",
       "idx_command_log_deleted_at_status_started_at|0|c|deleted_at,status,started_at"}};
  s["command_log_live_count"] = {cols({"status varchar nn pk", "live bigint nn"}), {}, {"<auto>|1|pk|status"}};
  // An integer primary key is the rowid itself in SQLite and gets no index of its own, so the
  // index list is empty. The varchar key of command_log_live_count above does need one.
  s["command_log_generation"] = {cols({"singleton_key integer nn pk", "generation bigint nn"}), {}, {}};
  s["training_run"] = {
      cols({"id varchar nn pk",
            "name varchar",
            "description text",
            "model_name varchar",
            "dataset_name varchar",
            "training_config text",
            "status varchar nn",
            "current_step bigint",
            "total_steps bigint",
            "current_epoch integer",
            "total_epochs integer",
            "progress_percentage double",
            "loss double",
            "accuracy double",
            "learning_rate double",
            "validation_loss double",
            "validation_accuracy double",
            "batch_size integer",
            "num_workers integer",
            "seed integer",
            "output_dir varchar",
            "checkpoint_path varchar",
            "log_dir varchar",
            "gpu_count integer",
            "gpu_models text",
            "gpu_memory_used bigint",
            "gpu_utilization double",
            "multi_gpu boolean",
            "cpu_count integer",
            "memory_used bigint",
            "system_info text",
            "started_at timestamp_with_timezone_text",
            "completed_at timestamp_with_timezone_text",
            "duration_seconds bigint",
            "exit_code integer",
            "error_message text",
            "output_log text",
            "samples_per_second double",
            "steps_per_second double",
            "throughput double",
            "profile_id varchar",
            "robot_id varchar",
            "owned_robot_id varchar",
            "wandb_run_id varchar",
            "wandb_project varchar",
            "mlflow_run_id varchar",
            "tensorboard_url varchar",
            "created_at timestamp_with_timezone_text",
            "updated_at timestamp_with_timezone_text",
            "deleted_at timestamp_with_timezone_text"}),
      {"owned_robot_id->owned_robot.id|NO ACTION|SET NULL", "profile_id->profile.id|NO ACTION|SET NULL",
       "robot_id->robot.id|NO ACTION|SET NULL"},
      {"<auto>|1|pk|id", "idx_training_run_created_at|0|c|created_at",
       "idx_training_run_owned_robot_id|0|c|owned_robot_id", "idx_training_run_profile_id|0|c|profile_id",
       "idx_training_run_robot_id|0|c|robot_id", "idx_training_run_started_at|0|c|started_at",
       "idx_training_run_status|0|c|status", "idx_training_run_status_created_at|0|c|status,created_at"}};
  s["ai_model"] = {
      cols({"id varchar nn pk", "name varchar nn", "model_path varchar nn", "created_at timestamp_with_timezone_text",
            "updated_at timestamp_with_timezone_text", "deleted_at timestamp_with_timezone_text",
            "model_path_relative varchar", "latest_checkpoint bigint"}),
      {},
      {"<auto>|1|pk|id", "idx_ai_model_deleted_at_created_at|0|c|deleted_at,created_at"}};
  s["ai_model_live_count"] = {cols({"singleton_key integer nn pk", "live bigint nn"}), {}, {}};
  // The unique index on installation_id is needed as well as the key: dataset_metadata_upload
  // refers to that column, and SQLite accepts a foreign key only to a parent column that is a
  // primary key or has a unique index.
  s["installation_identity"] = {
      cols({"singleton_key integer nn pk", "installation_id varchar nn", "customer_id varchar",
            "created_at timestamp_with_timezone_text nn", "updated_at timestamp_with_timezone_text nn"}),
      {},
      {"<auto>|1|u|installation_id"}};
  s["dataset_metadata_upload_due_mark"] = {
      cols({"singleton_key integer nn pk", "marked_through timestamp_with_timezone_text"}), {}, {}};
  // The defaults matter to writers that leave these columns out: such a row starts as 'queued'
  // with no attempts and not marked due. String defaults keep their SQL quotes, as SQLite reports
  // them.
  s["dataset_metadata_upload"] = {
      cols({"id varchar nn pk", "installation_id varchar nn", "customer_id varchar", "robot_id varchar nn",
            "dataset_id varchar nn", "object_key varchar nn", "payload_sha256 varchar nn", "payload_json text nn",
            "state varchar nn default='queued'", "attempt_count integer nn default=0", "last_error text",
            "etag varchar", "next_attempt_at timestamp_with_timezone_text",
            "created_at timestamp_with_timezone_text nn", "updated_at timestamp_with_timezone_text nn",
            "uploaded_at timestamp_with_timezone_text", "due_marked boolean nn default=0"}),
      {"installation_id->installation_identity.installation_id|NO ACTION|RESTRICT"},
      {"<auto>|1|pk|id", "ix_dataset_metadata_upload_failed_due|0|c|created_at",
       "ix_dataset_metadata_upload_queued|0|c|created_at",
       "ix_dataset_metadata_upload_retry|0|c|next_attempt_at,created_at",
       "ix_dataset_metadata_upload_state|0|c|state,updated_at",
       "uq_dataset_metadata_upload_payload|1|c|installation_id,robot_id,dataset_id,payload_sha256"}};
  return s;
}

// Takes its argument by value, so the caller's map stays as it was. Both the actual and the
// expected schema must go through it, or the comparison would depend on the order in which keys
// and indexes are reported.
std::map<std::string, TableShape> normalized(std::map<std::string, TableShape> s) {
  // The whole column string is lower-cased, so names and defaults are compared without case too,
  // while foreign keys and indexes keep theirs. Column order is left alone: a column in the wrong
  // place is a real difference, since several statements here insert by position.
  for (auto& [_, t] : s) {
    std::sort(t.foreign_keys.begin(), t.foreign_keys.end());
    std::sort(t.indexes.begin(), t.indexes.end());
    // table_info shows the standard type words upper-cased; the declared word is compared without case.
    for (auto& c : t.columns)
      std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
  }
  return s;
}

// Compares both ways: first each expected table with the file, then the file's tables with the
// expected ones. The ASSERT leaves just this function when a table is missing, so the calling test
// goes on with its own checks after the failure is recorded.
void expect_schema_matches(SQLite::Database& db) {
  const auto actual = normalized(schema_shape(db));
  const auto expected = normalized(expected_schema());
  for (const auto& [name, shape] : expected) {
    auto it = actual.find(name);
    ASSERT_NE(it, actual.end()) << "missing table " << name;
    EXPECT_EQ(it->second.columns, shape.columns) << name;
    EXPECT_EQ(it->second.foreign_keys, shape.foreign_keys) << name;
    EXPECT_EQ(it->second.indexes, shape.indexes) << name;
  }
  // Without this pass a table that a migration forgot to drop, such as a leftover of a rebuild,
  // would go unnoticed.
  for (const auto& [name, _] : actual) EXPECT_TRUE(expected.contains(name)) << "unexpected table " << name;
}

// Read from the list itself, so comparing it with history shows that each migration was recorded
// once and in list order. What the names and the order ought to be is pinned separately, by the
// literal list in the MigrationList test.
std::vector<std::string> all_names() {
  std::vector<std::string> out;
  for (const auto& m : migration_list()) out.emplace_back(m.name);
  return out;
}

// Brings a fixture file to the state after the first `n` migrations, with the real steps.
std::unique_ptr<SQLite::Database> database_at(const std::filesystem::path& file, std::size_t n) {
  // The connection is handed to the caller, who must let it go before a test opens the file the
  // way a program does. Most callers use a block or a discarded result for that.
  auto db = open_raw(file);
  auto r = apply_pending_migrations(*db, n);
  // ADD_FAILURE and not ASSERT, because the ASSERT macros return without a value and can't be used
  // in a function that returns one. The caller still gets the connection, and the test is marked
  // failed.
  if (!r) ADD_FAILURE() << r.error();
  return db;
}

// m20250109_000001_drop_cart_item_table has the earliest date but stands seventh; sorting would
// run it first. The positions matter to this file as well: calls such as database_at(file, 8)
// count from the start of the list, so a migration inserted in the middle would move the state
// those tests begin from.
TEST(MigrationList, NamesInListOrderNeverSorted) {
  const std::vector<std::string> expected = {
      "m20250714_000601_initial_migration",
      "m20250715_000001_add_command_log_table",
      "m20250723_000001_add_training_run_table",
      "m20250724_000001_add_unique_nickname_index_to_owned_robot",
      "m20250725_000001_add_robot_type_to_robot",
      "m20250726_000001_add_command_log_foreign_key_indexes",
      "m20250109_000001_drop_cart_item_table",
      "m20250727_000001_add_owned_robot_indexes",
      "m20260219_000001_drop_owned_robot_profile_id",
      "m20260219_000002_add_ai_model_table",
      "m20260220_000001_add_ai_model_metadata",
      "m20260913_000001_add_dataset_sync_tables",
      "m20261215_000001_add_command_log_deleted_started_index",
      "m20261217_000001_add_command_log_paging_state",
      "m20261218_000001_add_dataset_metadata_upload_due_index",
      "m20261218_000002_add_ai_model_paging_state",
      "m20261224_000001_split_dataset_metadata_upload_due_index",
      "m20261225_000001_add_dataset_metadata_upload_failed_created_index",
      "m20261225_000002_add_dataset_metadata_upload_due_marks",
  };
  EXPECT_EQ(all_names(), expected);
}

TEST(Migrations, FreshDatabaseReachesCurrentSchemaAndSecondRunAppliesNothing) {
  TempHome home;
  auto db = open_raw(db_path(home));
  ASSERT_TRUE(apply_pending_migrations(*db));
  expect_schema_matches(*db);
  EXPECT_EQ(history(*db), all_names());
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
  // applied_at is read too, so a second run that deleted a history row and wrote it again with a
  // new time would be caught even though the names stayed the same.
  const auto before = rows(*db, "SELECT version, applied_at FROM pelmor_migration_history ORDER BY rowid");
  // SQLite counts the rows inserted, updated or deleted since the connection was opened, so both
  // readings must come from this same handle. An equal count shows that the second run wrote no
  // rows, even ones it might have put back.
  const auto changes_before = sqlite3_total_changes(db->getHandle());
  ASSERT_TRUE(apply_pending_migrations(*db));
  EXPECT_EQ(sqlite3_total_changes(db->getHandle()), changes_before);
  EXPECT_EQ(rows(*db, "SELECT version, applied_at FROM pelmor_migration_history ORDER BY rowid"), before);
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
}

// The eighth-migration database: owned robots still carry a profile, command logs and training runs
// point at them. Upgrading keeps every row and every reference.
TEST(Migrations, UpgradeFromEighthMigrationKeepsOwnedRobotsAndReferences) {
  TempHome home;
  {
    // Eight applied means the next one to run is the ninth, which drops owned_robot.profile_id.
    // The inner block closes this connection before the file is read again and then upgraded.
    auto db = database_at(db_path(home), 8);
    ASSERT_EQ(history(*db).size(), 8u);
    // The owned_robot rows are inserted by position into the old ten-column table, with the
    // profile second. They cover the shapes a copy could lose: o1 has a nickname, o2 is
    // soft-deleted, o3 is held by a training run. The log rows go from all references set (c1) to
    // none (c3).
    db->exec(
        "INSERT INTO profile (id, handle) VALUES ('p1', 'me');"
        "INSERT INTO robot (id, name, robot_type, created_at) VALUES ('r1', 'Tandrell', 'tandrell', "
        "'2025-07-14T09:30:15.123456700+00:00');"
        "INSERT INTO owned_robot VALUES ('o1', 'p1', 'r1', 'arm', '2025-07-14T09:30:15+00:00', "
        "'2025-07-14T09:30:15+00:00', '2025-07-14T09:30:15+00:00', '2025-07-14T09:30:15+00:00', NULL, NULL);"
        "INSERT INTO owned_robot VALUES ('o2', 'p1', 'r1', NULL, '2025-07-15T00:00:00+00:00', "
        "'2025-07-15T00:00:00+00:00', '2025-07-15T00:00:00+00:00', NULL, NULL, '2025-07-16T00:00:00+00:00');"
        "INSERT INTO owned_robot VALUES ('o3', 'p1', 'r1', NULL, '2025-07-15T00:00:00+00:00', "
        "'2025-07-15T00:00:00+00:00', '2025-07-15T00:00:00+00:00', NULL, NULL, NULL);"
        "INSERT INTO command_log (id, command, status, robot_id, owned_robot_id, profile_id, started_at) VALUES "
        "('c1', 'uv run tandrell-record', 'success', 'r1', 'o1', 'p1', '2025-07-14T10:00:00+00:00'),"
        "('c2', 'uv run tandrell-rollout', 'running', NULL, 'o2', NULL, '2025-07-14T11:00:00+00:00'),"
        "('c3', 'uv run tandrell-rollout', 'failed', NULL, NULL, NULL, '2025-07-14T12:00:00+00:00');"
        "INSERT INTO training_run (id, status, owned_robot_id, robot_id) VALUES ('t1', 'done', 'o3', 'r1');");
    // A row that already broke its key before the upgrade is copied as it is.
    db->exec("PRAGMA foreign_keys = OFF");
    // The robot 'gone' doesn't exist, so this insert is possible only with enforcement off. That
    // setting belongs to the connection and ends with it. The upgrade must accept o4, while
    // RebuildRefusesToCreateNewBrokenReferences shows that a reference broken by a migration is
    // refused.
    db->exec(
        "INSERT INTO owned_robot VALUES ('o4', 'p1', 'gone', 'orphan', '2025-07-15T00:00:00+00:00', "
        "'2025-07-15T00:00:00+00:00', '2025-07-15T00:00:00+00:00', NULL, NULL, NULL)");
  }
  // The columns are named, without profile_id and in the order of the rebuilt table, so the result
  // can be compared with a plain SELECT * after the upgrade. The lambda runs at once, and its
  // connection is gone before the manager starts.
  auto before = [&] {
    auto db = open_raw(db_path(home));
    return std::pair{rows(*db,
                          "SELECT id, robot_id, nickname, registration_date, confirmation_date, "
                          "last_active_date, created_at, updated_at, deleted_at FROM owned_robot ORDER BY id"),
                     rows(*db, "SELECT * FROM command_log ORDER BY id")};
  }();

  auto manager = db::database_manager_new(home.app_data());
  ASSERT_TRUE(manager) << manager.error();
  auto db = open_raw(db_path(home));
  expect_schema_matches(*db);
  EXPECT_EQ(history(*db), all_names());
  // o4 is among these rows, so its broken reference must come through unchanged too.
  EXPECT_EQ(rows(*db, "SELECT * FROM owned_robot ORDER BY id"), before.first);
  EXPECT_EQ(rows(*db, "SELECT * FROM command_log ORDER BY id"), before.second);
  // The reference most easily lost in a rebuild: with keys enforced, SQLite deletes a table's rows
  // before dropping it, and the SET NULL on training_run would then have cleared this one.
  EXPECT_EQ(scalar(*db, "SELECT owned_robot_id FROM training_run WHERE id='t1'"), "o3");

  // Enforcement is back on for the one connection: deleting a template cascades and clears references.
  auto conn = (*manager)->connection();
  // Deleted through the manager's connection, because enforcement is set per connection and it is
  // the manager's that is being tested. The other handle, db, just reads the result.
  auto r = conn->run([](SQLite::Database& d) -> Result<int> { return d.exec("DELETE FROM robot WHERE id = 'r1'"); });
  ASSERT_TRUE(r) << r.error();
  // o1, o2 and o3 go with r1. o4 stays, since its robot_id is 'gone' and no deleted row matches
  // it.
  EXPECT_EQ(rows(*db, "SELECT id FROM owned_robot ORDER BY id"), (std::vector<std::vector<std::string>>{{"o4"}}));
  // Two steps deep for c2: it never named r1 itself, but the cascade deletes o2 and that deletion
  // clears its owned_robot_id. All three log rows remain.
  EXPECT_EQ(
      rows(*db, "SELECT id, robot_id, owned_robot_id FROM command_log ORDER BY id"),
      (std::vector<std::vector<std::string>>{{"c1", "NULL", "NULL"}, {"c2", "NULL", "NULL"}, {"c3", "NULL", "NULL"}}));
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
}

TEST(Migrations, EveryIntermediateStateUpgradesToTheSameSchema) {
  // From an empty history up to the state after the thirteenth migration. Each round gets its own
  // home, so no file is carried over, and the trace names the starting point when a round fails.
  for (std::size_t n = 0; n <= 13; ++n) {
    SCOPED_TRACE(n);
    TempHome home;
    // The returned connection is dropped at the end of this statement, which closes the file
    // before it is opened again below.
    database_at(db_path(home), n);
    auto db = open_raw(db_path(home));
    ASSERT_TRUE(apply_pending_migrations(*db));
    expect_schema_matches(*db);
    EXPECT_EQ(history(*db), all_names());
  }
}

// A database brought to just before the migration named `name`.
std::unique_ptr<SQLite::Database> database_before(const std::filesystem::path& file, std::string_view name) {
  const auto& list = migration_list();
  // The position found equals the number of migrations that come before the name, so a name at
  // index 16 gives a database with sixteen applied. Looking it up by name keeps the caller right
  // when the list grows.
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.name == name; });
  // An unknown name is recorded as a failure; the distance below is then the full length of the
  // list, so the file is simply brought to the latest state.
  if (it == list.end()) ADD_FAILURE() << "no migration " << name;
  return database_at(file, static_cast<std::size_t>(it - list.begin()));
}

// Forty documents of one installation in every state, failed ones with no attempt time, one due at
// noon on 24 December 2026 and one not, created out of row order.
void write_queue_in_every_state(SQLite::Database& db) {
  // The identity has to come first, since every queue row refers to 'inst' by a foreign key.
  db.exec(
      "INSERT INTO installation_identity VALUES (1, 'inst', NULL, '2026-12-01T00:00:00+00:00', "
      "'2026-12-01T00:00:00+00:00')");
  // 'failed' stands twice, so sixteen of the forty rows are failed, at i % 5 of 1 and 4, enough to
  // meet all four attempt times.
  const char* states[] = {"queued", "failed", "completed", "uploading", "failed"};
  const char* next[] = {"NULL", "'2026-12-24T11:00:00+00:00'", "'2026-12-24T13:00:00+00:00'", "NULL"};
  // Five states against four attempt times give twenty combinations, so each occurs twice, at i
  // and i + 20. The day 1 + (i * 7) % 20 runs 1, 8, 15, 2 and so on through all twenty days before
  // repeating, so creation order differs from row order. Rows i and i + 20 also share their day,
  // which makes ties that a correct order must settle.
  for (int i = 0; i < 40; ++i) {
    // The dataset id differs per row because installation, robot, dataset and payload hash
    // together are unique in the queue. The doubled braces are fmt's escape and store an empty
    // JSON object.
    db.exec(fmt::format(
        "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, "
        "payload_sha256, payload_json, state, next_attempt_at, created_at, updated_at) VALUES ('u{}', 'inst', 'r', "
        "'d{}', 'k', 's', '{{}}', '{}', {}, '2026-12-{:02}T00:00:00+00:00', '2026-12-24T00:00:00+00:00')",
        i, i, states[i % 5], next[i % 4], 1 + (i * 7) % 20));
  }
}

// Every row of the queue in the columns it has now (later migrations add more), in id order.
std::vector<std::vector<std::string>> every_queue_row(SQLite::Database& db, const std::vector<std::string>& columns) {
  // The names are joined into the SQL unquoted, so they must come from queue_columns. Taking that
  // list before a migration and using it again afterwards leaves the added columns out of the
  // comparison.
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
  return rows(db, "SELECT " + list + " FROM dataset_metadata_upload ORDER BY id");
}

std::vector<std::string> queue_columns(SQLite::Database& db) {
  std::vector<std::string> out;
  for (auto& c : rows(db, "SELECT name FROM pragma_table_info('dataset_metadata_upload')")) out.push_back(c[0]);
  return out;
}

// A queue in every state, written under the one index of waiting rows: the split keeps every row,
// and the due rows read off the new indexes are the ones the old index gave, in its order.
TEST(Migrations, SplittingTheDueIndexKeepsTheQueueAndItsDueRows) {
  TempHome home;
  // INDEXED BY makes SQLite refuse the statement if it can't use that index, so the result surely
  // comes from it. The split removes this index, so the query can run only before the upgrade.
  // Times are compared as text, which gives time order here because they share one format and
  // offset.
  const std::string due_before =
      "SELECT id FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_due WHERE state IN ('queued', "
      "'failed') AND (state = 'queued' OR next_attempt_at IS NULL OR next_attempt_at <= "
      "'2026-12-24T12:00:00+00:00') ORDER BY created_at ASC";
  std::vector<std::vector<std::string>> due;
  {
    // Every migration before the split.
    auto db = database_before(db_path(home), "m20261224_000001_split_dataset_metadata_upload_due_index");
    write_queue_in_every_state(*db);
    // Twenty rows: the eight queued ones, and twelve of the sixteen failed ones. The other four
    // (u6, u14, u26 and u34) are to be tried at 13:00, after the noon used in the query.
    due = rows(*db, due_before);
    // Guards the comparison at the end, which two empty lists would pass.
    ASSERT_FALSE(due.empty());
  }
  auto db = open_raw(db_path(home));
  // Must be read before the migrations run, as the last of them adds due_marked, which the rows
  // had no value for until then.
  const auto columns = queue_columns(*db);
  const auto all_before = every_queue_row(*db, columns);
  ASSERT_TRUE(apply_pending_migrations(*db));
  expect_schema_matches(*db);
  EXPECT_EQ(every_queue_row(*db, columns), all_before);
  // Queued and failed rows now come from separate indexes, so their order has to be made again
  // over the union. The rowid, as seq, settles equal creation times: u0 and u20 are both of 1
  // December, and u0 must come first as before.
  const std::string due_after =
      "SELECT id, created_at, rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_queued "
      "WHERE state = 'queued' UNION ALL SELECT id, created_at, rowid AS seq FROM dataset_metadata_upload INDEXED BY "
      "ix_dataset_metadata_upload_retry WHERE state = 'failed' AND (next_attempt_at IS NULL OR next_attempt_at <= "
      "'2026-12-24T12:00:00+00:00') ORDER BY created_at, seq";
  std::vector<std::vector<std::string>> due_now;
  // created_at and seq were needed just for sorting; the old query gave the id alone.
  for (auto& r : rows(*db, due_after)) due_now.push_back({r[0]});
  EXPECT_EQ(due_now, due);
}

// The due marks on a queue written before them: every row kept, the failed rows with no attempt time
// marked and no timed one (the first pass marks those), and rows written afterwards marked by what
// the marks' time says, whichever way they become failed.
TEST(Migrations, DueMarksKeepTheQueueAndMarkOnlyWhatIsDueForTheirTime) {
  TempHome home;
  {
    auto db = database_before(db_path(home), "m20261225_000002_add_dataset_metadata_upload_due_marks");
    write_queue_in_every_state(*db);
  }
  auto db = open_raw(db_path(home));
  const auto columns = queue_columns(*db);
  const auto all_before = every_queue_row(*db, columns);
  ASSERT_TRUE(apply_pending_migrations(*db));
  expect_schema_matches(*db);
  EXPECT_EQ(every_queue_row(*db, columns), all_before);
  // Reads the marks through the index meant for them, so a row marked in the table but absent from
  // that index would be missing here. Ids are sorted as text, so u3 comes after u24 and before
  // u31.
  const std::string marked =
      "SELECT id FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_failed_due WHERE state = 'failed' "
      "AND due_marked = 1 ORDER BY id";
  auto ids = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : rows(*db, sql)) out.push_back(r[0]);
    return out;
  };
  // The migration marks u4, u11, u16, u19, u24, u31, u36 and u39. Failed rows with a time, such as
  // u1 at 11:00, stay unmarked although that time is before noon, because the marks have no time
  // yet.
  EXPECT_EQ(ids(marked), ids("SELECT id FROM dataset_metadata_upload WHERE state = 'failed' AND next_attempt_at IS "
                             "NULL ORDER BY id"));
  EXPECT_FALSE(ids(marked).empty());
  EXPECT_EQ(scalar(*db, "SELECT marked_through FROM dataset_metadata_upload_due_mark"), "NULL");

  // With the marks' time at noon: inserted, failed again, given a new time, leaving the failed state.
  db->exec("UPDATE dataset_metadata_upload_due_mark SET marked_through = '2026-12-24T12:00:00+00:00'");
  // Three sides of the rule on insert: n-due lies exactly on the marks' time and counts as due,
  // n-later is one second past it and doesn't, and n-queued isn't failed at all.
  db->exec(
      "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, payload_sha256, "
      "payload_json, state, next_attempt_at, created_at, updated_at) VALUES ('n-due', 'inst', 'r', 'n1', 'k', 's', "
      "'{}', 'failed', '2026-12-24T12:00:00+00:00', '2026-12-30T00:00:00+00:00', '2026-12-30T00:00:00+00:00'), "
      "('n-later', 'inst', 'r', 'n2', 'k', 's', '{}', 'failed', '2026-12-24T12:00:01+00:00', "
      "'2026-12-30T00:00:00+00:00', '2026-12-30T00:00:00+00:00'), ('n-queued', 'inst', 'r', 'n3', 'k', 's', '{}', "
      "'queued', NULL, '2026-12-30T00:00:00+00:00', '2026-12-30T00:00:00+00:00')");
  // Both become failed by an update with a time before noon: u3 from uploading and n-queued from
  // queued. They must be marked just like a row inserted as failed.
  db->exec(
      "UPDATE dataset_metadata_upload SET state = 'failed', next_attempt_at = '2026-12-24T11:00:00+00:00' WHERE "
      "id IN ('u3', 'n-queued')");
  // Marked for having no time: given one after noon, then one leaving the failed state.
  db->exec("UPDATE dataset_metadata_upload SET next_attempt_at = '2026-12-24T13:00:00+00:00' WHERE id = 'u11'");
  db->exec("UPDATE dataset_metadata_upload SET state = 'uploading' WHERE id = 'u4'");
  // The eight marked by the migration, less u11 (now due after noon) and u4 (no longer failed),
  // plus n-due, n-queued and u3.
  EXPECT_EQ(ids(marked),
            (std::vector<std::string>{"n-due", "n-queued", "u16", "u19", "u24", "u3", "u31", "u36", "u39"}));
}

TEST(Migrations, DuplicateNicknamesAreRefusedAndNothingIsLost) {
  TempHome home;
  {
    // Three applied is the state just before the unique nickname index. Only o1 and o2 clash; o3
    // and o4 have no nickname, and SQLite lets a unique index hold several NULLs.
    auto db = database_at(db_path(home), 3);
    db->exec(
        "INSERT INTO profile (id, handle) VALUES ('p1', 'me');"
        "INSERT INTO robot (id) VALUES ('r1');"
        "INSERT INTO owned_robot (id, profile_id, robot_id, nickname, registration_date, confirmation_date, "
        "last_active_date) VALUES ('o1','p1','r1','arm','x','x','x'), ('o2','p1','r1','arm','x','x','x'), "
        "('o3','p1','r1',NULL,'x','x','x'), ('o4','p1','r1',NULL,'x','x','x');");
  }
  auto manager = db::database_manager_new(home.app_data());
  ASSERT_FALSE(manager);
  // 2067 is SQLite's extended code for a broken UNIQUE constraint. The full text is compared, so a
  // change in how errors are wrapped shows up here as well.
  EXPECT_EQ(
      manager.error(),
      "Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname");
  auto db = open_raw(db_path(home));
  // Still three: the failed migration left no history row. The missing robot_type below shows that
  // the fifth, which would have succeeded by itself, wasn't run past the failure.
  EXPECT_EQ(history(*db).size(), 3u);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM owned_robot"), "4");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('robot') WHERE name='robot_type'"), "0");
  // Every later start refuses the same way.
  auto again = db::database_manager_new(home.app_data());
  // The refusal must not change the file in a way that lets the next start through or makes it
  // fail with another message.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), manager.error());
}

TEST(Migrations, MissingMiddleMigrationRunsAloneAndLast) {
  TempHome home;
  {
    auto db = database_at(db_path(home), migration_list().size());
    // Forgets one migration out of the middle while the twelve after it stay recorded, so pending
    // ones can't be found by looking at the last history row alone.
    db->exec("DELETE FROM pelmor_migration_history WHERE version = 'm20250109_000001_drop_cart_item_table'");
    // The table is made again so that the migration has something to remove; its index and rows
    // check that they don't stand in the way.
    db->exec("CREATE TABLE cart_item (id varchar PRIMARY KEY, quantity integer)");
    db->exec("CREATE INDEX idx_cart_item_q ON cart_item (quantity)");
    db->exec("INSERT INTO cart_item VALUES ('a', 1), ('b', 2)");
  }
  auto db = open_raw(db_path(home));
  ASSERT_TRUE(apply_pending_migrations(*db));
  // tbl_name, and not name, also finds the indexes that belong to the table.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'cart_item'"), "0");
  const auto h = history(*db);
  ASSERT_EQ(h.size(), migration_list().size());
  // History is in the order of application, so the oldest name by date now stands last.
  EXPECT_EQ(h.back(), "m20250109_000001_drop_cart_item_table");
  expect_schema_matches(*db);
}

TEST(Migrations, UnknownHistoryNamesRefuseEverything) {
  const std::string line1 =
      "Migration file of version 'm20990101_000001_future' is missing, this migration has been applied but its file "
      "is missing";
  const std::string line_case =
      "Migration file of version 'M20250714_000601_initial_migration' is missing, this migration has been applied "
      "but its file is missing";
  // `extra` holds the names added to a history of three real migrations, in the order they are
  // inserted.
  struct Case {
    std::vector<std::string> extra;
    std::string expected;
  };
  // The upper-case M is a different name, though the lower-case one is known and applied: names
  // are compared with case. With two unknown names there is one prefix and a line for each, in the
  // order of history; sorted by bytes, the M line would come first.
  const std::vector<Case> cases = {
      {{"m20990101_000001_future"}, "Custom Error: " + line1},
      {{"m20990101_000001_future", "M20250714_000601_initial_migration"}, "Custom Error: " + line1 + "\n" + line_case},
      {{"M20250714_000601_initial_migration"}, "Custom Error: " + line_case},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TempHome home;
    {
      auto db = database_at(db_path(home), 3);
      for (const auto& name : c.extra) db->exec("INSERT INTO pelmor_migration_history VALUES ('" + name + "', 1)");
    }
    auto manager = db::database_manager_new(home.app_data());
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error(), c.expected);
    auto db = open_raw(db_path(home));
    // Neither the unknown names nor the three known ones were touched, and nothing was added. The
    // check has to come before the first pending migration, or the fifth would have left
    // robot_type behind.
    EXPECT_EQ(history(*db).size(), 3u + c.extra.size());
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('robot') WHERE name='robot_type'"), "0");
  }
}

// A failing migration leaves nothing of itself behind (one transaction with its history row), so a
// later start is not stuck on a half-applied step.
TEST(Migrations, FailingStepLeavesNoTraceAndLaterMigrationsDoNotRun) {
  // `at` is both the number of migrations applied beforehand and the index of the one that must
  // fail, so 5 makes the sixth run into the prepared obstacle.
  struct Case {
    const char* what;
    std::size_t at;
    const char* prepare;
    const char* error;
    const char* absent;  // an object the failed step must not have left behind
  };
  // Each obstacle hits a different kind of step: creating an index, adding a column, and copying
  // rows in a rebuild. In the third the error comes from the copy of o1, not from the table being
  // there already, and 1555 is SQLite's code for a repeated primary key. A null `absent` skips
  // that check.
  const std::vector<Case> cases = {
      {"hand-made index before the command-log indexes", 5,
       "CREATE INDEX idx_command_log_owned_robot_id ON command_log (owned_robot_id)",
       "Execution Error: error returned from database: (code: 1) index idx_command_log_owned_robot_id already exists",
       "idx_command_log_robot_id"},
      {"robot_type already present", 4, "ALTER TABLE robot ADD COLUMN robot_type varchar",
       "Execution Error: error returned from database: (code: 1) duplicate column name: robot_type", nullptr},
      {"half-done rebuild left owned_robot_new behind", 8,
       "INSERT INTO profile (id, handle) VALUES ('p', 'h');"
       "INSERT INTO robot (id) VALUES ('r');"
       "INSERT INTO owned_robot (id, profile_id, robot_id, registration_date, confirmation_date, last_active_date) "
       "VALUES ('o1','p','r','x','x','x');"
       "CREATE TABLE owned_robot_new (id TEXT NOT NULL PRIMARY KEY, robot_id TEXT, nickname TEXT, registration_date "
       "TEXT, confirmation_date TEXT, last_active_date TEXT, created_at TEXT, updated_at TEXT, deleted_at TEXT);"
       "INSERT INTO owned_robot_new (id) VALUES ('o1');",
       "Execution Error: error returned from database: (code: 1555) UNIQUE constraint failed: owned_robot_new.id",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    {
      auto db = database_at(db_path(home), c.at);
      db->exec(c.prepare);
    }
    // Taken after the obstacle is in place and through a connection of its own that closes at
    // once, so the later comparison expects the hand-made object to be still there and nothing
    // more.
    const auto shape_before = [&] {
      auto db = open_raw(db_path(home));
      return schema_shape(*db);
    }();
    auto manager = db::database_manager_new(home.app_data());
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error(), c.error);
    auto db = open_raw(db_path(home));
    // The count equals `at`, so neither the failed migration nor any later one was recorded.
    EXPECT_EQ(history(*db).size(), c.at);
    EXPECT_EQ(schema_shape(*db), shape_before);
    if (c.absent) {
      EXPECT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + c.absent + "'"), "0");
    }
  }
}

// Migrations applied together in one start share a transaction: one that fails is undone alone,
// and the ones before it in the same start stay applied and recorded.
TEST(Migrations, AFailureAmongMigrationsOfOneStartKeepsTheOnesBeforeIt) {
  TempHome home;
  auto db = database_at(db_path(home), 2);
  // A copy, so the two steps added below stay inside this test and the shared list is unchanged.
  std::vector<migration::Migration> list = migration_list();
  list.push_back(migration::Migration{"m20990101_000001_good",
                                      [](migration::SchemaManager& sm) { return sm.execute("CREATE TABLE good (x)"); },
                                      [](migration::SchemaManager&) { return Result<void>{}; }});
  // Fails in its second statement on purpose: half_done has been created by then, so its absence
  // afterwards shows that the step was rolled back as a whole.
  list.push_back(migration::Migration{"m20990101_000002_bad",
                                      [](migration::SchemaManager& sm) -> Result<void> {
                                        if (auto r = sm.execute("CREATE TABLE half_done (x)"); !r) return r;
                                        return sm.execute("INSERT INTO no_such_table VALUES (1)");
                                      },
                                      [](migration::SchemaManager&) { return Result<void>{}; }});
  auto r = apply_pending_migrations(*db, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Execution Error: error returned from database: (code: 1) no such table: no_such_table");
  // The built-in migrations and the good step, but not the bad one. This differs from losing
  // everything done in the start, which would leave the two names from database_at.
  auto names = all_names();
  names.push_back("m20990101_000001_good");
  EXPECT_EQ(history(*db), names);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'good'"), "1");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'"), "0");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'command_log_live_count'"), "1");
  // Enforcement must be back after a failed run too, since the connection can still be used.
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
}

TEST(Migrations, RebuildRefusesToCreateNewBrokenReferences) {
  // A custom step that drops a referenced row while keys are off must not commit.
  TempHome home;
  // Thirteen applied is past the rebuild of owned_robot, so the row below has nine values and no
  // profile.
  auto db = database_at(db_path(home), 13);
  db->exec(
      "INSERT INTO robot (id) VALUES ('r1');"
      "INSERT INTO owned_robot VALUES ('o1','r1',NULL,'x','x','x',NULL,NULL,NULL);");
  std::vector<migration::Migration> list = migration_list();
  // The final `true` has the step run with foreign keys off. With them on, deleting r1 would
  // cascade to o1 and leave no broken reference; with them off, o1 is left pointing at nothing,
  // and the check before the commit must find it.
  list.push_back(migration::Migration{"m20990101_000001_bad_rebuild",
                                      [](migration::SchemaManager& sm) { return sm.execute("DELETE FROM robot"); },
                                      [](migration::SchemaManager&) { return Result<void>{}; }, true});
  auto r = apply_pending_migrations(*db, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Execution Error: foreign key check failed after migration m20990101_000001_bad_rebuild: table owned_robot "
            "refers to missing rows of robot");
  // The robot is back, so the deletion was undone. The checks below show that keys are enforced
  // again and that the built-in migrations, but not the bad step, are recorded.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM robot"), "1");
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(history(*db).size(), migration_list().size());
}

// Child: waits for the go, then starts on the folder as a program does; a failure's text goes to `out_fd`.
[[noreturn]] void start_on(const std::filesystem::path& folder, int go_fd, int out_fd) {
  // Blocks until the parent writes, so that both children reach the database at nearly the same
  // moment. A read of 0 bytes means that the parent closed the pipe without a go, and gives exit
  // status 2.
  char go = 0;
  if (read(go_fd, &go, 1) != 1) _exit(2);
  // The exit status tells the parent what happened: 0 for a start that worked, 3 for one that
  // failed with its text sent, 4 if the text couldn't be written. _exit skips the exit handlers
  // and buffered output copied from the parent, which would otherwise run a second time in the
  // child.
  auto m = db::database_manager_new(folder);
  if (m) _exit(0);
  const std::string& text = m.error();
  if (write(out_fd, text.data(), text.size()) < 0) _exit(4);
  _exit(3);
}

// Two programs (an instance and the dispatch tool, say) started at once on a folder with no database
// yet: each waits for the other's migrations instead of failing on its lock or redoing them, and
// both start on the whole schema, with nothing set aside. Several folders, to meet the overlaps.
TEST(Migrations, TwoProgramsStartingOnANewFolderAtOnceBothMigrateIt) {
  TempHome home;
  constexpr int ROUNDS = 100;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("folder " + std::to_string(round));
    // The folder isn't created here, so making it is part of what the two programs do at once.
    const std::filesystem::path folder = home.root() / ("data" + std::to_string(round));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    std::vector<int> outs;
    // One pipe per child carries its failure text, while both share the single go pipe.
    for (int p = 0; p < 2; ++p) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // If the child kept this end, its own copy would hold the go pipe open, and its read would
        // wait for good if the parent died before writing.
        close(go[1]);
        close(out[0]);
        // Doesn't return, so the child can't go on with the parent's loop and fork children of its
        // own.
        start_on(folder, go[0], out[1]);
      }
      // The parent's read below ends only when no write end is left open. Closing it before the
      // next fork also keeps the second child from inheriting the first one's.
      close(out[1]);
      pids.push_back(pid);
      outs.push_back(out[0]);
    }
    close(go[0]);
    // Two bytes, one for each child, as each reads a single one.
    ASSERT_EQ(write(go[1], "gg", 2), 2);  // both released together
    close(go[1]);
    std::vector<int> statuses;
    const bool ended = wait_for_children(pids, statuses, std::chrono::seconds(60));
    // Runs before `ended` is asserted, so that a timeout still shows each program's status and
    // text and the descriptors are closed. The texts can be read after the wait because a short
    // message fits into the pipe's buffer and doesn't hold up the child.
    for (std::size_t i = 0; i < pids.size(); ++i) {
      std::string text;
      char chunk[4096];
      // Reads until the end of the pipe or an error; a program that started well has sent nothing,
      // and its text stays empty.
      for (ssize_t n; (n = read(outs[i], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
      close(outs[i]);
      EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
          << "program " << i << " (status " << statuses[i] << "): " << text;
    }
    ASSERT_TRUE(ended) << "the programs did not finish";

    // A start that took the other's half-made file for a damaged one would have set it aside under
    // this name and begun anew, and the schema checks below would pass all the same.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with("pelmor-studio.db.corrupt-")) << e.path();
    EXPECT_FALSE(std::filesystem::exists(folder / db::RECOVERY_NOTICE_FILE_NAME));
    auto db = open_raw(folder / db::DATABASE_FILE_NAME);
    expect_schema_matches(*db);
    // Equal to the list, so no migration was recorded twice by the two programs.
    EXPECT_EQ(history(*db), all_names());
    // Both starts must end up with the same identity: the one that comes second has to find the
    // row and not add another.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM installation_identity"), "1");
    EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace pelmor::test
