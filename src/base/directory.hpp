#pragma once
// Where things lie on disk. Free functions, any thread; nothing is cached and nothing is created.
// The base folder is the caller's: the application holds one and passes it down. Failures are the
// fixed texts callers pass on.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace pelmor::directory {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_IDENTIFIER = "com.pelmorstudio.desktop";
inline constexpr std::string_view KIOSK_PROJECT_DIR = "/home/tandrell/Desktop/Projects/tandrell-desktop";

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; nullopt without a home folder.
std::optional<fs::path> app_data_dir();

// The user's profile folder (HOME, else the password database).
std::optional<fs::path> home_dir();

// The folder the project root is looked for in first: none until the application names one (the
// kiosk's project folder, else the app data folder), named again when a runtime setup completes.
// Any thread.
class BaseDir {
 public:
  BaseDir() = default;
  BaseDir(const BaseDir&) = delete;
  BaseDir& operator=(const BaseDir&) = delete;

  void set(fs::path dir) {
    std::lock_guard lock(m_mutex);
    m_dir = std::move(dir);
  }
  std::optional<fs::path> get() const {
    std::lock_guard lock(m_mutex);
    return m_dir;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<fs::path> m_dir;
};

// True in a development build (PELMOR_DEVELOPMENT_BUILD).
bool is_development_build();

Result<fs::path> get_project_root(const BaseDir& base);
Result<fs::path> get_dev_project_root();
bool has_runtime_module(const fs::path& candidate);
Result<fs::path> get_lerobot_runtime_dir(const BaseDir& base);
// <runtime>/.venv/bin: the environment's interpreter and the runtime's tool programs.
Result<fs::path> get_runtime_python_path(const BaseDir& base);
Result<fs::path> get_runtime_scripts_dir(const BaseDir& base);
Result<fs::path> get_dataset_sync_module_dir(const BaseDir& base);
// <home>/.cache/huggingface/lerobot
Result<fs::path> get_lerobot_home_dir();

// Trims (Unicode white space) and refuses empty, "." / "..", separators or NUL, ':', a leading '-',
// glob characters (* ? [ ] { }), and control, bidirectional-control or invisible characters (a name
// that a program takes for an option, that would rewrite a log line or read differently on screen).
Result<std::string> validate_path_segment(std::string_view value, std::string_view field);

enum class AtSigns { Keep, Strip };
// The one rule for a robot nickname that becomes a folder, a file name or a runtime id: trimmed (with
// Strip, also freed of leading '@', as calibration files and runtime ids take it), the path-segment check
// for "nickname", and not one of the cache home's own folders ("Invalid nickname: '{}' names one of the
// cache home's own folders"). The value that passed is returned. `field` names the value in the texts
// ("filename" where the nickname names a calibration file).
Result<std::string> validate_nickname(std::string_view nickname, AtSigns at = AtSigns::Keep,
                                      std::string_view field = "nickname");
// The one rule for a robot type, which names a calibration folder and a record: the path-segment
// check for "robot_type". The value that passed is returned.
Result<std::string> validate_robot_type(std::string_view robot_type);
// The name a robot's calibration files and run registrations go by: trimmed, leading '@' removed;
// unchecked (registry keys, comparisons).
std::string nickname_file_name(std::string_view nickname);
// Folders of the LeRobot cache home that belong to the program, never to one robot.
bool is_reserved_cache_folder(std::string_view name);

Result<fs::path> get_config_path(std::string_view nickname);
Result<fs::path> get_remote_config_path(std::string_view nickname);
Result<fs::path> get_calibration_file_path(std::string_view robot_type, std::string_view filename);
Result<fs::path> get_ai_model_dir(std::string_view repo_id);

}  // namespace pelmor::directory
