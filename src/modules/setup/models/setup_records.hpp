#pragma once
// The records of runtime setup and the update checks, with their fixed JSON forms (keys in the
// declared order, absent values as null, written compactly by the caller).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "records/status_views.hpp"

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

// The progress record (desktop runtime and kiosk update), the modules check and the runtime update
// status are the interface records; their JSON form is the record layer's.
using records::ModulesCheckResult;
using records::RuntimeUpdateState;
using records::RuntimeUpdateStatus;
using records::SetupProgress;
Json to_json(const SetupProgress& p);
Json to_json(const ModulesCheckResult& r);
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
  std::optional<std::string> sha256;  // the archive's digest, when the manifest names one
};

// The installed release: "lerobot_pelmor_commit.json".
struct LerobotCommitMarker {
  std::string commit;
  std::optional<std::string> tag;
};

}  // namespace pelmor::setup
