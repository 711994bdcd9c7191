// libFuzzer target: the strict text reader over arbitrary bytes, for each record family.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_records_common.hpp"

using namespace pelmor::records;

namespace {
template <class T>
void try_type(std::string_view text) {
  auto r = parse_text<T>(text);
  if (r) {
    fuzz::round_trip(*r);
  } else {
    fuzz::check(r.error().find(" at line ") != std::string::npos, "text errors carry a position");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try_type<nlohmann::json>(text);
  try_type<Config>(text);
  try_type<RemoteConfig>(text);
  try_type<Calibration>(text);
  try_type<BatteryData>(text);
  try_type<std::vector<DesktopSerialPortInfo>>(text);
  try_type<PersistedCloudPairingState>(text);
  try_type<RelayBootstrapStartResponse>(text);
  try_type<PresignedUpload>(text);
  try_type<DiscoveryReport>(text);
  try_type<JobsReport>(text);
  try_type<CommandLogFilters>(text);
  // Refusing bad UTF-8 (call lines) changes nothing else: what it reads, the lossy reader reads alike,
  // and only a text that is not UTF-8 tells the two apart.
  auto lossy = parse_text<pelmor::Json>(text);
  auto strict = parse_utf8_text<pelmor::Json>(text);
  if (strict) {
    fuzz::check(lossy.has_value() && *lossy == *strict, "a call line reads as a file does");
  } else if (pelmor::is_valid_utf8(text)) {
    fuzz::check(!lossy.has_value() && lossy.error() == strict.error(), "valid UTF-8 reads alike in both modes");
  }
  auto t = pelmor::parse_date_time_text(text);
  if (t) {
    auto back = pelmor::parse_date_time_text(pelmor::to_stored_text(*t));
    fuzz::check(back.has_value() && *back == *t, "stored time reads back");
  }
  return 0;
}
