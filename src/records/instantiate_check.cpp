// Instantiates every reader and writer once, so a broken description fails the library build.
#include "records/all.hpp"

namespace pelmor::records {
namespace {
template <class T>
void both() {
  (void)decode_value<T>(Json());
  (void)parse_text<T>("");
  (void)encode(T{});
  (void)to_compact_text(T{});
  (void)to_pretty_text(T{});
}
template <class T>
void write_only() {
  (void)encode(T{});
  (void)to_compact_text(T{});
}
}  // namespace

void instantiate_all_records() {
  both<Config>();
  both<RemoteConfig>();
  both<Calibration>();
  both<DesktopSerialPortInfo>();
  both<std::vector<DesktopSerialPortInfo>>();
  both<BatteryData>();
  both<RemoteCalibrationConfig>();
  both<DesktopTeleopCalibrationConfig>();
  both<DesktopTeleopCalibrationStatusConfig>();
  write_only<TeleopCalibrationStatus>();
  both<RemoteTeleopConfig>();
  both<RemoteRecordConfig>();
  both<RemoteReplayConfig>();
  both<RemoteRolloutConfig>();
  both<RemoteInferenceConfig>();
  both<AddOwnedRobotRequest>();
  both<UpdateOwnedRobotNicknameRequest>();
  both<QueueDatasetMetadataRequest>();
  both<PaginationParameters>();
  both<CommandLogFilters>();
  both<DesktopStudioLoginRequest>();
  both<SaveDesktopEnvironmentSettingsRequest>();
  both<SaveKioskEnvironmentSettingsRequest>();
  both<PersistedCloudPairingState>();
  write_only<CloudDeviceCredentials>();
  write_only<KioskCloudPairingInfo>();
  write_only<BootstrapStartRequest>();
  both<RelayBootstrapStartResponse>();
  both<RelayBootstrapStatusResponse>();
  write_only<StudioLoginResponse>();
  write_only<RuntimeUpdateStatus>();
  write_only<ModulesCheckResult>();
  write_only<SetupProgress>();
  write_only<ModelSyncResult>();
  write_only<NetworkInfo>();
  write_only<SystemInfo>();
  write_only<KioskEnvironmentSettingsView>();
  write_only<DesktopEnvironmentSettingsView>();
  write_only<InstallationRegistrationRequest>();
  both<InstallationRegistrationResponse>();
  write_only<PresignUploadRequest>();
  both<PresignedUpload>();
  write_only<DatasetSyncIdentity>();
  write_only<QueuedDatasetMetadata>();
  write_only<TransmitSummary>();
  both<DiscoveryReport>();
  both<JobsReport>();
  write_only<PaginatedResponse<RemoteConfig>>();
}

}  // namespace pelmor::records
