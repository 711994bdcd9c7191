#include "records/status_views.hpp"

namespace pelmor::records {

std::string_view enum_text(RuntimeUpdateState s) {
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

std::string subnet_of(std::string_view ip) {
  auto last = ip.rfind('.');
  if (last == std::string_view::npos) return std::string(ip) + ".*";
  return std::string(ip.substr(0, last + 1)) + "*";
}

EnvironmentLabels kiosk_environment_labels(std::string_view env) {
  if (env == "staging") return {"Staging", "Staging"};
  if (env == "local") return {"Local", "Local"};
  return {"Production", std::nullopt};
}

EnvironmentLabels desktop_environment_labels(std::string_view env) {
  if (env == "staging") return {"Staging", "STAGING"};
  if (env == "local") return {"Developer", "DEV MODE"};
  return {"Production", std::nullopt};
}

std::string serialize_runtime_update_state(RuntimeUpdateState s) { return to_compact_text(std::string(enum_text(s))); }
std::string serialize_runtime_update_status(const RuntimeUpdateStatus& s) { return to_compact_text(s); }
std::string serialize_modules_check(const ModulesCheckResult& r) { return to_compact_text(r); }
std::string serialize_setup_progress(const SetupProgress& p) { return to_compact_text(p); }
void serialize_setup_progress_percent(JsonWriter& w, std::uint8_t percent) {
  w.key("percent");
  w.u64(percent);
}
std::string serialize_model_sync_result(const ModelSyncResult& r) { return to_compact_text(r); }
std::string serialize_network_info(const NetworkInfo& n) { return to_compact_text(n); }
void serialize_discovered_robot(JsonWriter& w, const DiscoveredRobot& r) { write_kind(w, r); }
void serialize_protocol_version_field(JsonWriter& w, const std::optional<std::uint16_t>& v) {
  w.key("protocolVersion");
  write_kind(w, v);
}
void serialize_capabilities_field(JsonWriter& w, const std::optional<std::vector<std::string>>& v) {
  w.key("capabilities");
  write_kind(w, v);
}
std::string serialize_system_info(const SystemInfo& s) { return to_compact_text(s); }
std::string serialize_kiosk_environment_view(const KioskEnvironmentSettingsView& v) { return to_compact_text(v); }
std::string serialize_desktop_environment_view(const DesktopEnvironmentSettingsView& v) { return to_compact_text(v); }
void serialize_progress_field(JsonWriter& w, const std::optional<std::uint8_t>& progress) {
  w.key("progress");
  write_kind(w, progress);
}
void serialize_updated_at_field(JsonWriter& w, std::int64_t ms) {
  w.key("updatedAtEpochMs");
  w.i64(ms);
}

}  // namespace pelmor::records
