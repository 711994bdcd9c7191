/*
 * Plain value types that each list their own keys: fields() pairs a key with the pointer to the
 * member that holds it, so generic record code can walk a record without knowing its type. The
 * structs do not enforce the links between their members, so whoever fills one keeps pairs such as
 * state and upToDate in step. enum_text and subnet_of supply two of the texts that go with these
 * records. A new member needs an entry in fields() as well as its declaration; equality picks it
 * up from the declaration alone.
 */
#pragma once
// Update, setup and status views answered to the front end (compact).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/decode.hpp"
#include "records/record.hpp"
#include "records/robot_files.hpp"

namespace pelmor::records {

// Unknown is last, not zero, so a value-initialised RuntimeUpdateState{} is UpToDate. A holder
// therefore needs an explicit default, as RuntimeUpdateStatus has.
enum class RuntimeUpdateState { UpToDate, UpdateAvailable, CustomBuild, Unknown };
// The view points at string literals, so it stays valid for the whole run and callers need not
// copy it.
std::string_view enum_text(RuntimeUpdateState s);

// The defaults Unknown and false agree with each other. Nothing here derives upToDate from state,
// so code that sets one must set the other.
struct RuntimeUpdateStatus {
  RuntimeUpdateState state = RuntimeUpdateState::Unknown;
  bool upToDate = false;  // true exactly when state is UpToDate
  // Commit and tag are separate optionals on both the current and the latest side, so a status can
  // carry either, both or neither.
  std::optional<std::string> currentCommit;
  std::optional<std::string> latestCommit;
  std::optional<std::string> currentTag;
  std::optional<std::string> latestTag;
  std::optional<std::string> message;
  // The release an install takes where no runtime is installed (its archive address names it).
  std::optional<std::string> installTag;
  static constexpr std::string_view RECORD_NAME = "RuntimeUpdateStatus";
  // A tuple rather than an array, because the member pointers differ in type: an enum, a bool and
  // optional strings. The key text is independent of the member name, so renaming a member leaves
  // the key as it was.
  static constexpr auto fields() {
    using R = RuntimeUpdateStatus;
    return std::tuple{field("state", &R::state),
                      field("upToDate", &R::upToDate),
                      field("currentCommit", &R::currentCommit),
                      field("latestCommit", &R::latestCommit),
                      field("currentTag", &R::currentTag),
                      field("latestTag", &R::latestTag),
                      field("message", &R::message),
                      field("installTag", &R::installTag)};
  }
  // Defaulted, so it compares the members in declaration order and a new member joins the
  // comparison without an edit here.
  bool operator==(const RuntimeUpdateStatus&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(RuntimeUpdateStatus);

struct ModulesCheckResult {
  // Starts true to match the empty default of missing. Adding a name to missing means clearing
  // this too: one missing module goes with installed = false.
  bool installed = true;  // true exactly when missing is empty
  std::vector<std::string> missing;
  static constexpr std::string_view RECORD_NAME = "ModulesCheckResult";
  static constexpr auto fields() {
    return std::tuple{field("installed", &ModulesCheckResult::installed),
                      field("missing", &ModulesCheckResult::missing)};
  }
  bool operator==(const ModulesCheckResult&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(ModulesCheckResult);

// get_kiosk_host_status: whether a host runs on the robot, and for a host this program started, how
// long it has run and whether it has reported ready ("waiting for commands"); both null for a host
// started outside this program.
struct KioskHostStatus {
  bool active = false;
  // Has three states: false is a host started here that has not reported yet, which must not be
  // merged with null.
  std::optional<bool> readyReported;
  // Zero is a real value for a host that has just started, so test for presence and not for a
  // non-zero number.
  std::optional<std::uint64_t> runningMs;
  static constexpr std::string_view RECORD_NAME = "KioskHostStatus";
  static constexpr auto fields() {
    using R = KioskHostStatus;
    return std::tuple{field("active", &R::active), field("readyReported", &R::readyReported),
                      field("runningMs", &R::runningMs)};
  }
  bool operator==(const KioskHostStatus&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(KioskHostStatus);

// desktop_setup_progress and kiosk_update_progress.
struct SetupProgress {
  // The default object is the idle state: not running, zero percent, no texts and an empty log.
  bool running = false;
  std::optional<std::string> action;
  std::optional<std::string> step;
  std::optional<std::string> status;
  // One byte holds up to 255, so the type alone does not keep this within 100. It is usually a
  // character type too, so widen it before sending it to an iostream, which would print a
  // character.
  std::uint8_t percent = 0;
  std::optional<std::string> message;
  // Kept apart from message, so a failure can be told by presence and without reading the wording.
  std::optional<std::string> error;
  // Null says that no start was recorded, which a zero could not say clearly. The step has its own
  // start, so a new step need not disturb this one.
  std::optional<std::uint64_t> startedAt;
  std::optional<std::uint64_t> stepStartedAt;
  std::vector<std::string> log;
  // The struct only states this bound for log; the vector does not apply it, so code that appends
  // has to. Being static, it is neither a field of the record nor part of equality.
  static constexpr std::size_t MAX_LOG_LINES = 2000;
  static constexpr std::string_view RECORD_NAME = "SetupProgress";
  static constexpr auto fields() {
    using R = SetupProgress;
    return std::tuple{
        field("running", &R::running), field("action", &R::action),       field("step", &R::step),
        field("status", &R::status),   field("percent", &R::percent),     field("message", &R::message),
        field("error", &R::error),     field("startedAt", &R::startedAt), field("stepStartedAt", &R::stepStartedAt),
        field("log", &R::log)};
  }
  bool operator==(const SetupProgress&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(SetupProgress);

// All four counts start at zero, so a default object means that nothing changed and a caller can
// simply increment as it goes.
struct ModelSyncResult {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t restored = 0;
  std::uint64_t removed = 0;
  static constexpr std::string_view RECORD_NAME = "ModelSyncResult";
  static constexpr auto fields() {
    using R = ModelSyncResult;
    return std::tuple{field("added", &R::added), field("updated", &R::updated), field("restored", &R::restored),
                      field("removed", &R::removed)};
  }
  bool operator==(const ModelSyncResult&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(ModelSyncResult);

// Used as the element of NetworkInfo::hosts, whose defaulted equality relies on the operator==
// declared here.
struct DiscoveredRobot {
  std::string ipAddress;
  bool hostRunning = false;
  // Zero until set; 16 bits cover the whole port range, 0 to 65535.
  std::uint16_t commandPort = 0;
  std::uint16_t observationPort = 0;
  // Code that finds a robot by some other route must overwrite this default, or the entry will
  // claim discovery over UDP.
  std::string source = "udp-discovery";
  std::optional<std::uint16_t> protocolVersion;
  std::optional<std::string> robotName;
  std::optional<std::string> nickname;
  std::optional<std::string> robotType;
  std::optional<std::string> hostname;
  // Null and an empty list are different values and compare unequal: the first gives no list, the
  // second a list with nothing in it.
  std::optional<std::vector<std::string>> capabilities;
  // Optional here, while SystemInfo holds the same type by value, so readers of this record must
  // handle its absence.
  std::optional<BatteryData> batteryData;
  static constexpr std::string_view RECORD_NAME = "DiscoveredRobot";
  static constexpr auto fields() {
    using R = DiscoveredRobot;
    return std::tuple{field("ipAddress", &R::ipAddress),
                      field("hostRunning", &R::hostRunning),
                      field("commandPort", &R::commandPort),
                      field("observationPort", &R::observationPort),
                      field("source", &R::source),
                      field("protocolVersion", &R::protocolVersion),
                      field("robotName", &R::robotName),
                      field("nickname", &R::nickname),
                      field("robotType", &R::robotType),
                      field("hostname", &R::hostname),
                      field("capabilities", &R::capabilities),
                      field("batteryData", &R::batteryData)};
  }
  bool operator==(const DiscoveredRobot&) const = default;
};

struct NetworkInfo {
  std::string localIp;
  std::string subnet;  // "a.b.c.*" (see subnet_of)
  // Finding no robot needs no special value: the list is just empty, and message can carry a text
  // beside it.
  std::vector<DiscoveredRobot> hosts;
  std::optional<std::string> message;
  static constexpr std::string_view RECORD_NAME = "NetworkInfo";
  static constexpr auto fields() {
    return std::tuple{field("localIp", &NetworkInfo::localIp), field("subnet", &NetworkInfo::subnet),
                      field("hosts", &NetworkInfo::hosts), field("message", &NetworkInfo::message)};
  }
  bool operator==(const NetworkInfo&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(NetworkInfo);

// "a.b.c.*" for a.b.c.d.
std::string subnet_of(std::string_view ipv4);

// The keys are snake_case here, unlike the camelCase of the other records in this header. They are
// part of what the front end receives, so making them uniform would change the answer.
struct SystemInfo {
  std::string ip_address;
  // Text and not a number, so that the placeholder can stand where there is no reading. Code that
  // wants a number must expect "Unknown".
  std::string temperature = "Unknown";
  BatteryData battery_data;  // never null
  static constexpr std::string_view RECORD_NAME = "SystemInfo";
  static constexpr auto fields() {
    return std::tuple{field("ip_address", &SystemInfo::ip_address), field("temperature", &SystemInfo::temperature),
                      field("battery_data", &SystemInfo::battery_data)};
  }
  bool operator==(const SystemInfo&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(SystemInfo);

// Each custom URL and its plain counterpart are independent strings. Nothing here falls back from
// one to the other, so the code that fills the view settles both.
struct KioskEnvironmentSettingsView {
  std::string environment;
  std::string displayName;
  // The one optional member: a missing badge is null, while a URL without a value is an empty
  // string.
  std::optional<std::string> badgeLabel;
  std::string customAppBaseUrl;
  std::string customApiBaseUrl;
  std::string appBaseUrl;
  std::string apiBaseUrl;
  static constexpr std::string_view RECORD_NAME = "KioskEnvironmentSettingsView";
  static constexpr auto fields() {
    using R = KioskEnvironmentSettingsView;
    return std::tuple{field("environment", &R::environment),
                      field("displayName", &R::displayName),
                      field("badgeLabel", &R::badgeLabel),
                      field("customAppBaseUrl", &R::customAppBaseUrl),
                      field("customApiBaseUrl", &R::customApiBaseUrl),
                      field("appBaseUrl", &R::appBaseUrl),
                      field("apiBaseUrl", &R::apiBaseUrl)};
  }
  bool operator==(const KioskEnvironmentSettingsView&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(KioskEnvironmentSettingsView);

// Follows the same pairing as the kiosk view with three URLs instead of two; teleopLogLevel stands
// alone and has no custom counterpart.
struct DesktopEnvironmentSettingsView {
  std::string environment;
  std::string displayName;
  std::optional<std::string> badgeLabel;
  std::string customGraphqlApiUrl;
  std::string customStudioWebUrl;
  std::string customUpdaterManifestUrl;
  std::string graphqlApiUrl;
  std::string studioWebUrl;
  std::string updaterManifestUrl;
  std::string teleopLogLevel;
  static constexpr std::string_view RECORD_NAME = "DesktopEnvironmentSettingsView";
  static constexpr auto fields() {
    using R = DesktopEnvironmentSettingsView;
    return std::tuple{field("environment", &R::environment),
                      field("displayName", &R::displayName),
                      field("badgeLabel", &R::badgeLabel),
                      field("customGraphqlApiUrl", &R::customGraphqlApiUrl),
                      field("customStudioWebUrl", &R::customStudioWebUrl),
                      field("customUpdaterManifestUrl", &R::customUpdaterManifestUrl),
                      field("graphqlApiUrl", &R::graphqlApiUrl),
                      field("studioWebUrl", &R::studioWebUrl),
                      field("updaterManifestUrl", &R::updaterManifestUrl),
                      field("teleopLogLevel", &R::teleopLogLevel)};
  }
  bool operator==(const DesktopEnvironmentSettingsView&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(DesktopEnvironmentSettingsView);

}  // namespace pelmor::records
