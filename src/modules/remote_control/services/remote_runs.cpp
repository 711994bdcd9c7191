/*
 * Finds out whether a run under another nickname already uses the file a new run would use.
 * Registered nicknames are turned into paths by the same function as the new one, and equal paths
 * give a refusal text. Paths are compared, not names, since different nicknames can lead to one
 * file.
 */
#include "modules/remote_control/services/remote_runs.hpp"

#include <fmt/format.h>

#include "modules/remote_control/services/remote_files.hpp"

namespace pelmor::remote {

namespace fs = std::filesystem;

std::optional<std::string> key_state_clash(AppContext& app, const std::string& nickname) {
  const fs::path mine = keyboard_state_path(nickname);
  auto check = [&](const auto& reg) -> std::optional<std::string> {
    // A kind whose registry is absent from the app state cannot clash.
    if (!reg) return std::nullopt;
    for (const auto& other : reg->nicknames()) {
      // The same nickname is passed over: its earlier run is replaced, not refused.
      if (other != nickname && keyboard_state_path(other) == mine) {
        return fmt::format(
            "Robot \"{}\" is already running with the same key-state file ({}). Stop that run or give one of the "
            "robots a more distinct nickname.",
            other, mine.string());
      }
    }
    return std::nullopt;
  };
  // Teleoperation is checked first, so its clash is the one reported when both kinds have one.
  if (auto c = check(app.states().get<RemoteTeleopProcess>())) return c;
  return check(app.states().get<RemoteRecordProcess>());
}

std::optional<std::string> stop_file_clash(AppContext& app, const std::string& nickname) {
  const fs::path mine = rollout_stop_file_path(nickname);
  auto reg = app.states().get<RemoteRolloutProcess>();
  if (!reg) return std::nullopt;
  for (const auto& other : reg->nicknames()) {
    if (other != nickname && rollout_stop_file_path(other) == mine) {
      return fmt::format(
          "Robot \"{}\" is already running a rollout with the same stop file ({}). Stop that rollout or give one of "
          "the robots a more distinct nickname.",
          other, mine.string());
    }
  }
  return std::nullopt;
}

}  // namespace pelmor::remote
