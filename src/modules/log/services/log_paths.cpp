/*
 * Gathers the log lines the kiosk shows and shortens the app's own paths in them. kiosk_named_logs
 * decides which files outside the log folder belong to the robot's logs, and both the tail and the
 * clearing use its list, so what is shown is also what gets cleared. The tail reads the lines
 * first and then passes each through shorten_app_paths with the folders that could be resolved.
 * The shortening works on the lines in memory, so the files are left as they are.
 */
#include "modules/log/services/log_paths.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/directory.hpp"
#include "command/app_context.hpp"
#include "services/log/log_folder.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor {

namespace {

// The characters that close a path in a log line. A ':' is not among them, so a suffix such as
// ":12" stays with the name.
bool ends_path(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ')' || c == ']' || c == ',' || c == ';';
}

// The last name of a path, trailing '/' and one closing '.' of a sentence left out of the search.
std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without a slash the whole text is the name. The loop above keeps at least one character, so
  // back() is never called on an empty view.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Copies the line to out piece by piece, replacing the earliest folder match each time. With the
// folder /home/robot/project, the line: open "/home/robot/project/logs/a.log" failed is matched at
// index 6, the path runs to the closing quote, and the result is: open "a.log" failed.
std::string shorten_app_paths(std::string_view line, const std::vector<std::string>& folders) {
  std::vector<std::string_view> by_length;
  // Skips empty and relative entries, and also "/" alone, which would match at every slash. The
  // views point into folders, which outlives them here.
  for (const auto& f : folders)
    if (f.size() > 1 && f.front() == '/') by_length.emplace_back(f);
  // The longest first, so a folder inside another is matched as itself.
  std::sort(by_length.begin(), by_length.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t found = std::string_view::npos, found_len = 0;
    for (const auto f : by_length) {
      // Tries later places in the line when a hit turns out to be part of a longer name: for
      // /data/app, the text /data/app2 is passed over and a following /data/app/x is still found.
      for (auto pos = line.find(f, at); pos != std::string_view::npos; pos = line.find(f, pos + 1)) {
        const std::size_t after = pos + f.size();
        // Only the folder itself or a path below it, never a longer name that starts the same.
        if (after < line.size() && line[after] != '/' && !ends_path(line[after])) continue;
        // Strictly less, so of two folders that match at the same place the one tried first, the
        // longer, is kept.
        if (pos < found) {
          found = pos;
          found_len = f.size();
        }
        // The first valid place of this folder is enough, as the search starts again from at after
        // each replacement.
        break;
      }
    }
    if (found == std::string_view::npos) break;
    // Starts behind the folder's name, so characters inside the folder that would end a path, such
    // as a space, do not cut it short.
    std::size_t end = found + found_len;
    while (end < line.size() && !ends_path(line[end])) ++end;
    out.append(line.substr(at, found - at));
    out.append(last_name(line.substr(found, end - found)));
    // Goes on behind the replaced path; end is always past found, so each round moves forward and
    // the loop ends.
    at = end;
  }
  out.append(line.substr(std::min(at, line.size())));
  return out;
}

std::vector<std::filesystem::path> kiosk_named_logs(AppContext& app, const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> also;
  auto root = directory::get_project_root(app.base_dir());
  // When dir is the project's own logs folder, these files are already among its files, and
  // listing them again would show their lines twice. The comparison is on the path text only and
  // does not resolve links.
  if (!root || root->lexically_normal() / "logs" == dir.lexically_normal()) return also;
  also.push_back(*root / "logs" / "manual-drive.log");
  // The torque log is listed under the KioskHost run kind; without a path for it, only the
  // manual-drive log is returned.
  if (auto torque = runs::session_log_path(app.base_dir(), RunKind::KioskHost)) also.push_back(*torque);
  return also;
}

std::uint64_t clear_kiosk_named_logs(AppContext& app, const std::filesystem::path& dir) {
  std::uint64_t removed = 0;
  // A file that is missing or cannot be removed is not counted and does not stop the others.
  for (const auto& p : kiosk_named_logs(app, dir)) removed += ::unlink(p.c_str()) == 0 ? 1 : 0;
  return removed;
}

Result<std::vector<std::string>> kiosk_log_tail(AppContext& app, const std::filesystem::path& dir, std::uint64_t total,
                                                std::uint64_t per_file) {
  const std::vector<std::filesystem::path> also = kiosk_named_logs(app, dir);
  std::vector<std::string> folders;
  // Each folder is optional: one that cannot be resolved is left out, and its paths then stay
  // whole unless they lie under another folder of the list.
  if (auto root = directory::get_project_root(app.base_dir())) folders.push_back(root->string());
  if (auto data = app.app_data_dir()) folders.push_back(data->string());
  if (auto lerobot = directory::get_lerobot_home_dir()) folders.push_back(lerobot->string());
  auto lines = tail_logs_and_files(dir, also, total, per_file);
  if (!lines) return lines;
  // Runs after both limits have been applied, so it changes the text of the lines but not how many
  // there are.
  for (auto& l : *lines) l = shorten_app_paths(l, folders);
  return lines;
}

}  // namespace pelmor
