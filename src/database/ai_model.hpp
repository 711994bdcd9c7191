#pragma once
// AI models (table "ai_model"): row (described once, see row.hpp: also the changeset, the JSON form and
// the received record, "struct Model", 8 fields in object or array form), reads, soft delete, paging.
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "database/row.hpp"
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

  static constexpr std::string_view TABLE = "ai_model";
  static constexpr std::string_view RECORD_NAME = "Model";
  static constexpr auto fields() {
    using records::field;
    return std::tuple{field("id", &AiModelRow::id),
                      field("name", &AiModelRow::name),
                      field("model_path", &AiModelRow::model_path),
                      field("model_path_relative", &AiModelRow::model_path_relative),
                      field("latest_checkpoint", &AiModelRow::latest_checkpoint),
                      field("created_at", &AiModelRow::created_at),
                      field("updated_at", &AiModelRow::updated_at),
                      field("deleted_at", &AiModelRow::deleted_at)};
  }
};

inline constexpr EntityDef AI_MODEL_ENTITY = table_of<AiModelRow>;

using AiModelChangeset = Changeset<AiModelRow>;

// Every column set: new id, created_at then updated_at from two clock readings, deleted_at none.
AiModelChangeset new_ai_model(std::string name, std::string model_path, std::optional<std::string> model_path_relative,
                              std::optional<std::int64_t> latest_checkpoint);

inline Result<AiModelRow> ai_model_insert(Connection& conn, const AiModelChangeset& cs) { return insert(conn, cs); }
inline Result<AiModelRow> ai_model_update(Connection& conn, const AiModelChangeset& cs) { return update(conn, cs); }

// Live row by id (deleted_at IS NULL) / any row by id.
Result<std::optional<AiModelRow>> ai_model_find_live(Connection& conn, const std::string& id);
Result<std::optional<AiModelRow>> ai_model_find_any(Connection& conn, const std::string& id);
// Every row, deleted ones too (for the model-cache sync).
Result<std::vector<AiModelRow>> ai_model_list_all(Connection& conn);
// Sets deleted_at then updated_at to the clock; "None of the records are updated" for an unknown id.
Result<AiModelRow> ai_model_soft_delete(Connection& conn, const std::string& id);
// The soft delete's changes, for a caller that writes them without the read-back.
AiModelChangeset ai_model_soft_delete_changes(const std::string& id);

struct AiModelPage {
  std::vector<AiModelRow> items;
  std::uint64_t total = 0;
};
// Live rows, newest created_at first (NULL created_at last, rows of one time oldest row first); the
// total from the count the triggers keep; limit/offset clamped before binding.
Result<AiModelPage> ai_model_page(Connection& conn, std::uint64_t limit, std::uint64_t offset);

inline Json serialize_ai_model(const AiModelRow& r) { return records::encode(r); }

}  // namespace pelmor::db
