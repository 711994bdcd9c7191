// Instantiates every reader and writer once, so a broken description fails the library build and
// the files that use a record take its reader and writer from here.
#include "base/result.hpp"
#include "records/all.hpp"

namespace pelmor::records {

// The definitions behind the declarations made beside each record.
#define PELMOR_INSTANTIATE_WRITTEN_RECORD(T)         \
  template Json encode<T>(const T&);                 \
  template std::string to_compact_text<T>(const T&); \
  template std::string to_pretty_text<T>(const T&)
// Adds the two readers to the three writers: decode_value from a tree and parse_text from raw
// text. It already contains the written-only macro, so a type goes through one of the two and only
// once; a second explicit instantiation of the same template is an error. The last line has no
// semicolon, so each use supplies it.
#define PELMOR_INSTANTIATE_RECORD(T)               \
  PELMOR_INSTANTIATE_WRITTEN_RECORD(T);            \
  template Result<T> decode_value<T>(const Json&); \
  template Result<T> parse_text<T>(std::string_view, BadUtf8)

// The macro used here must match the one beside the record. An extern declaration stops other
// files from instantiating the template themselves, so a reader declared there but left out here
// shows up as an undefined symbol at link time.
PELMOR_INSTANTIATE_RECORD(Config);
PELMOR_INSTANTIATE_RECORD(RemoteConfig);
PELMOR_INSTANTIATE_WRITTEN_RECORD(std::vector<RemoteConfigEntry>);
PELMOR_INSTANTIATE_RECORD(Calibration);
PELMOR_INSTANTIATE_RECORD(DesktopSerialPortInfo);
// A list is a type of its own to the templates: the line for the element does not provide the
// reader and writers of the vector.
PELMOR_INSTANTIATE_RECORD(std::vector<DesktopSerialPortInfo>);
PELMOR_INSTANTIATE_RECORD(BatteryData);
PELMOR_INSTANTIATE_RECORD(RemoteCalibrationConfig);
PELMOR_INSTANTIATE_RECORD(DesktopTeleopCalibrationConfig);
PELMOR_INSTANTIATE_RECORD(DesktopTeleopCalibrationStatusConfig);
// Written only: this line builds no reader, and PELMOR_WRITTEN_RECORD_EXTERN declares none.
PELMOR_INSTANTIATE_WRITTEN_RECORD(TeleopCalibrationStatus);
PELMOR_INSTANTIATE_RECORD(RemoteTeleopConfig);
PELMOR_INSTANTIATE_RECORD(RemoteRecordConfig);
PELMOR_INSTANTIATE_RECORD(RemoteReplayConfig);
PELMOR_INSTANTIATE_RECORD(RemoteRolloutConfig);
PELMOR_INSTANTIATE_RECORD(RemoteInferenceConfig);
PELMOR_INSTANTIATE_RECORD(AddOwnedRobotRequest);
PELMOR_INSTANTIATE_RECORD(UpdateOwnedRobotNicknameRequest);
PELMOR_INSTANTIATE_RECORD(QueueDatasetMetadataRequest);
PELMOR_INSTANTIATE_RECORD(PaginationParameters);
PELMOR_INSTANTIATE_RECORD(CommandLogFilters);
PELMOR_INSTANTIATE_RECORD(DesktopStudioLoginRequest);
PELMOR_INSTANTIATE_RECORD(SaveDesktopEnvironmentSettingsRequest);
PELMOR_INSTANTIATE_RECORD(SaveKioskEnvironmentSettingsRequest);
PELMOR_INSTANTIATE_RECORD(PersistedCloudPairingState);
PELMOR_INSTANTIATE_WRITTEN_RECORD(CloudDeviceCredentials);
PELMOR_INSTANTIATE_WRITTEN_RECORD(KioskCloudPairingInfo);
PELMOR_INSTANTIATE_WRITTEN_RECORD(BootstrapStartRequest);
PELMOR_INSTANTIATE_RECORD(RelayBootstrapStartResponse);
PELMOR_INSTANTIATE_RECORD(RelayBootstrapStatusResponse);
PELMOR_INSTANTIATE_WRITTEN_RECORD(StudioLoginResponse);
PELMOR_INSTANTIATE_WRITTEN_RECORD(RuntimeUpdateStatus);
PELMOR_INSTANTIATE_WRITTEN_RECORD(ModulesCheckResult);
PELMOR_INSTANTIATE_WRITTEN_RECORD(KioskHostStatus);
PELMOR_INSTANTIATE_WRITTEN_RECORD(SetupProgress);
PELMOR_INSTANTIATE_WRITTEN_RECORD(ModelSyncResult);
PELMOR_INSTANTIATE_WRITTEN_RECORD(NetworkInfo);
PELMOR_INSTANTIATE_WRITTEN_RECORD(SystemInfo);
PELMOR_INSTANTIATE_WRITTEN_RECORD(KioskEnvironmentSettingsView);
PELMOR_INSTANTIATE_WRITTEN_RECORD(DesktopEnvironmentSettingsView);
PELMOR_INSTANTIATE_WRITTEN_RECORD(InstallationRegistrationRequest);
PELMOR_INSTANTIATE_RECORD(InstallationRegistrationResponse);
PELMOR_INSTANTIATE_WRITTEN_RECORD(PresignUploadRequest);
PELMOR_INSTANTIATE_RECORD(PresignedUpload);
PELMOR_INSTANTIATE_WRITTEN_RECORD(DatasetSyncIdentity);
PELMOR_INSTANTIATE_WRITTEN_RECORD(QueuedDatasetMetadata);
PELMOR_INSTANTIATE_WRITTEN_RECORD(TransmitSummary);
PELMOR_INSTANTIATE_RECORD(DiscoveryReport);
PELMOR_INSTANTIATE_RECORD(JobsReport);
// Covers pages of this one element type; each other element type needs its own line. A type with a
// comma between its template arguments would be split into two macro arguments, so it needs an
// alias first.
PELMOR_INSTANTIATE_WRITTEN_RECORD(PaginatedResponse<RemoteConfig>);

}  // namespace pelmor::records
