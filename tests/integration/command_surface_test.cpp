// The command surface as a whole: every registered command is one of the application's 104, with
// its way of running and its payload keys in decoding order; names are unique lower-case snake_case.
#include <gtest/gtest.h>

#include <map>

#include "command/command_table.hpp"
#include "app/register_all.hpp"

namespace pelmor::test {
namespace {

struct Expected {
  std::string name;
  Runs runs;
  std::vector<std::string> keys;
};

const std::vector<Expected>& all_commands() {
  static const std::vector<Expected> rows = {
      {"add_command_log", Runs::Async, {"commandLog"}},
      {"delete_all_command_logs", Runs::Async, {}},
      {"delete_command_log", Runs::Async, {"id"}},
      {"get_command_log", Runs::Async, {"id"}},
      {"get_command_logs_paginated", Runs::Async, {"filters", "pagination"}},
      {"update_command_log", Runs::Async, {"commandLog"}},
      {"add_owned_robot", Runs::Async, {"request"}},
      {"delete_owned_robot", Runs::Async, {"id"}},
      {"discover_lan_robots", Runs::Async, {}},
      {"get_all_robots", Runs::Async, {}},
      {"get_owned_robot_by_id", Runs::Async, {"id"}},
      {"get_owned_robot_by_nickname", Runs::Async, {"nickname"}},
      {"get_owned_robots", Runs::Async, {}},
      {"get_robot_by_id", Runs::Async, {"id"}},
      {"update_owned_robot_nickname", Runs::Async, {"request"}},
      {"upsert_robot_template", Runs::Async, {"robotType", "robotName"}},
      {"desktop_auto_calibrate_teleoperator", Runs::Async, {"config"}},
      {"desktop_get_teleop_calibration_status", Runs::Sync, {"config"}},
      {"desktop_list_serial_ports", Runs::Async, {}},
      {"get_calibration_modified_at", Runs::Sync, {"robotType", "nickname"}},
      {"read_calibration", Runs::Sync, {"robotType", "nickname"}},
      {"read_config", Runs::Sync, {"nickname"}},
      {"read_remote_config", Runs::Sync, {"nickname"}},
      {"remote_auto_calibrate", Runs::Async, {"config"}},
      {"write_calibration", Runs::Sync, {"robotType", "nickname", "calibration"}},
      {"write_config", Runs::Sync, {"nickname", "config"}},
      {"write_remote_config", Runs::Sync, {"nickname", "config"}},
      {"discover_replay_datasets", Runs::Sync, {}},
      {"set_remote_teleop_keys", Runs::Sync, {"nickname", "keys"}},
      {"start_remote_inference", Runs::Async, {"config"}},
      {"start_remote_record", Runs::Async, {"config"}},
      {"start_remote_replay", Runs::Async, {"config"}},
      {"start_remote_rollout", Runs::Async, {"config"}},
      {"start_remote_teleop", Runs::Async, {"config"}},
      {"stop_remote_inference", Runs::Sync, {"nickname"}},
      {"stop_remote_record", Runs::Sync, {"nickname"}},
      {"stop_remote_replay", Runs::Sync, {"nickname"}},
      {"stop_remote_rollout", Runs::Sync, {"nickname"}},
      {"stop_remote_teleop", Runs::Sync, {"nickname"}},
      {"check_lerobot_update", Runs::Async, {}},
      {"desktop_setup_progress", Runs::Sync, {}},
      {"desktop_setup_start", Runs::Sync, {"action", "force"}},
      {"desktop_update_check", Runs::Async, {}},
      {"kiosk_setup_repair", Runs::Sync, {}},
      {"kiosk_setup_update", Runs::Sync, {}},
      {"kiosk_update_check", Runs::Async, {}},
      {"kiosk_update_progress", Runs::Sync, {}},
      {"setup_check", Runs::Async, {}},
      {"setup_desktop_extras_check", Runs::Async, {}},
      {"setup_desktop_extras_run", Runs::Async, {}},
      {"setup_reset", Runs::Async, {}},
      {"setup_run", Runs::Async, {"force"}},
      {"get_battery_data", Runs::Sync, {}},
      {"get_kiosk_cloud_pairing_info", Runs::Sync, {}},
      {"get_kiosk_cloud_pairing_status", Runs::Sync, {}},
      {"is_kiosk_host_active", Runs::Sync, {"nickname"}},
      {"set_kiosk_manual_drive_keys", Runs::Sync, {"nickname", "keys"}},
      {"start_kiosk_host", Runs::Async, {"nickname"}},
      {"start_kiosk_manual_drive", Runs::Async, {"nickname"}},
      {"stop_kiosk_host", Runs::Sync, {"nickname"}},
      {"stop_kiosk_manual_drive", Runs::Sync, {"nickname"}},
      {"untorque_kiosk_robot_arms", Runs::Async, {"nickname"}},
      {"add_ai_model", Runs::Async, {"model"}},
      {"cancel_ai_model_download", Runs::Sync, {}},
      {"delete_ai_model", Runs::Async, {"id"}},
      {"download_ai_model_from_huggingface", Runs::Async, {"repoId", "modelName"}},
      {"get_ai_model", Runs::Async, {"id"}},
      {"get_ai_model_cache_path", Runs::Sync, {}},
      {"get_ai_model_download_status", Runs::Sync, {}},
      {"get_ai_models_paginated", Runs::Async, {"pagination"}},
      {"sync_ai_models_from_cache", Runs::Async, {}},
      {"update_ai_model", Runs::Async, {"model"}},
      {"discover_upload_datasets", Runs::Async, {}},
      {"get_dataset_sync_identity", Runs::Async, {}},
      {"get_upload_jobs", Runs::Async, {}},
      {"queue_dataset_metadata", Runs::Async, {"request"}},
      {"transmit_queued_metadata", Runs::Async, {"limit"}},
      {"connect_to_wifi", Runs::Async, {"ssid", "password", "security"}},
      {"desktop_login_via_studio", Runs::Async, {"request"}},
      {"disconnect_from_wifi", Runs::Async, {}},
      {"get_access_point_credentials", Runs::Sync, {}},
      {"get_current_wifi_connection", Runs::Async, {}},
      {"get_desktop_environment_settings", Runs::Sync, {}},
      {"get_kiosk_environment_settings", Runs::Sync, {}},
      {"get_ssh_password_changed_status", Runs::Sync, {}},
      {"get_system_info", Runs::Sync, {}},
      {"is_access_point_active", Runs::Async, {}},
      {"save_access_point_credentials", Runs::Sync, {"ssid", "password"}},
      {"save_desktop_environment_settings", Runs::Sync, {"settings"}},
      {"save_kiosk_environment_settings", Runs::Sync, {"settings"}},
      {"scan_wifi_networks", Runs::Async, {}},
      {"set_access_point", Runs::Async, {"ssid", "password"}},
      {"set_pi_password", Runs::Sync, {"username", "password"}},
      {"set_ssh_password_changed_status", Runs::Sync, {"changed"}},
      {"set_wifi", Runs::Async, {"ssid"}},
      {"get_app_mode", Runs::Sync, {}},
      {"get_pi_username", Runs::Sync, {}},
      {"clear_log_dir", Runs::Sync, {}},
      {"get_frontend_log_tail", Runs::Sync, {"maxLines"}},
      {"get_lerobot_pelmor_dir", Runs::Sync, {}},
      {"get_log_dir", Runs::Sync, {}},
      {"get_log_tail_all", Runs::Sync, {"maxLines", "maxLinesPerFile"}},
      {"write_frontend_log", Runs::Sync, {"level", "message"}},
      {"debug_check_updates", Runs::Async, {}},  };
  return rows;
}

TEST(CommandSurface, EveryRegisteredCommandIsKnownWithItsShape) {
  ASSERT_EQ(all_commands().size(), 104u);
  std::map<std::string, const Expected*> by_name;
  for (const auto& e : all_commands()) by_name[e.name] = &e;
  ASSERT_EQ(by_name.size(), 104u);

  CommandTable table;
  StateRegistry states;
  ASSERT_NO_THROW(register_all(table, states));
  std::set<std::string> lowered;
  for (const auto& spec : table.all()) {
    auto it = by_name.find(spec->name);
    ASSERT_NE(it, by_name.end()) << "unknown command " << spec->name;
    EXPECT_EQ(spec->runs, it->second->runs) << spec->name;
    EXPECT_EQ(spec->arg_keys, it->second->keys) << spec->name;
    EXPECT_EQ(table.find(spec->name), spec.get());
    EXPECT_TRUE(lowered.insert(spec->name).second) << spec->name;
  }
  // The shell's own commands are always there.
  for (const char* own : {"get_app_mode", "get_pi_username", "clear_log_dir", "get_frontend_log_tail",
                          "get_lerobot_pelmor_dir", "get_log_dir", "get_log_tail_all", "write_frontend_log"})
    EXPECT_NE(table.find(own), nullptr) << own;
  // Registering twice fails on the first duplicate.
  EXPECT_THROW(register_all(table, states), std::logic_error);
  CommandTable fresh_table;
  EXPECT_THROW(register_all(fresh_table, states), std::logic_error) << "a state registered twice must fail too";
}

}  // namespace
}  // namespace pelmor::test
