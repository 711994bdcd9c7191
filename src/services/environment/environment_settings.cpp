/*
 * Loads, checks and saves the environment choice of the kiosk and of the desktop, and turns it
 * into the addresses to use. Loading takes file text to a stored record, then through the id
 * parser and the address normaliser into a resolve function that builds the view; a missing file
 * gives the defaults. Saving lays the request over the loaded settings, runs the same checks,
 * replaces the file and returns the new view. The kiosk starts out local and keeps scheme, host
 * and port of an address; the desktop starts out in production and keeps path and query as well.
 */
#include "services/environment/environment_settings.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "records/record.hpp"
#include "services/environment/settings_hosts.hpp"
#include "services/environment/web_url.hpp"

namespace pelmor::environment {

namespace {

// Shared by the id and log level parsers, so " Staging " and "STAGING" both match "staging". Their
// error messages quote this reduced form, not the text as typed.
std::string trim_lower(std::string_view text) { return ascii_lower(trim_unicode(text)); }

// The path is appended as it stands, so a caller that passes one has to begin it with a slash.
std::string lan_url(int port, std::string_view path = {}) {
  return fmt::format("http://{}:{}{}", PELMOR_LAN_DEV_HOST, port, path);
}

std::string path_text(const fs::path& p) { return lossy_path_text(p); }

std::string https(std::string_view host, std::string_view path = {}) { return fmt::format("https://{}{}", host, path); }

}  // namespace

// ---------------------------------------------------------------- files

Result<PersistedKioskEnvironmentSettings> parse_persisted_kiosk_environment_settings(std::string_view text) {
  // Parsing checks the form of the record only; the environment id and the addresses stay raw text
  // until the load function validates them.
  return records::parse_text<PersistedKioskEnvironmentSettings>(text);
}

Result<PersistedDesktopEnvironmentSettings> parse_persisted_desktop_environment_settings(std::string_view text) {
  return records::parse_text<PersistedDesktopEnvironmentSettings>(text);
}

// The counterpart of the parse function above; the store function writes this text to disk as it
// is.
std::string encode_persisted_kiosk_environment_settings(const PersistedKioskEnvironmentSettings& s) {
  return records::to_pretty_text(s);
}

std::string encode_persisted_desktop_environment_settings(const PersistedDesktopEnvironmentSettings& s) {
  return records::to_pretty_text(s);
}

// Any stat failure counts as absent, not just a missing file: a link whose target is gone gives
// false, and the load functions then answer with defaults instead of an error.
bool path_present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_settings_file(const fs::path& path) {
  // Plain reads: a folder or an I/O error is an error value, never an exception.
  auto text = read_file(path);
  if (!text) return std::unexpected(os_error_text(text.error()));
  // Checked before the text reaches the record parser, so a damaged file is reported as an
  // encoding problem and not as a parse error.
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

Result<void> write_settings_file(const fs::path& path, std::string_view text, bool private_file) {
  // With no mode given, the choice of permissions is left to replace_file_durably; 0600 lets the
  // owner alone read and write.
  const ReplaceOptions options{.mode = private_file ? std::optional<mode_t>(0600) : std::nullopt};
  if (auto ec = replace_file_durably(path, text, options)) return std::unexpected(os_error_text(ec));
  return {};
}

// ---------------------------------------------------------------- kiosk

std::size_t remove_stale_settings_temps(std::chrono::seconds min_age) {
  // Without a home folder there is nothing to clean, and since this is housekeeping the failure is
  // reported as zero removed rather than as an error.
  auto home = directory::get_lerobot_home_dir();
  if (!home) return 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // Paths are gathered first and deleted after the walk, because whether a directory iterator
  // notices entries removed while it runs is unspecified.
  std::vector<fs::path> stale;
  // With the error code passed in, a settings folder that is missing or cannot be opened gives an
  // end iterator, so the loop body does not run and the result is 0.
  for (const auto& e : fs::directory_iterator(*home / "settings", ec)) {
    // The temporaries write_settings_file renames over <file>: ".<file>.tmp-<pid>-<n>", and
    // ".<file>.XXXXXX" from earlier versions.
    const std::string name = e.path().filename().string();
    // The older form is a hidden name whose last dot is followed by exactly six characters:
    // ".kiosk_environment.json.Ab12Cd" has 7 characters from that dot on. A dot at position 0 is
    // just the hidden-file mark and does not count.
    const auto dot = name.rfind('.');
    const bool older_temp = name.starts_with('.') && dot != 0 && dot != std::string::npos && name.size() - dot == 7;
    // Gives the process number held in the newer name form; 0 is taken below to mean that the name
    // carries none. Such a number is then probed with signal 0, which delivers nothing: ESRCH
    // means no such process, while other errors, such as a missing permission, leave the writer
    // counted as alive.
    const pid_t writer = replace_temp_writer(name);
    if (!older_temp && writer == 0) continue;
    std::error_code st;
    // symlink_status looks at the entry itself, so links and folders with a matching name are left
    // alone.
    if (!fs::is_regular_file(fs::symlink_status(e.path(), st))) continue;
    // The writer is gone: nothing will ever rename it.
    const bool writer_gone = writer > 0 && writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH;
    // This reuses the error code, so from here on it tells whether the modification time could be
    // read.
    const auto written = fs::last_write_time(e.path(), st);
    // Age matters only while the writer may still be alive. If the time is unreadable the file
    // stays, since its age cannot be shown; with the default of 60 seconds, a file written 59
    // seconds ago stays too.
    if (!writer_gone && (st || now - written < min_age)) continue;  // a write of another instance may be under way
    stale.push_back(e.path());
  }
  std::size_t removed = 0;
  // A file that vanished meanwhile or cannot be deleted adds nothing to the count and does not
  // stop the others.
  for (const auto& p : stale) removed += fs::remove(p, ec) ? 1 : 0;
  return removed;
}

// Builds the path without touching the disk; the settings folder is created by the store function
// just before its first write.
Result<fs::path> kiosk_environment_settings_path() {
  auto home = PELMOR_TRY(directory::get_lerobot_home_dir());
  return home / "settings" / "kiosk_environment.json";
}

// Expects addresses that are already normalised and does no checks itself. The custom pair goes
// into the view for each environment, so it stays visible and can be saved again while production
// or staging is active.
records::KioskEnvironmentSettingsView resolve_kiosk_environment(KioskEnvironment env, std::string custom_app,
                                                                std::string custom_api) {
  records::KioskEnvironmentSettingsView v;
  switch (env) {
    // Production leaves badgeLabel unset, unlike the other two cases.
    case KioskEnvironment::Production:
      v.environment = "production";
      v.displayName = "Production";
      v.appBaseUrl = https(PROD_STUDIO_HOST);
      v.apiBaseUrl = https(PROD_API_HOST);
      break;
    case KioskEnvironment::Staging:
      v.environment = "staging";
      v.displayName = "Staging";
      v.badgeLabel = "Staging";
      v.appBaseUrl = https(STAGING_STUDIO_HOST);
      v.apiBaseUrl = https(STAGING_API_HOST);
      break;
    case KioskEnvironment::Local:
      v.environment = "local";
      v.displayName = "Local";
      v.badgeLabel = "Local";
      // Copied here rather than moved, because the same strings are moved into the custom fields
      // after the switch; moving them here would leave those fields without their text.
      v.appBaseUrl = custom_app;
      v.apiBaseUrl = custom_api;
      break;
  }
  v.customAppBaseUrl = std::move(custom_app);
  v.customApiBaseUrl = std::move(custom_api);
  return v;
}

// Used when no file exists, and by the store function when the present file cannot be loaded.
records::KioskEnvironmentSettingsView default_kiosk_environment_settings() {
  return resolve_kiosk_environment(KioskEnvironment::Local, lan_url(3000), lan_url(5200));
}

Result<KioskEnvironment> parse_environment_id(std::string_view text) {
  const std::string e = trim_lower(text);
  if (e == "production") return KioskEnvironment::Production;
  if (e == "staging") return KioskEnvironment::Staging;
  // "custom" is accepted as another word for the local environment. Since the view carries
  // "local", the next save writes that id instead.
  if (e == "local" || e == "custom") return KioskEnvironment::Local;
  return std::unexpected(fmt::format("Unknown kiosk environment '{}'", e));
}

// Reduces an address to scheme, host and port; path, query, fragment and user info are dropped.
// "kiosk:3000/a?b" therefore comes out as scheme http, host kiosk, port 3000. A port that is the
// default of its scheme disappears too, as parse_web_url does not keep it.
Result<std::string> validate_base_url(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(std::string("Base URL cannot be empty"));
  // The scheme has to be added before parsing: in "kiosk:3000" the parser would otherwise take
  // "kiosk" as the scheme, and the address would be refused as neither http nor https.
  const std::string candidate = trimmed.find("://") != std::string::npos ? trimmed : "http://" + trimmed;
  auto url = parse_web_url(candidate);
  if (!url) return std::unexpected(fmt::format("Invalid base URL '{}': {}", trimmed, url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(std::string("Base URL must use http or https"));
  }
  if (url->host.empty()) return std::unexpected(std::string("Base URL must include a host or IP address"));
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += fmt::format(":{}", *url->port);
  return out;
}

// Absent, empty and blank values all become the default address, port 3000 for the app and 5200
// for the api. The first address that fails ends the call with its error, so there is no
// half-normalised pair.
Result<std::pair<std::string, std::string>> normalize_kiosk_custom_urls(std::optional<std::string_view> app,
                                                                        std::optional<std::string_view> api) {
  const auto one = [](std::optional<std::string_view> v, int port) -> Result<std::string> {
    std::string t = v ? trim_unicode(*v) : std::string();
    if (t.empty()) t = lan_url(port);
    return validate_base_url(t);
  };
  auto a = PELMOR_TRY(one(app, 3000));
  auto b = PELMOR_TRY(one(api, 5200));
  return std::pair{std::move(a), std::move(b)};
}

// Only an absent file yields defaults. One that exists but cannot be read, parsed or validated is
// an error, which lets callers tell a fresh install from a damaged file.
Result<records::KioskEnvironmentSettingsView> load_kiosk_environment_settings(const fs::path& path) {
  if (!path_present(path)) return default_kiosk_environment_settings();
  auto text = read_settings_file(path);
  if (!text) {
    return std::unexpected(
        fmt::format("Failed to read kiosk environment settings {}: {}", path_text(path), text.error()));
  }
  auto stored = parse_persisted_kiosk_environment_settings(*text);
  if (!stored) {
    return std::unexpected(
        fmt::format("Failed to parse kiosk environment settings {}: {}", path_text(path), stored.error()));
  }
  const KioskEnvironment env = PELMOR_TRY(parse_environment_id(stored->environment));
  // Both custom addresses are checked whatever the environment is, so a malformed one fails the
  // load even when the file says production. The desktop loader differs here.
  auto [app, api] = PELMOR_TRY(normalize_kiosk_custom_urls(stored->custom_app_base_url, stored->custom_api_base_url));
  return resolve_kiosk_environment(env, std::move(app), std::move(api));
}

Result<records::KioskEnvironmentSettingsView> store_kiosk_environment_settings(
    const records::SaveKioskEnvironmentSettingsRequest& request) {
  const fs::path path = PELMOR_TRY(kiosk_environment_settings_path());
  // An unreadable or invalid file does not block saving: the defaults stand in for the old values
  // and the write below replaces the file.
  auto current = load_kiosk_environment_settings(path).value_or(default_kiosk_environment_settings());
  const KioskEnvironment env = PELMOR_TRY(parse_environment_id(request.environment));
  // An address missing from the request keeps its current value, while one that is present but
  // blank is reset to the default by the normaliser. The views point into the request and into
  // current, which both outlive the call that uses them.
  const std::string_view app = request.customAppBaseUrl ? std::string_view(*request.customAppBaseUrl)
                                                        : std::string_view(current.customAppBaseUrl);
  const std::string_view api = request.customApiBaseUrl ? std::string_view(*request.customApiBaseUrl)
                                                        : std::string_view(current.customApiBaseUrl);
  auto [norm_app, norm_api] = PELMOR_TRY(normalize_kiosk_custom_urls(app, api));
  auto view = resolve_kiosk_environment(env, norm_app, norm_api);
  // The id comes from the view and not from the request, so the file holds the canonical word even
  // if the request had spaces, capitals or an alias.
  const PersistedKioskEnvironmentSettings record{view.environment, norm_app, norm_api};
  // The disk is first changed from here on, after all checks, so a rejected request leaves the old
  // file as it was.
  const fs::path dir = path.parent_path();
  if (auto ec = create_dir_all(dir)) {
    return std::unexpected(
        fmt::format("Failed to create kiosk environment settings directory {}: {}", path_text(dir), os_error_text(ec)));
  }
  if (auto w = write_settings_file(path, encode_persisted_kiosk_environment_settings(record)); !w) {
    return std::unexpected(
        fmt::format("Failed to write kiosk environment settings {}: {}", path_text(path), w.error()));
  }
  return view;
}

// Keeps ASCII letters, in lower case, and digits; each run of other characters becomes one dash,
// and dashes at both ends are cut. "Kiosk.Local 3000" gives "kiosk-local-3000", and a text with no
// letter or digit gives an empty string. Different texts can share a slug: "a.b" and "a-b" both
// give "a-b".
std::string slugify(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(text, i, cp);
    if (cp < 0x80 && ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))) {
      out += static_cast<char>(cp);
    } else if (cp >= 'A' && cp <= 'Z') {
      out += ascii_lower(static_cast<char>(cp));
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
    // A length of 0 still moves on by one byte; without that the loop would never end on such
    // input.
    i += n == 0 ? 1 : n;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

Result<std::string> slugify_local_environment_url(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::unexpected(fmt::format("Invalid local kiosk environment URL '{}': {}", url, parsed.error()));
  if (parsed->host.empty()) return std::unexpected(std::string("Local kiosk environment URL must include a host"));
  // The parser leaves out a default port, so it is put back here: scheme https and host kiosk give
  // "https-kiosk-443". With scheme http and port 3000 the result is "http-kiosk-3000".
  const auto port = parsed->port ? parsed->port : default_port_of(parsed->scheme);
  if (!port) return std::unexpected(std::string("Local kiosk environment URL must include a port"));
  return fmt::format("{}-{}-{}", slugify(parsed->scheme), slugify(parsed->host), *port);
}

// Names the current environment in one word usable as a key. Production and staging give their id;
// local also takes in both addresses, so two local setups differ:
// "local-app-http-kiosk-3000-api-http-kiosk-5200". A settings file that fails to load is passed on
// as an error, not turned into a default key.
Result<std::string> kiosk_environment_key() {
  const fs::path path = PELMOR_TRY(kiosk_environment_settings_path());
  const auto view = PELMOR_TRY(load_kiosk_environment_settings(path));
  if (view.environment != "local") return view.environment;
  const auto app = PELMOR_TRY(validate_base_url(view.customAppBaseUrl));
  const auto api = PELMOR_TRY(validate_base_url(view.customApiBaseUrl));
  const auto app_part = PELMOR_TRY(slugify_local_environment_url(app));
  const auto api_part = PELMOR_TRY(slugify_local_environment_url(api));
  return fmt::format("local-app-{}-api-{}", app_part, api_part);
}

// ---------------------------------------------------------------- desktop

std::string default_local_studio_web_url() { return lan_url(3000); }

// The order follows the struct's fields: graphql on port 5200, then the studio and the updater
// manifest, which share port 3000.
LocalDesktopUrls default_local_desktop_urls() {
  return {lan_url(5200, "/v1/graphql"), lan_url(3000), lan_url(3000, "/latest.json")};
}

Result<fs::path> desktop_environment_settings_path() {
  auto home = PELMOR_TRY(directory::get_lerobot_home_dir());
  return home / "settings" / "desktop_environment.json";
}

// As with the kiosk, the inputs must already be normalised. The level is stored unchecked, and the
// custom fields are filled from urls in each environment, not just in the local one.
records::DesktopEnvironmentSettingsView resolve_desktop_environment(DesktopEnvironment env,
                                                                    const LocalDesktopUrls& urls, std::string level) {
  records::DesktopEnvironmentSettingsView v;
  switch (env) {
    case DesktopEnvironment::Production:
      v.environment = "production";
      v.displayName = "Production";
      v.graphqlApiUrl = https(PROD_API_HOST, "/v1/graphql");
      v.studioWebUrl = https(PROD_STUDIO_HOST);
      v.updaterManifestUrl = PROD_UPDATER_MANIFEST_URL;
      break;
    case DesktopEnvironment::Staging:
      v.environment = "staging";
      v.displayName = "Staging";
      v.badgeLabel = "STAGING";
      v.graphqlApiUrl = https(STAGING_API_HOST, "/v1/graphql");
      v.studioWebUrl = https(STAGING_STUDIO_HOST);
      v.updaterManifestUrl = https(STAGING_UPDATER_HOST, "/updater/latest.json");
      break;
    case DesktopEnvironment::Local:
      v.environment = "local";
      v.displayName = "Developer";
      v.badgeLabel = "DEV MODE";
      v.graphqlApiUrl = urls.graphql;
      v.studioWebUrl = urls.studio_web;
      v.updaterManifestUrl = urls.updater_manifest;
      break;
  }
  // These repeat what the caller passed; for production and staging the loader passes the default
  // local addresses.
  v.customGraphqlApiUrl = urls.graphql;
  v.customStudioWebUrl = urls.studio_web;
  v.customUpdaterManifestUrl = urls.updater_manifest;
  v.teleopLogLevel = std::move(level);
  return v;
}

records::DesktopEnvironmentSettingsView default_desktop_environment_settings() {
  return resolve_desktop_environment(DesktopEnvironment::Production, default_local_desktop_urls(),
                                     default_teleop_log_level());
}

Result<DesktopEnvironment> parse_desktop_environment(std::string_view text) {
  const std::string e = trim_lower(text);
  if (e == "production") return DesktopEnvironment::Production;
  if (e == "staging") return DesktopEnvironment::Staging;
  // Four words lead to the local environment, whose id in the view and in the file is "local"
  // although its display name is "Developer".
  if (e == "local" || e == "dev" || e == "developer" || e == "custom") return DesktopEnvironment::Local;
  return std::unexpected(fmt::format("Unknown desktop environment '{}'", e));
}

// Unlike validate_base_url this keeps path, query and user info, since the graphql and manifest
// addresses need their path. "kiosk:5200/v1/graphql/#top" loses the fragment and the last slash
// and gains the http scheme.
Result<std::string> validate_settings_url(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(std::string("URL cannot be empty"));
  const std::string candidate = trimmed.find("://") != std::string::npos ? trimmed : "http://" + trimmed;
  auto url = parse_web_url(candidate);
  if (!url) return std::unexpected(fmt::format("Invalid URL '{}': {}", trimmed, url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(std::string("URL must use http or https"));
  if (url->host.empty()) return std::unexpected(std::string("URL must include a host or IP address"));
  // Serialising writes a root path as "/", so a bare host would end in a slash; the loop below
  // takes it off, giving one spelling with or without it.
  std::string out = url->serialize(false);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Each blank address falls back to its own default, and the first invalid one ends the call with
// its error.
Result<LocalDesktopUrls> normalize_local_desktop_urls(std::string_view graphql, std::string_view studio_web,
                                                      std::string_view updater_manifest) {
  const auto defaults = default_local_desktop_urls();
  const auto one = [](std::string_view v, const std::string& fallback) -> Result<std::string> {
    std::string t = trim_unicode(v);
    if (t.empty()) t = fallback;
    return validate_settings_url(t);
  };
  LocalDesktopUrls out;
  out.graphql = PELMOR_TRY(one(graphql, defaults.graphql));
  out.studio_web = PELMOR_TRY(one(studio_web, defaults.studio_web));
  out.updater_manifest = PELMOR_TRY(one(updater_manifest, defaults.updater_manifest));
  return out;
}

Result<std::string> validate_teleop_log_level(std::string_view text) {
  std::string l = trim_lower(text);
  if (l == "debug" || l == "info" || l == "warning" || l == "error") return l;
  // "warn" is the one alias; it is rewritten so that the view and the file carry "warning" alone.
  if (l == "warn") return std::string("warning");
  return std::unexpected(fmt::format("Invalid teleop log level '{}'. Expected debug, info, warning, or error.", l));
}

Result<records::DesktopEnvironmentSettingsView> load_desktop_environment_settings(const fs::path& path) {
  if (!path_present(path)) return default_desktop_environment_settings();
  auto text = read_settings_file(path);
  if (!text) {
    return std::unexpected(
        fmt::format("Failed to read desktop environment settings {}: {}", path_text(path), text.error()));
  }
  auto stored = parse_persisted_desktop_environment_settings(*text);
  if (!stored) {
    return std::unexpected(
        fmt::format("Failed to parse desktop environment settings {}: {}", path_text(path), stored.error()));
  }
  const DesktopEnvironment env = PELMOR_TRY(parse_desktop_environment(stored->environment));
  LocalDesktopUrls urls = default_local_desktop_urls();
  // Stored addresses are read only for the local environment. In production or staging a malformed
  // one is ignored and the defaults take its place, so it cannot fail the load.
  if (env == DesktopEnvironment::Local) {
    urls = PELMOR_TRY(normalize_local_desktop_urls(stored->custom_graphql_api_url, stored->custom_studio_web_url,
                                                   stored->custom_updater_manifest_url));
  }
  // The level is checked in each environment, so an unknown word fails the whole load.
  auto level = PELMOR_TRY(validate_teleop_log_level(stored->teleop_log_level));
  return resolve_desktop_environment(env, urls, std::move(level));
}

Result<records::DesktopEnvironmentSettingsView> store_desktop_environment_settings(
    const records::SaveDesktopEnvironmentSettingsRequest& request) {
  const fs::path path = PELMOR_TRY(desktop_environment_settings_path());
  auto current = load_desktop_environment_settings(path).value_or(default_desktop_environment_settings());
  const DesktopEnvironment env = PELMOR_TRY(parse_desktop_environment(request.environment));
  LocalDesktopUrls urls = default_local_desktop_urls();
  // Outside the local environment, addresses in the request are not looked at and the defaults are
  // written. Switching from local to production therefore replaces earlier custom addresses in the
  // file.
  if (env == DesktopEnvironment::Local) {
    // Returns a view of the request's or the current string without copying; both objects live
    // until the end of the function.
    const auto pick = [](const std::optional<std::string>& given, const std::string& cur) -> std::string_view {
      return given ? std::string_view(*given) : std::string_view(cur);
    };
    urls = PELMOR_TRY(
        normalize_local_desktop_urls(pick(request.customGraphqlApiUrl, current.customGraphqlApiUrl),
                                     pick(request.customStudioWebUrl, current.customStudioWebUrl),
                                     pick(request.customUpdaterManifestUrl, current.customUpdaterManifestUrl)));
  }
  auto level = PELMOR_TRY(validate_teleop_log_level(request.teleopLogLevel.value_or(current.teleopLogLevel)));
  // The level is copied here because the record below needs it again.
  auto view = resolve_desktop_environment(env, urls, level);
  const PersistedDesktopEnvironmentSettings record{view.environment, urls.graphql, urls.studio_web,
                                                   urls.updater_manifest, level};
  const fs::path dir = path.parent_path();
  if (auto ec = create_dir_all(dir)) {
    return std::unexpected(fmt::format("Failed to create desktop environment settings directory {}: {}", path_text(dir),
                                       os_error_text(ec)));
  }
  if (auto w = write_settings_file(path, encode_persisted_desktop_environment_settings(record)); !w) {
    return std::unexpected(
        fmt::format("Failed to write desktop environment settings {}: {}", path_text(path), w.error()));
  }
  return view;
}

// Reads the settings file on each call, so a changed environment takes effect at the next one. A
// damaged file gives an error rather than the production manifest.
Result<std::string> desktop_updater_manifest_url() {
  const fs::path path = PELMOR_TRY(desktop_environment_settings_path());
  const auto view = PELMOR_TRY(load_desktop_environment_settings(path));
  return view.updaterManifestUrl;
}

}  // namespace pelmor::environment
