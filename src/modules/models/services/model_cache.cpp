/*
 * Keeps the ai_model table in step with the model folders on disk. A sync walks the cache root for
 * folders that look like models, indexes the existing rows by path, compares the two into a list
 * of inserts, updates and soft deletes, and applies that list in batched transactions. The folder
 * path as text joins a folder to its row, so a folder moved to a new path counts as one removal
 * and one insert. Planning only reads; the table changes in the last step. Both sync entry points
 * run under the mutex in ModelCacheSync.
 */
#include "modules/models/services/model_cache.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <SQLiteCpp/Transaction.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/text.hpp"
#include "database/ai_model.hpp"
#include "modules/models/services/download_marker.hpp"

namespace pelmor::models {

namespace {

// Rows written per transaction by a sync.
constexpr std::size_t SYNC_BATCH_ROWS = 2'000;

// The error_code overload turns a failure, such as a missing path, into false instead of an
// exception. is_file works the same way.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The whole name must be an optional sign and decimal digits: "005000" gives 5000 and "+5" gives
// 5, while "last", "12a" and "-" give nothing.
std::optional<std::int64_t> parse_step(const std::string& name) {
  std::size_t i = 0;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) {
    negative = name[i] == '-';
    ++i;
  }
  if (i == name.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is reachable.
  std::int64_t value = 0;
  for (; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it happens. Division rounds toward zero, so with value
    // -922337203685477580 the digit 8 still passes and reaches INT64_MIN, while the digit 9 gives
    // a limit of -922337203685477579 and is refused.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no signed 64-bit form, and negating INT64_MIN
    // would be undefined.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// A folder from which no marker is read counts as finished, so models that did not come through a
// download are still found.
bool download_unfinished(const fs::path& dir) {
  auto marker = read_download_marker(dir);
  return marker && !marker->complete;
}

// Any one of three signs is enough. An empty checkpoints folder is not one of them, since a
// numbered folder must be inside.
bool is_model(const fs::path& dir) {
  return latest_checkpoint_step(dir).has_value() || is_file(dir / "config.json") ||
         is_file(dir / "pretrained_model" / "config.json");
}

using DirKey = std::pair<dev_t, ino_t>;

// Device and inode identify a directory whatever path led to it. stat follows links, so a link and
// its target give the same key.
std::optional<DirKey> dir_key(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return DirKey{st.st_dev, st.st_ino};
}

}  // namespace

Result<fs::path> ai_model_cache_dir() {
  auto home = directory::get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  return *home / "ai_models";
}

std::optional<std::int64_t> latest_checkpoint_step(const fs::path& model_dir) {
  const fs::path dir = model_dir / "checkpoints";
  if (!is_dir(dir)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::int64_t> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    // Steps are compared as numbers, so "10000" beats "9000" although it sorts before it as text.
    // A read error partway through keeps the best step found so far.
    if (auto step = parse_step(name); step && (!best || *step > *best)) best = step;
  }
  return best;
}

// Compares the paths component by component and as written, without resolving links or "..". With
// root /c/ai_models, the folder /c/ai_models/org/net gives "org/net", and /other/net gives "net".
std::optional<std::string> relative_model_path(const fs::path& root, const fs::path& model_dir) {
  auto r = root.begin();
  auto m = model_dir.begin();
  bool under = true;
  for (; r != root.end(); ++r, ++m) {
    if (r->empty()) continue;  // a trailing separator
    if (m == model_dir.end() || *r != *m) {
      under = false;
      break;
    }
  }
  if (under) {
    fs::path rest;
    for (; m != model_dir.end(); ++m) {
      if (!m->empty()) rest /= *m;
    }
    std::string text = lossy_path_text(rest);
    // Empty text means the folder is the root itself; its own name is then used.
    if (!text.empty()) return text;
  }
  std::string name = model_dir.filename().native();
  if (!name.empty() && is_valid_utf8(name)) return name;
  return std::nullopt;
}

// Walks with an explicit stack, so deep trees do not use up the call stack. The root itself is not
// tested for being a model, only the folders below it.
std::vector<FoundModel> find_pretrained_models(const fs::path& root) {
  std::vector<FoundModel> found;
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return found;
  std::set<DirKey> visited;
  // The root is marked first, so a link pointing back to it does not start the walk again.
  if (auto k = dir_key(root)) visited.insert(*k);
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code lec;
    fs::directory_iterator it(dir, lec);
    if (lec) continue;
    for (; it != fs::directory_iterator(); it.increment(lec)) {
      if (lec) break;
      std::error_code sec;
      if (!it->is_directory(sec)) continue;
      const fs::path entry = it->path();
      const std::string name = entry.filename().native();
      if (!is_valid_utf8(name) || name.empty() || name[0] == '.') continue;
      // Neither listed nor entered, so a config.json that has already arrived is not mistaken for
      // a model. If such a folder has a live row, the sync soft-deletes it and restores it once
      // the download is complete.
      if (download_unfinished(entry)) continue;
      if (is_model(entry)) {
        found.push_back(FoundModel{name, lossy_path_text(entry)});
        // A model is not searched further, which keeps the folders inside its checkpoints from
        // being listed as models. This comes before the visited check, so a model linked under two
        // names is listed under both paths.
        continue;
      }
      auto key = dir_key(entry);
      if (!key || !visited.insert(*key).second) continue;  // unreadable, or reached again by a link
      stack.push_back(entry);
    }
  }
  // Directory order is unspecified; sorting gives the same list, and the same order of inserts,
  // for the same tree.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundModel& a, const FoundModel& b) { return a.path < b.path; });
  return found;
}

Result<ModelSyncResult> sync_ai_model_rows_from_cache(ModelCacheSync& sync, db::Connection& conn) {
  auto root = ai_model_cache_dir();
  if (!root) return std::unexpected("Custom Error: " + root.error());
  return sync_ai_model_rows_from_root(sync, conn, *root);
}

namespace {

// One change a sync makes to the table.
struct SyncWrite {
  enum class Kind { Insert, Update, Remove } kind;
  db::AiModelChangeset changes;
  std::string id;          // Remove only
  bool restoring = false;  // Update of a soft-deleted row
};

using RowsByPath = std::unordered_map<std::string, db::AiModelRow>;

// Every row by its folder; of rows sharing a path, the last read wins.
RowsByPath rows_by_path(std::vector<db::AiModelRow> rows) {
  RowsByPath index;
  index.reserve(rows.size());
  for (auto& row : rows) index.insert_or_assign(row.model_path, std::move(row));
  return index;
}

// The update that brings a found folder's row up to date, none when it already is.
std::optional<SyncWrite> update_for(const db::AiModelRow& row, const FoundModel& model,
                                    const std::optional<std::string>& relative, std::optional<std::int64_t> step) {
  auto cs = db::AiModelChangeset::from_row(row);
  bool changed = false;
  if (row.name != model.name) {
    cs.set(&db::AiModelRow::name, model.name);
    changed = true;
  }
  if (row.model_path_relative != relative) {
    cs.set(&db::AiModelRow::model_path_relative, relative);
    changed = true;
  }
  // Optionals are compared whole, so a checkpoint that has disappeared clears the column just as a
  // new one replaces it.
  if (row.latest_checkpoint != step) {
    cs.set(&db::AiModelRow::latest_checkpoint, step);
    changed = true;
  }
  const bool restoring = row.deleted_at.has_value();
  if (restoring) {
    cs.set(&db::AiModelRow::deleted_at, std::nullopt);
    changed = true;
  }
  if (!changed) return std::nullopt;
  // Set only after the early return above, so updated_at moves only when something else changed.
  cs.set(&db::AiModelRow::updated_at, utc_now());
  return SyncWrite{.kind = SyncWrite::Kind::Update, .changes = std::move(cs), .id = {}, .restoring = restoring};
}

// What the table needs to match the folders found: new folders inserted, changed ones updated,
// deleted ones restored, and live rows whose folder is gone soft-deleted.
std::vector<SyncWrite> plan_sync_writes(const fs::path& root, const std::vector<FoundModel>& models,
                                        const RowsByPath& index) {
  std::vector<SyncWrite> writes;
  writes.reserve(models.size());
  std::unordered_set<std::string> seen;
  seen.reserve(models.size());
  for (const auto& model : models) {
    // Recorded for each found folder, also when its row needs no write; otherwise the loop below
    // would remove rows that are up to date.
    seen.insert(model.path);
    const fs::path dir(model.path);
    const auto relative = relative_model_path(root, dir);
    const auto step = latest_checkpoint_step(dir);
    auto hit = index.find(model.path);
    if (hit == index.end()) {
      writes.push_back({.kind = SyncWrite::Kind::Insert,
                        .changes = db::new_ai_model(model.name, model.path, relative, step),
                        .id = {},
                        .restoring = false});
    } else if (auto update = update_for(hit->second, model, relative, step)) {
      writes.push_back(std::move(*update));
    }
  }
  for (const auto& [path, row] : index) {
    // Rows already soft-deleted are left alone. When the scan finds nothing, each live row is
    // soft-deleted.
    if (seen.contains(path) || row.deleted_at) continue;
    writes.push_back({.kind = SyncWrite::Kind::Remove, .changes = {}, .id = row.id, .restoring = false});
  }
  return writes;
}

// The sync never reads a written row back: its answer is only the counts.
Result<bool> apply_write(db::Connection& conn, const SyncWrite& w) {
  // The caller looks only at whether an error came back, not at the bool.
  switch (w.kind) {
    case SyncWrite::Kind::Insert:
      PELMOR_TRY_VOID(db::insert_row(conn, db::AI_MODEL_ENTITY, w.changes.entries()));
      return true;
    case SyncWrite::Kind::Update:
      return db::update_row(conn, db::AI_MODEL_ENTITY, w.changes.entries());
    case SyncWrite::Kind::Remove:
      return db::update_row(conn, db::AI_MODEL_ENTITY, db::ai_model_soft_delete_changes(w.id).entries());
  }
  return true;
}

void count_write(const SyncWrite& w, ModelSyncResult& done) {
  switch (w.kind) {
    case SyncWrite::Kind::Insert:
      ++done.added;
      break;
    case SyncWrite::Kind::Update:
      // A restored row counts twice: two changed rows and one restored row give updated 3 and
      // restored 1.
      if (w.restoring) ++done.restored;
      ++done.updated;
      break;
    case SyncWrite::Kind::Remove:
      ++done.removed;
      break;
  }
}

// One transaction per batch: a commit per row cost a disk sync per model, and bounded batches let
// other commands' jobs run in between. A failed batch is rolled back whole; the ones before it stay.
Result<ModelSyncResult> apply_sync_writes(db::Connection& conn, const std::vector<SyncWrite>& writes) {
  ModelSyncResult result;
  for (std::size_t begin = 0; begin < writes.size(); begin += SYNC_BATCH_ROWS) {
    // The last batch may be short: 4,500 writes run as 0 to 2,000, 2,000 to 4,000 and 4,000 to
    // 4,500.
    const std::size_t end = std::min(writes.size(), begin + SYNC_BATCH_ROWS);
    auto batch = conn.run([&](SQLite::Database& db) -> Result<ModelSyncResult> {
      SQLite::Transaction transaction(db);
      ModelSyncResult done;
      for (std::size_t i = begin; i < end; ++i) {
        // An error returns from the lambda before the commit, and the Transaction destructor then
        // rolls back. The statements use conn from inside its own run, so Connection must allow
        // that nesting.
        PELMOR_TRY_VOID(apply_write(conn, writes[i]));
        count_write(writes[i], done);
      }
      transaction.commit();
      return done;
    });
    // The caller then gets the error and no counts, even if earlier batches were committed. A
    // later sync finds those rows up to date and plans only the rest.
    PELMOR_TRY_VOID(batch);
    result.added += batch->added;
    result.updated += batch->updated;
    result.restored += batch->restored;
    result.removed += batch->removed;
  }
  return result;
}

}  // namespace

Result<ModelSyncResult> sync_ai_model_rows_from_root(ModelCacheSync& sync, db::Connection& conn, const fs::path& root) {
  std::lock_guard lock(sync.one_at_a_time);
  // The file work is done before the database is touched, so the writes hold the connection only
  // for the statements themselves.
  const std::vector<FoundModel> models = find_pretrained_models(root);
  auto rows = db::ai_model_list_all(conn);
  PELMOR_TRY_VOID(rows);
  const RowsByPath index = rows_by_path(std::move(*rows));
  // Planning still reads the checkpoints folder of each model, but it is finished before the first
  // transaction opens.
  return apply_sync_writes(conn, plan_sync_writes(root, models, index));
}

}  // namespace pelmor::models
