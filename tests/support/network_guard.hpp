#pragma once
// No test may let the program reach the real network: every start of the program by the test support
// names loopback discovery targets, and a start of the window program also points every service
// address (its variables and the environment settings file) at loopback, or the start is refused with
// an exception that says why.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::test {

inline constexpr const char* DISCOVERY_TARGETS_VAR = "PELMOR_DISCOVERY_TARGETS";
// A loopback target nothing answers on (the discard port).
inline constexpr const char* SILENT_DISCOVERY_TARGETS = "127.0.0.1:9";

// Throws std::logic_error unless `value` (the variable as the program would see it, nullopt when unset)
// lists one or more targets, each "127.x.y.z:port".
void require_loopback_discovery(const std::optional<std::string>& value);
// The same, over a finished environment of "NAME=value" entries.
void require_loopback_discovery(const std::vector<std::string>& environment);
// The same, for a start that applies `overrides` after removing `unset` from the current environment.
void require_loopback_discovery(const std::vector<std::pair<std::string, std::string>>& overrides,
                                const std::vector<std::string>& unset);

// The service addresses a start may name through its environment; each one given must be loopback.
inline constexpr const char* SERVICE_URL_VARS[] = {"TANDRELL_UPDATER_URL", "TANDRELL_LEROBOT_TAGS_URL",
                                                   "TANDRELL_LEROBOT_ZIP_URL", "PELMOR_DATASET_SYNC_API_BASE_URL"};
// A loopback address nothing answers on (the discard port), for services a test does not fake.
inline constexpr const char* SILENT_SERVICE_URL = "http://127.0.0.1:9";

// True when `url` is http(s) to 127.0.0.0/8, [::1] or localhost.
bool loopback_url(std::string_view url);

// Throws std::logic_error unless every service variable in `environment` is loopback and the
// environment settings file under its HOME selects the developer environment with loopback
// addresses: the built-in production and staging hosts are never asked.
void require_loopback_services(const std::vector<std::string>& environment);

// Where the program reads its environment settings under `home`.
std::filesystem::path environment_settings_file(const std::filesystem::path& home);

// Writes the environment settings file under `home` (the developer environment): each address not
// given is the silent loopback one.
struct LoopbackServices {
  std::string graphql = std::string(SILENT_SERVICE_URL) + "/v1/graphql";
  std::string studio_web = SILENT_SERVICE_URL;
  std::string updater_manifest = std::string(SILENT_SERVICE_URL) + "/latest.json";
};
void write_loopback_environment_settings(const std::filesystem::path& home, const LoopbackServices& services = {});

// For a start of the window program: a test HOME (under the temporary folder) that has no environment
// settings gets the loopback ones, then require_loopback_services() holds for `environment`.
void point_services_at_loopback(const std::vector<std::string>& environment);

}  // namespace pelmor::test
