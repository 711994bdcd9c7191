/*
 * Turns the settings file on disk into an environment name with two base addresses, and that view
 * into one key string. The key function finds the path, loads the view, and for a local set-up
 * cuts both addresses into scheme, host and port. The loader runs the same URL check on the custom
 * addresses, so a local view it read from the file can be keyed. Nothing is cached: each request
 * for the key reads the file again, and the first failing step's error goes back to the caller.
 */
#include "modules/kiosk/services/kiosk_environment.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "services/directory/directory.hpp"

// The maker's account service; the defaults resolve nowhere (a packager sets the real hosts).
#ifndef PELMOR_KIOSK_PRODUCTION_APP_URL
#define PELMOR_KIOSK_PRODUCTION_APP_URL "https://app.pelmor.example"
#endif
#ifndef PELMOR_KIOSK_PRODUCTION_API_URL
#define PELMOR_KIOSK_PRODUCTION_API_URL "https://api.pelmor.example"
#endif
#ifndef PELMOR_KIOSK_STAGING_APP_URL
#define PELMOR_KIOSK_STAGING_APP_URL "https://staging-app.pelmor.example"
#endif
#ifndef PELMOR_KIOSK_STAGING_API_URL
#define PELMOR_KIOSK_STAGING_API_URL "https://staging-api.pelmor.example"
#endif

namespace pelmor::kiosk {

namespace {

namespace fs = std::filesystem;

std::string local_default(int port) { return fmt::format("http://{}:{}", PELMOR_LAN_DEV_HOST, port); }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text stay intact.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// After a successful split, scheme and host are lower case and port is filled, as text.
struct UrlParts {
  std::string scheme, host, port;
};

// scheme://[user@]host[:port][/...]; only http and https.
Result<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(fmt::format("Invalid base URL '{}'", url));
  UrlParts p;
  p.scheme = ascii_lower(std::string(url.substr(0, sep)));
  if (p.scheme != "http" && p.scheme != "https") return std::unexpected(std::string("Base URL must use http or https"));
  std::string_view rest = url.substr(sep + 3);
  // Cut before the search for '@' and ':', so that neither is picked up from a path or query.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  // A bracketed IPv6 host has colons of its own: "[::1]:5200" must give host "[::1]" and port
  // "5200", not split at the first colon.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    rest = rest.substr(host.size());
    if (!rest.empty() && rest.front() == ':') p.port = std::string(rest.substr(1));
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    p.port = std::string(rest.substr(colon + 1));
  }
  p.host = ascii_lower(std::string(host));
  if (p.host.empty()) return std::unexpected(std::string("Base URL must include a host or IP address"));
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  return p;
}

std::string slugify(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  auto e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

Result<std::string> url_key(std::string_view url) {
  auto p = PELMOR_TRY(split_url(url));
  return fmt::format("{}-{}-{}", slugify(p.scheme), slugify(p.host), p.port);
}

// A blank custom address is the built-in local one; trailing slashes go.
std::string custom_or_default(const Json& j, const char* key, int default_port) {
  std::string v;
  if (j.contains(key) && j[key].is_string()) v = trim_unicode(j[key].get<std::string>());
  while (!v.empty() && v.back() == '/') v.pop_back();
  // Tested after the slashes are gone, so a value of "/" alone also takes the default.
  return v.empty() ? local_default(default_port) : v;
}

}  // namespace

Result<fs::path> kiosk_environment_settings_path() {
  auto home = PELMOR_TRY(directory::get_lerobot_home_dir());
  return home / "settings" / "kiosk_environment.json";
}

KioskEnvironmentView default_kiosk_environment_settings() {
  return {"local", local_default(3000), local_default(5200)};
}

Result<KioskEnvironmentView> load_kiosk_environment_settings(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return default_kiosk_environment_settings();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened ends here; an empty one passes and is refused below as invalid
  // JSON.
  if (!in && !in.eof()) {
    return std::unexpected(fmt::format("Failed to read kiosk environment settings {}: read error", path.string()));
  }
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(fmt::format("Failed to parse kiosk environment settings {}: invalid JSON", path.string()));
  }
  std::string env = j.contains("environment") && j["environment"].is_string()
                        ? ascii_lower(trim_unicode(j["environment"].get<std::string>()))
                        : "";
  const std::string app = custom_or_default(j, "custom_app_base_url", 3000);
  const std::string api = custom_or_default(j, "custom_api_base_url", 5200);
  // Checked before the environment is chosen, so a malformed custom address is an error under
  // production and staging too.
  PELMOR_TRY(split_url(app));
  PELMOR_TRY(split_url(api));
  if (env == "production")
    return KioskEnvironmentView{env, PELMOR_KIOSK_PRODUCTION_APP_URL, PELMOR_KIOSK_PRODUCTION_API_URL};
  if (env == "staging") return KioskEnvironmentView{env, PELMOR_KIOSK_STAGING_APP_URL, PELMOR_KIOSK_STAGING_API_URL};
  // "custom" is folded into "local", which leaves callers three names to handle.
  if (env == "local" || env == "custom") return KioskEnvironmentView{"local", app, api};
  return std::unexpected(fmt::format("Unknown kiosk environment '{}'", env));
}

Result<std::string> kiosk_environment_key() {
  auto path = PELMOR_TRY(kiosk_environment_settings_path());
  auto view = PELMOR_TRY(load_kiosk_environment_settings(path));
  if (view.environment != "local") return view.environment;
  auto app = PELMOR_TRY(url_key(view.appBaseUrl));
  auto api = PELMOR_TRY(url_key(view.apiBaseUrl));
  // This names the pairing's folder, so a changed format would no longer lead to pairings stored
  // under the old key.
  return fmt::format("local-app-{}-api-{}", app, api);
}

}  // namespace pelmor::kiosk
