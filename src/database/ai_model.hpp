#pragma once
// AI models (table "ai_model"): row, changeset, reads, soft delete, paging and the JSON forms
// (written, and read from a received record: "struct Model", 8 fields).
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "database/sql.hpp"

namespace pelmor::db {

struct AiModelRow {
  std::string id;
  std::string name;
  std::string model_path;
  std::optional<std::string> model_path_relative;
  std::optional<std::int64_t> latest_checkpoint;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<UtcTime> deleted_at;
  bool operator==(const AiModelRow&) const = default;
};

inline constexpr std::array<std::string_view, 8> AI_MODEL_COLUMNS = {
    "id", "name", "model_path", "model_path_relative", "latest_checkpoint", "created_at", "updated_at", "deleted_at"};
inline constexpr EntityDef AI_MODEL_ENTITY{"ai_model", AI_MODEL_COLUMNS};

struct AiModelChangeset {
  Entry<std::string> id, name, model_path;
  Entry<std::optional<std::string>> model_path_relative;
  Entry<std::optional<std::int64_t>> latest_checkpoint;
  Entry<std::optional<UtcTime>> created_at, updated_at, deleted_at;

  static AiModelChangeset from_row(const AiModelRow& r);  // every entry unchanged
  // Every field but id set: an update that writes the whole received record.
  static AiModelChangeset all_set_but_id(const AiModelRow& r);
  std::vector<ChangeEntry> entries() const;
};

// Field number 0..7 of an exact member name; nullopt for any other name.
std::optional<std::size_t> ai_model_column_from_str(std::string_view name);

AiModelChangeset new_ai_model(std::string name, std::string model_path, std::optional<std::string> model_path_relative,
                              std::optional<std::int64_t> latest_checkpoint);

DbResult<AiModelRow> ai_model_from_query_result(const RowReader& row, std::string_view prefix);
DbResult<AiModelRow> ai_model_insert(Connection& conn, AiModelChangeset cs);
DbResult<AiModelRow> ai_model_update(Connection& conn, AiModelChangeset cs);

// Live row by id (deleted_at IS NULL) / any row by id.
DbResult<std::optional<AiModelRow>> ai_model_find_live(Connection& conn, const std::string& id);
DbResult<std::optional<AiModelRow>> ai_model_find_any(Connection& conn, const std::string& id);
// Every row, deleted ones too (for the model-cache sync).
DbResult<std::vector<AiModelRow>> ai_model_list_all(Connection& conn);
// Sets deleted_at then updated_at to the clock; "None of the records are updated" for an unknown id.
DbResult<AiModelRow> ai_model_soft_delete(Connection& conn, const std::string& id);

struct AiModelPage {
  std::vector<AiModelRow> items;
  std::uint64_t total = 0;
};
// Live rows, newest created_at first (NULL created_at last); limit/offset clamped before binding.
DbResult<AiModelPage> ai_model_page(Connection& conn, std::uint64_t limit, std::uint64_t offset);

Json serialize_ai_model(const AiModelRow& r);

// Received record (object or 8-element array form).
std::expected<AiModelRow, std::string> decode_record(const Json& v, std::type_identity<AiModelRow>);

}  // namespace pelmor::db
