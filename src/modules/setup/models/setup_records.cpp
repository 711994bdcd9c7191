#include "modules/setup/models/setup_records.hpp"

namespace pelmor::setup {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string_view state_text(RuntimeUpdateState s) {
  switch (s) {
    case RuntimeUpdateState::UpToDate:
      return "up_to_date";
    case RuntimeUpdateState::UpdateAvailable:
      return "update_available";
    case RuntimeUpdateState::CustomBuild:
      return "custom_build";
    case RuntimeUpdateState::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

Json to_json(const SetupProgressEvent& e) {
  Json j = Json::object();
  j["step"] = e.step;
  j["status"] = e.status;
  j["message"] = opt(e.message);
  return j;
}

Json to_json(const SetupProgress& p) {
  Json j = Json::object();
  j["running"] = p.running;
  j["action"] = opt(p.action);
  j["step"] = opt(p.step);
  j["status"] = opt(p.status);
  j["percent"] = p.percent;
  j["message"] = opt(p.message);
  j["error"] = opt(p.error);
  j["startedAt"] = opt(p.started_at);
  j["stepStartedAt"] = opt(p.step_started_at);
  j["log"] = p.log;
  return j;
}

Json to_json(const ModulesCheckResult& r) {
  Json j = Json::object();
  j["installed"] = r.installed;
  j["missing"] = r.missing;
  return j;
}

Json to_json(const RuntimeUpdateStatus& s) {
  Json j = Json::object();
  j["state"] = state_text(s.state);
  j["upToDate"] = s.up_to_date;
  j["currentCommit"] = opt(s.current_commit);
  j["latestCommit"] = opt(s.latest_commit);
  j["currentTag"] = opt(s.current_tag);
  j["latestTag"] = opt(s.latest_tag);
  j["message"] = opt(s.message);
  return j;
}

Json to_json(const DesktopUpdateCheckResult& r) {
  Json j = Json::object();
  j["updateAvailable"] = r.update_available;
  j["currentVersion"] = opt(r.current_version);
  j["targetVersion"] = opt(r.target_version);
  j["releaseNotes"] = opt(r.release_notes);
  j["parityPassed"] = r.parity_passed;
  j["force"] = r.force;
  j["error"] = opt(r.error);
  return j;
}

}  // namespace pelmor::setup
