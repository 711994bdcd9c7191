// libFuzzer target: command arguments, parsed as the dispatcher parses them, through the argument
// decoder of each request record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_records_common.hpp"

using namespace pelmor::records;

namespace {
template <class T>
void try_type(const pelmor::Json& arg) {
  auto r = decode_value<T>(arg);
  if (r) {
    fuzz::round_trip(*r);
    // What the argument path accepts, the text path accepts from its compact form.
    fuzz::check(decode_value<T>(encode(*r)).has_value(), "encoded record decodes again");
  } else {
    fuzz::check(!r.error().empty(), "errors have text");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pelmor::Json arg = pelmor::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (arg.is_discarded()) return 0;
  try_type<RemoteTeleopConfig>(arg);
  try_type<RemoteRecordConfig>(arg);
  try_type<RemoteReplayConfig>(arg);
  try_type<RemoteRolloutConfig>(arg);
  try_type<RemoteInferenceConfig>(arg);
  try_type<Config>(arg);
  try_type<RemoteConfig>(arg);
  try_type<Calibration>(arg);
  try_type<RemoteCalibrationConfig>(arg);
  try_type<AddOwnedRobotRequest>(arg);
  try_type<QueueDatasetMetadataRequest>(arg);
  try_type<PaginationParameters>(arg);
  try_type<CommandLogFilters>(arg);
  try_type<DesktopStudioLoginRequest>(arg);
  try_type<SaveDesktopEnvironmentSettingsRequest>(arg);
  return 0;
}
