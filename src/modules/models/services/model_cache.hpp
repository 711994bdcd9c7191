#pragma once
// The local model cache ("ai_models" under the LeRobot cache home): finding the policy folders in it
// and keeping the ai_model table in step with them. Blocking file and database work; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/connection.hpp"
#include "modules/models/models/download_status.hpp"

namespace pelmor::models {

namespace fs = std::filesystem;

struct FoundModel {
  std::string name;
  std::string path;  // full path, lossy text
  bool operator==(const FoundModel&) const = default;
};

// <LeRobot cache home>/ai_models, or "Could not determine home directory". Nothing is created.
Result<fs::path> ai_model_cache_dir();

// Policy folders below `root` at any depth, sorted by path bytes. Never fails: unreadable folders and
// entries are passed over, a folder reached again through a link is not walked twice, and a folder
// whose download has not finished (see download_marker.hpp) is not a model yet.
std::vector<FoundModel> find_pretrained_models(const fs::path& root);

// The largest signed 64-bit number naming a folder in <model>/checkpoints.
std::optional<std::int64_t> latest_checkpoint_step(const fs::path& model_dir);

// The model folder's path below the root, else its own name, else nothing.
std::optional<std::string> relative_model_path(const fs::path& root, const fs::path& model_dir);

// One sync at a time of the application (a shared state of the models feature), so overlapping
// callers cannot insert the same folder twice.
struct ModelCacheSync {
  static constexpr const char* STATE_NAME = "ModelCacheSync";
  std::mutex one_at_a_time;
};

// Scans the cache, then inserts, updates, restores and soft-deletes rows, in transactions of at most
// a few thousand rows each, holding `sync` throughout.
Result<ModelSyncResult> sync_ai_model_rows_from_cache(ModelCacheSync& sync, db::Connection& conn);
// The same over a given cache root (tests and the benchmark).
Result<ModelSyncResult> sync_ai_model_rows_from_root(ModelCacheSync& sync, db::Connection& conn, const fs::path& root);

}  // namespace pelmor::models
