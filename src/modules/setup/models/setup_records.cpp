#include "modules/setup/models/setup_records.hpp"

namespace pelmor::setup {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const SetupProgressEvent& e) {
  Json j = Json::object();
  j["step"] = e.step;
  j["status"] = e.status;
  j["message"] = opt(e.message);
  return j;
}

Json to_json(const SetupProgress& p) { return records::to_tree(p); }

Json to_json(const ModulesCheckResult& r) { return records::to_tree(r); }

Json to_json(const RuntimeUpdateStatus& s) { return records::to_tree(s); }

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
