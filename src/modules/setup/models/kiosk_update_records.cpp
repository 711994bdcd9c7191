#include "modules/setup/models/kiosk_update_records.hpp"

namespace pelmor::setup {

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const KioskUpdateCheckResult& r) {
  Json j = Json::object();
  j["updateAvailable"] = r.update_available;
  j["appUpdateAvailable"] = r.app_update_available;
  j["lerobotUpdateAvailable"] = r.lerobot_update_available;
  j["appCurrent"] = opt(r.app_current);
  j["appRemote"] = opt(r.app_remote);
  j["appCurrentCommit"] = opt(r.app_current_commit);
  j["appRemoteCommit"] = opt(r.app_remote_commit);
  j["lerobotCurrent"] = opt(r.lerobot_current);
  j["lerobotRemote"] = opt(r.lerobot_remote);
  j["lerobotCurrentCommit"] = opt(r.lerobot_current_commit);
  j["lerobotRemoteCommit"] = opt(r.lerobot_remote_commit);
  j["error"] = opt(r.error);
  return j;
}

}  // namespace pelmor::setup
