#include "modules/robot/services/rename_journal.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/fs_util.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "database/owned_robot.hpp"
#include "database/sql.hpp"
#include "services/directory/directory.hpp"

namespace pelmor::robot {

namespace {

constexpr const char* FOLDER = "nickname-rename";

// Row ids are ours (UUIDs); anything else would not be a plain file name.
bool plain_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> journal_path(const std::string& id) {
  auto folder = rename_journal_folder();
  if (!folder || !plain_id(id)) return std::nullopt;
  return *folder / (id + ".json");
}

enum class Side { Missing, Present };
Side side(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found ? Side::Missing : Side::Present;
}

std::optional<RenameJournal> read_journal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  RenameJournal r;
  r.id = j.value("id", std::string());
  r.old_nickname = j.value("old", std::string());
  r.new_nickname = j.value("new", std::string());
  for (const auto& m : j.value("moves", Json::array())) {
    if (!m.is_object()) continue;
    r.moves.push_back(
        {fs::path(m.value("from", std::string())), fs::path(m.value("to", std::string())), m.value("folder", false)});
  }
  return r;
}

}  // namespace

std::optional<fs::path> rename_journal_folder() {
  auto base = directory::app_data_dir();
  if (!base) return std::nullopt;
  return *base / FOLDER;
}

Result<void> write_rename_journal(const RenameJournal& journal) {
  auto path = journal_path(journal.id);
  if (!path) return std::unexpected(fmt::format("Failed to write the rename journal for robot '{}'", journal.id));
  Json moves = Json::array();
  for (const auto& m : journal.moves) {
    moves.push_back({{"from", m.from.string()}, {"to", m.to.string()}, {"folder", m.folder}});
  }
  const Json doc = {
      {"id", journal.id}, {"old", journal.old_nickname}, {"new", journal.new_nickname}, {"moves", std::move(moves)}};
  if (auto ec = create_dir_all(path->parent_path())) {
    return std::unexpected(
        fmt::format("Failed to create folder '{}': {}", lossy_path_text(path->parent_path()), os_error_text(ec)));
  }
  std::string text;
  try {
    text = doc.dump();
  } catch (const Json::exception&) {
    // A replaced byte would name another file at recovery: such a path is refused before any move.
    return std::unexpected(
        fmt::format("Failed to write the rename journal '{}': a path is not valid UTF-8", lossy_path_text(*path)));
  }
  if (auto ec = replace_file_durably(*path, text)) {
    return std::unexpected(
        fmt::format("Failed to write the rename journal '{}': {}", lossy_path_text(*path), os_error_text(ec)));
  }
  return {};
}

void remove_rename_journal(const std::string& id) {
  auto path = journal_path(id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) log_diagnostic("Failed to remove the rename journal '{}': {}", path->c_str(), ec.message());
}

RenameRecovery recover_nickname_renames(db::Connection& conn) {
  RenameRecovery out;
  auto folder = rename_journal_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) {
      fs::remove(entry.path(), ec);  // a journal never completed: nothing had moved yet
      continue;
    }
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  for (const auto& file : files) {
    ++out.journals;
    auto journal = read_journal(file);
    if (!journal || !plain_id(journal->id)) {
      out.failures.push_back(fmt::format("Unreadable rename journal '{}'", lossy_path_text(file)));
      continue;
    }
    auto row = db::read_row_by_id<db::OwnedRobotRow>(conn, db::OWNED_ROBOT_ENTITY, journal->id,
                                                     &db::owned_robot_from_query_result);
    if (!row) {
      out.failures.push_back(fmt::format("Rename journal '{}': {}", lossy_path_text(file), row.error()));
      continue;
    }
    // The row is written after every move: holding the new nickname, the moves all happened and
    // only the journal's removal was cut short; otherwise they are undone.
    const bool forward = *row && (*row)->nickname == journal->new_nickname;
    std::size_t failed = 0;
    auto move = [&](const fs::path& from, const fs::path& to) {
      if (side(from) == Side::Missing || side(to) == Side::Present) return;  // not made, or already made
      if (int err = move_no_replace(from, to); err != 0) {
        ++failed;
        out.failures.push_back(fmt::format("Failed to move '{}' to '{}': {}", lossy_path_text(from),
                                           lossy_path_text(to), os_error_text(err)));
      }
    };
    if (forward) {
      for (const auto& m : journal->moves) move(m.from, m.to);
    } else {
      for (auto it = journal->moves.rbegin(); it != journal->moves.rend(); ++it) move(it->to, it->from);
    }
    if (failed == 0) {
      fs::remove(file, ec);
      ++(forward ? out.rolled_forward : out.rolled_back);
    }
  }
  return out;
}

}  // namespace pelmor::robot
