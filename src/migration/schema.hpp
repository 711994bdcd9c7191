#pragma once
// Renders the schema statements in their SQLite forms: identifiers double-quoted, values inline,
// column clauses in the order given with PRIMARY KEY last, table indexes then foreign keys after the columns.
#include <initializer_list>
#include <string>
#include <string_view>

#include "migration/migrator.hpp"

namespace pelmor::migration::schema {

// Declared types of the column type words.
inline constexpr std::string_view STRING = "varchar";
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view INTEGER = "integer";
inline constexpr std::string_view BIG_INTEGER = "bigint";
inline constexpr std::string_view DOUBLE = "double";
inline constexpr std::string_view DECIMAL = "real";
inline constexpr std::string_view BOOLEAN = "boolean";
inline constexpr std::string_view TIMESTAMP = "timestamp_with_timezone_text";
inline constexpr std::string_view UUID = "uuid_text";

inline constexpr std::string_view NOT_NULL = "NOT NULL";
inline constexpr std::string_view UNIQUE = "UNIQUE";

std::string quoted(std::string_view name);
// "name" type clause... [PRIMARY KEY]
std::string column(std::string_view name, std::string_view type, std::initializer_list<std::string_view> clauses = {},
                   bool primary_key = false);
// FOREIGN KEY ("c") REFERENCES "t" ("r") ON DELETE <action>
std::string foreign_key(std::string_view col, std::string_view table, std::string_view ref_col,
                        std::string_view on_delete);
// CREATE TABLE IF NOT EXISTS "t" ( d1, d2, ... )
std::string create_table(std::string_view table, std::initializer_list<std::string> definitions);
std::string create_index(std::string_view name, std::string_view table, std::initializer_list<std::string_view> columns,
                         bool unique = false);
std::string drop_index(std::string_view name);
std::string drop_table(std::string_view table, bool if_exists = false);
std::string add_column(std::string_view table, const std::string& definition);
std::string drop_column(std::string_view table, std::string_view column);

// Runs the statements one at a time, stopping at the first failure.
Result<void> run_all(SchemaManager& sm, std::initializer_list<std::string> statements);

}  // namespace pelmor::migration::schema

namespace pelmor::migration {
// One function per migration, each in its own file named after it.
Migration m20250714_000601_initial_migration();
Migration m20250715_000001_add_command_log_table();
Migration m20250723_000001_add_training_run_table();
Migration m20250724_000001_add_unique_nickname_index_to_owned_robot();
Migration m20250725_000001_add_robot_type_to_robot();
Migration m20250726_000001_add_command_log_foreign_key_indexes();
Migration m20250109_000001_drop_cart_item_table();
Migration m20250727_000001_add_owned_robot_indexes();
Migration m20260219_000001_drop_owned_robot_profile_id();
Migration m20260219_000002_add_ai_model_table();
Migration m20260220_000001_add_ai_model_metadata();
Migration m20260913_000001_add_dataset_sync_tables();
Migration m20261215_000001_add_command_log_deleted_started_index();
Migration m20261217_000001_add_command_log_paging_state();
Migration m20261218_000001_add_dataset_metadata_upload_due_index();
Migration m20261218_000002_add_ai_model_paging_state();
Migration m20261224_000001_split_dataset_metadata_upload_due_index();
Migration m20261225_000001_add_dataset_metadata_upload_failed_created_index();
Migration m20261225_000002_add_dataset_metadata_upload_due_marks();
}  // namespace pelmor::migration
