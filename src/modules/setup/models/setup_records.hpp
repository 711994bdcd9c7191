#pragma once
// The records of runtime setup and its update check, with their fixed JSON forms (keys in the
// declared order, absent values as null, written compactly by the caller).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "records/record.hpp"
#include "records/status_views.hpp"

namespace pelmor::setup {

// One progress event: the payload of "setup:progress", "setup:desktop-extras-progress" and
// "kiosk:setup-progress".
struct SetupProgressEvent {
  std::string step;
  std::string status;  // "started", "success", "error" or "log"
  std::optional<std::string> message;
  static constexpr std::string_view RECORD_NAME = "SetupProgressEvent";
  static constexpr auto fields() {
    using R = SetupProgressEvent;
    return std::tuple{records::field("step", &R::step), records::field("status", &R::status),
                      records::field("message", &R::message)};
  }
  bool operator==(const SetupProgressEvent&) const = default;
};
Json encode(const SetupProgressEvent& e);

// The progress record (desktop runtime and kiosk update), the modules check and the runtime update
// status are the interface records; their JSON form is the record layer's.
using records::ModulesCheckResult;
using records::RuntimeUpdateState;
using records::RuntimeUpdateStatus;
using records::SetupProgress;
Json encode(const SetupProgress& p);
Json encode(const ModulesCheckResult& r);
Json encode(const RuntimeUpdateStatus& s);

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
  std::optional<std::uint64_t> size;  // the archive's size in bytes, when the manifest declares it
  std::string source;                 // the manifest's own address
};

// The installed release: "lerobot_pelmor_commit.json" (two-space indented, the tag null when none).
struct LerobotCommitMarker {
  std::string commit;
  std::optional<std::string> tag;
  static constexpr std::string_view RECORD_NAME = "LerobotCommitMarker";
  static constexpr bool OBJECT_FORM_ONLY = true;
  static constexpr auto fields() {
    return std::tuple{records::field("commit", &LerobotCommitMarker::commit),
                      records::field("tag", &LerobotCommitMarker::tag)};
  }
};

}  // namespace pelmor::setup
