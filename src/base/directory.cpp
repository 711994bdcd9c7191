/*
 * Works out where the program's folders and files lie, from the environment, the password database
 * and a base folder held by the caller. Project paths all go through one search for the root and
 * add their fixed parts to it. Per-robot, calibration and model paths start from the cache home
 * instead, and names from outside pass validation before they are joined to it. A failure at any
 * step is handed up unchanged.
 */
#include "base/directory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace pelmor::directory {

namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}
}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
  // A relative XDG_DATA_HOME is ignored and the home folder is used instead.
  if (auto x = env_path("XDG_DATA_HOME"); x && x->is_absolute()) return *x / APP_IDENTIFIER;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / APP_IDENTIFIER;
}

bool is_development_build() {
#ifdef PELMOR_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

Result<fs::path> get_dev_project_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(fmt::format("Failed to get current directory: {}", os_error_text(ec)));
  // Only a root such as "/" has no relative part; its parent_path() would be "/" again, so it is
  // refused. From /work/app/src the result is /work/app.
  if (!cwd.has_relative_path()) return std::unexpected(std::string("Failed to get parent directory"));
  return cwd.parent_path();
}

bool has_runtime_module(const fs::path& candidate) {
  std::error_code ec;
  // An error while looking, such as a denied folder, counts as not found, so the search goes on to
  // the next candidate.
  return fs::exists(candidate / "modules" / "lerobot-pelmor", ec) && !ec;
}

// A development build takes the parent of the current folder without looking for the runtime
// module. Otherwise the first candidate that holds the module wins: the base folder, then the
// environment variable, then the kiosk folder. Each one is noted in `tried` before its test, so
// the failure text lists them in search order.
Result<fs::path> get_project_root(const BaseDir& base) {
  if (is_development_build()) return get_dev_project_root();
  std::string tried;
  auto add = [&tried](const std::string& c) {
    if (!tried.empty()) tried += ", ";
    tried += debug_quote(c);
  };
  // get() returns a copy made under the lock, so a set() from another thread cannot change the
  // folder between the test and the return.
  if (const auto dir = base.get()) {
    add(lossy_path_text(*dir));
    if (has_runtime_module(*dir)) return *dir;
  }
  if (const auto env = env_text("TANDRELL_PROJECT_ROOT")) {
    std::string v = trim_unicode(*env);
    // A blank value is skipped and does not appear among the folders tried.
    if (!v.empty()) {
      add(v);
      if (has_runtime_module(v)) return fs::path(v);
    }
  }
  add(std::string(KIOSK_PROJECT_DIR));
  if (has_runtime_module(fs::path(KIOSK_PROJECT_DIR))) return fs::path(KIOSK_PROJECT_DIR);
  return std::unexpected(fmt::format(
      "Project root not found. Expected modules/lerobot-pelmor in one of: [{}]. Set TANDRELL_PROJECT_ROOT to override.",
      tried));
}

Result<fs::path> get_lerobot_runtime_dir(const BaseDir& base) {
  auto root = get_project_root(base);
  PELMOR_TRY_VOID(root);
  return *root / "modules" / "lerobot-pelmor";
}

Result<fs::path> get_runtime_python_path(const BaseDir& base) {
  auto rt = get_lerobot_runtime_dir(base);
  PELMOR_TRY_VOID(rt);
  return *rt / ".venv" / "bin";
}

Result<fs::path> get_runtime_scripts_dir(const BaseDir& base) { return get_runtime_python_path(base); }

// The root search looks only for lerobot-pelmor, so a path returned here does not show that this
// module's folder exists.
Result<fs::path> get_dataset_sync_module_dir(const BaseDir& base) {
  auto root = get_project_root(base);
  PELMOR_TRY_VOID(root);
  return *root / "modules" / "lerobot-dataset-sync";
}

Result<fs::path> get_lerobot_home_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("Could not determine home directory"));
  return *home / ".cache" / "huggingface" / "lerobot";
}

namespace {
// Characters that draw nothing: two names that differ only by them look the same on screen.
bool is_invisible_character(char32_t cp) {
  return cp == 0x00AD || cp == 0x034F || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 || cp == 0x17B5 || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0x3164 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFF8) ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}
}  // namespace

// The checks run on the trimmed text, and that text is returned. Callers must build paths from the
// result, not from the value they passed in.
Result<std::string> validate_path_segment(std::string_view value, std::string_view field) {
  std::string v = trim_unicode(value);
  if (v.empty()) return std::unexpected(fmt::format("{} cannot be empty", field));
  if (v == "." || v == "..")
    return std::unexpected(fmt::format("Invalid {}: relative path segment is not allowed", field));
  // The explicit length keeps the NUL in the set; without it the view would end before that
  // character.
  if (v.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected(fmt::format("Invalid {}: path separators and null bytes are not allowed", field));
  if (v.find(':') != std::string::npos)
    return std::unexpected(fmt::format("Invalid {}: ':' is not allowed in path segments", field));
  // Goes by code points, not bytes: U+00C0 is stored as C3 80, and its second byte alone would
  // look like a control character.
  for (std::size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    i += utf8_char_at(v, i, cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return std::unexpected(fmt::format("Invalid {}: control characters are not allowed", field));
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
      return std::unexpected(fmt::format("Invalid {}: bidirectional control characters are not allowed", field));
    if (is_invisible_character(cp))
      return std::unexpected(fmt::format("Invalid {}: invisible characters are not allowed", field));
  }
  // A name that a program reads as an option, or a shell or tool expands, is not one folder.
  if (v.front() == '-') return std::unexpected(fmt::format("Invalid {}: a leading '-' is not allowed", field));
  if (v.find_first_of("*?[]{}") != std::string::npos)
    return std::unexpected(fmt::format("Invalid {}: glob characters are not allowed", field));
  return v;
}

std::string nickname_file_name(std::string_view nickname) {
  std::string s = trim_unicode(nickname);
  const std::size_t at = s.find_first_not_of('@');
  // For "@@" or an empty name there is no other character, and substr(npos) would throw. "@@ada"
  // gives "ada".
  return at == std::string::npos ? std::string() : s.substr(at);
}

// The comparison is exact, including case. A new shared folder under the cache home needs an entry
// here, or a robot could take its name.
bool is_reserved_cache_folder(std::string_view name) {
  static constexpr std::array<std::string_view, 5> RESERVED = {"calibration", "settings", "pairing", "ai_models",
                                                               "pelmor-studio"};
  return std::find(RESERVED.begin(), RESERVED.end(), name) != RESERVED.end();
}

Result<std::string> validate_nickname(std::string_view nickname, AtSigns at, std::string_view field) {
  // The path check trims again after the '@' signs are gone, so with Strip "@ ada" becomes "ada".
  // The reserved names are compared with this final form: Strip refuses "@settings", while Keep
  // lets it through as a different folder.
  auto name = validate_path_segment(at == AtSigns::Strip ? nickname_file_name(nickname) : nickname, field);
  if (!name) return name;
  // Moving or writing under one of these would touch every robot's calibration, settings or models.
  if (is_reserved_cache_folder(*name))
    return std::unexpected(fmt::format("Invalid {}: '{}' names one of the cache home's own folders", field, *name));
  return name;
}

Result<std::string> validate_robot_type(std::string_view robot_type) {
  return validate_path_segment(robot_type, "robot_type");
}

namespace {
// Uses the default AtSigns::Keep, so a leading '@' stays part of the robot's folder name.
Result<fs::path> per_robot_file(std::string_view nickname, std::string_view file) {
  auto nick = validate_nickname(nickname);
  PELMOR_TRY_VOID(nick);
  auto home = get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  return *home / *nick / file;
}
}  // namespace

Result<fs::path> get_config_path(std::string_view nickname) { return per_robot_file(nickname, "config.json"); }

Result<fs::path> get_remote_config_path(std::string_view nickname) {
  return per_robot_file(nickname, "remote_config.json");
}

Result<fs::path> get_calibration_file_path(std::string_view robot_type, std::string_view filename) {
  auto rt = validate_robot_type(robot_type);
  PELMOR_TRY_VOID(rt);
  // The name is used as given, so the caller supplies any extension.
  auto fn = validate_path_segment(filename, "filename");
  PELMOR_TRY_VOID(fn);
  auto home = get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  return *home / "calibration" / "robots" / *rt / *fn;
}

// The folder is named after the last piece of repo_id that is not blank. For "org/model/" the
// empty piece after the final slash is passed over and "model" is taken. The parts before it are
// dropped, so "a/act" and "b/act" share one folder.
Result<fs::path> get_ai_model_dir(std::string_view repo_id) {
  auto home = get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  std::string_view taken = repo_id;
  std::string_view rest = repo_id;
  bool found = false;
  while (!found) {
    auto slash = rest.rfind('/');
    std::string_view piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!trim_unicode(piece).empty()) {
      taken = piece;
      found = true;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  // With no usable piece the whole repo_id is checked, and it always fails: "" as empty, "//" for
  // its separators. A last piece of ".." is refused here too.
  auto seg = validate_path_segment(found ? taken : repo_id, "repo_id");
  PELMOR_TRY_VOID(seg);
  return *home / "ai_models" / *seg;
}

}  // namespace pelmor::directory
