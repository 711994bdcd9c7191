#pragma once
// The cloud environment of the kiosk and of the desktop: the two settings files, their exact text,
// and the addresses derived from them. Every call reads the file afresh; nothing is cached.
// Free functions, any thread.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/settings_requests.hpp"
#include "records/status_views.hpp"

namespace pelmor::environment {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the files' records

struct PersistedKioskEnvironmentSettings {
  std::string environment;
  std::string custom_app_base_url;
  std::string custom_api_base_url;
  static constexpr std::string_view RECORD_NAME = "PersistedKioskEnvironmentSettings";
  static constexpr auto fields() {
    using R = PersistedKioskEnvironmentSettings;
    return std::tuple{records::field("environment", &R::environment),
                      records::defaulted("custom_app_base_url", &R::custom_app_base_url),
                      records::defaulted("custom_api_base_url", &R::custom_api_base_url)};
  }
  bool operator==(const PersistedKioskEnvironmentSettings&) const = default;
};

std::string default_local_studio_web_url();

struct PersistedDesktopEnvironmentSettings {
  std::string environment;
  std::string custom_graphql_api_url;
  std::string custom_studio_web_url = default_local_studio_web_url();
  std::string custom_updater_manifest_url;
  std::string teleop_log_level = "warning";
  static constexpr std::string_view RECORD_NAME = "PersistedDesktopEnvironmentSettings";
  static constexpr auto fields() {
    using R = PersistedDesktopEnvironmentSettings;
    return std::tuple{records::field("environment", &R::environment),
                      records::defaulted("custom_graphql_api_url", &R::custom_graphql_api_url),
                      records::defaulted("custom_studio_web_url", &R::custom_studio_web_url),
                      records::defaulted("custom_updater_manifest_url", &R::custom_updater_manifest_url),
                      records::defaulted("teleop_log_level", &R::teleop_log_level)};
  }
  bool operator==(const PersistedDesktopEnvironmentSettings&) const = default;
};

Result<PersistedKioskEnvironmentSettings> parse_persisted_kiosk_environment_settings(std::string_view text);
Result<PersistedDesktopEnvironmentSettings> parse_persisted_desktop_environment_settings(std::string_view text);
std::string encode_persisted_kiosk_environment_settings(const PersistedKioskEnvironmentSettings& s);
std::string encode_persisted_desktop_environment_settings(const PersistedDesktopEnvironmentSettings& s);

// ---------------------------------------------------------------- kiosk

enum class KioskEnvironment { Production, Staging, Local };

Result<fs::path> kiosk_environment_settings_path();
records::KioskEnvironmentSettingsView default_kiosk_environment_settings();
records::KioskEnvironmentSettingsView resolve_kiosk_environment(KioskEnvironment env, std::string custom_app,
                                                                std::string custom_api);
Result<KioskEnvironment> parse_environment_id(std::string_view text);
Result<std::string> validate_base_url(std::string_view text);
Result<std::pair<std::string, std::string>> normalize_kiosk_custom_urls(std::optional<std::string_view> app,
                                                                        std::optional<std::string_view> api);
Result<records::KioskEnvironmentSettingsView> load_kiosk_environment_settings(const fs::path& path);
Result<records::KioskEnvironmentSettingsView> store_kiosk_environment_settings(
    const records::SaveKioskEnvironmentSettingsRequest& request);
Result<std::string> kiosk_environment_key();
Result<std::string> slugify_local_environment_url(std::string_view url);
std::string slugify(std::string_view text);

// ---------------------------------------------------------------- desktop

enum class DesktopEnvironment { Production, Staging, Local };

struct LocalDesktopUrls {
  std::string graphql, studio_web, updater_manifest;
  bool operator==(const LocalDesktopUrls&) const = default;
};

Result<fs::path> desktop_environment_settings_path();
records::DesktopEnvironmentSettingsView default_desktop_environment_settings();
records::DesktopEnvironmentSettingsView resolve_desktop_environment(DesktopEnvironment env,
                                                                    const LocalDesktopUrls& urls, std::string level);
Result<DesktopEnvironment> parse_desktop_environment(std::string_view text);
Result<std::string> validate_settings_url(std::string_view text);
Result<LocalDesktopUrls> normalize_local_desktop_urls(std::string_view graphql, std::string_view studio_web,
                                                      std::string_view updater_manifest);
LocalDesktopUrls default_local_desktop_urls();
Result<std::string> validate_teleop_log_level(std::string_view text);
inline std::string default_teleop_log_level() { return "warning"; }
Result<records::DesktopEnvironmentSettingsView> load_desktop_environment_settings(const fs::path& path);
Result<records::DesktopEnvironmentSettingsView> store_desktop_environment_settings(
    const records::SaveDesktopEnvironmentSettingsRequest& request);
Result<std::string> desktop_updater_manifest_url();

// ---------------------------------------------------------------- file steps shared by the settings

// Replaces the file whole through a temporary file in the same folder (flushed, then renamed), so a
// reader or a crash never sees half a file. `private_file`: the file is 0600 from its creation.
Result<void> write_settings_file(const fs::path& path, std::string_view text, bool private_file = false);
// The whole file as UTF-8 text; the error is the system's text.
Result<std::string> read_settings_file(const fs::path& path);
// At start: the temporaries of settings writes a kill cut short (one may hold a password): at once
// when the writer named in the temporary's name is gone, else (an older name without a writer, or
// a writer's number taken by another process since) once older than `min_age`; the number removed.
std::size_t remove_stale_settings_temps(std::chrono::seconds min_age = std::chrono::seconds(60));
// True when the path's metadata can be read (links followed).
bool path_present(const fs::path& path);

}  // namespace pelmor::environment
