#pragma once
// The records of runtime setup and the update checks, with their fixed JSON forms (keys in the
// declared order, absent values as null, written compactly by the caller).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmor::setup {

// One progress event: the payload of "setup:progress", "setup:desktop-extras-progress" and
// "kiosk:setup-progress".
struct SetupProgressEvent {
  std::string step;
  std::string status;  // "started", "success", "error" or "log"
  std::optional<std::string> message;
  bool operator==(const SetupProgressEvent&) const = default;
};
Json to_json(const SetupProgressEvent& e);

// The desktop runtime progress record (and the kiosk one: same fields).
struct SetupProgress {
  bool running = false;
  std::optional<std::string> action;
  std::optional<std::string> step;
  std::optional<std::string> status;
  std::uint8_t percent = 0;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> step_started_at;
  std::vector<std::string> log;
};
Json to_json(const SetupProgress& p);

struct ModulesCheckResult {
  bool installed = false;
  std::vector<std::string> missing;
};
Json to_json(const ModulesCheckResult& r);

enum class RuntimeUpdateState { UpToDate, UpdateAvailable, CustomBuild, Unknown };

struct RuntimeUpdateStatus {
  RuntimeUpdateState state = RuntimeUpdateState::Unknown;
  bool up_to_date = false;
  std::optional<std::string> current_commit;
  std::optional<std::string> latest_commit;
  std::optional<std::string> current_tag;
  std::optional<std::string> latest_tag;
  std::optional<std::string> message;
};
Json to_json(const RuntimeUpdateStatus& s);

struct DesktopUpdateCheckResult {
  bool update_available = false;
  std::optional<std::string> current_version;
  std::optional<std::string> target_version;
  std::optional<std::string> release_notes;
  bool parity_passed = true;
  bool force = false;
  std::optional<std::string> error;
};
Json to_json(const DesktopUpdateCheckResult& r);

// One release-tags listing entry.
struct TagEntry {
  std::string name;
  std::optional<std::string> commit;
  bool operator==(const TagEntry&) const = default;
};

// The runtime release named by the update manifest.
struct RuntimeReleaseMetadata {
  std::optional<std::string> tag;
  std::optional<std::string> commit;
  std::optional<std::string> zip_url;
};

// The installed release: "lerobot_pelmor_commit.json".
struct LerobotCommitMarker {
  std::string commit;
  std::optional<std::string> tag;
};

}  // namespace pelmor::setup
