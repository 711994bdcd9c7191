/*
 * Checks, before a program is started, that the addresses it would be given are loopback, and
 * throws std::logic_error otherwise. The discovery overloads each work out the value the program
 * would see and hand it to the one that parses the list. The service check covers both the URL
 * variables and the settings file under HOME. Settings can be written first for a temporary home,
 * and the check then reads them back from disk. Hosts are judged by their text alone, with no name
 * lookup.
 */
#include "support/network_guard.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

namespace pelmor::test {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void refuse(const std::string& why) {
  throw std::logic_error("refusing to start the program: " + why + "; discovery would broadcast on the real " +
                         "network. Set " + DISCOVERY_TARGETS_VAR + " to loopback targets (e.g. " +
                         SILENT_DISCOVERY_TARGETS + ")");
}

}  // namespace

void require_loopback_discovery(const std::optional<std::string>& value) {
  // refuse() does not return, so `value` can be dereferenced below.
  if (!value) refuse(std::string(DISCOVERY_TARGETS_VAR) + " is not set");
  std::string_view rest = *value;
  int count = 0;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    const auto colon = item.rfind(':');
    in_addr addr{};
    const std::string host(item.substr(0, colon == std::string_view::npos ? item.size() : colon));
    if (colon == std::string_view::npos || inet_pton(AF_INET, host.c_str(), &addr) != 1 ||
        (ntohl(addr.s_addr) >> 24) != 127) {
      refuse(std::string(DISCOVERY_TARGETS_VAR) + " holds a target outside 127.0.0.0/8: " + std::string(item));
    }
    ++count;
  }
  if (count == 0) refuse(std::string(DISCOVERY_TARGETS_VAR) + " lists no target");
}

void require_loopback_discovery(const std::vector<std::string>& environment) {
  const std::string prefix = std::string(DISCOVERY_TARGETS_VAR) + "=";
  std::optional<std::string> value;
  for (const auto& kv : environment)
    if (kv.starts_with(prefix)) value = kv.substr(prefix.size());
  require_loopback_discovery(value);
}

void require_loopback_discovery(const std::vector<std::pair<std::string, std::string>>& overrides,
                                const std::vector<std::string>& unset) {
  // The order matters: inherited value, then removals, then overrides. A name both removed and
  // overridden ends up with the override, and the last of several overrides counts.
  std::optional<std::string> value;
  if (const char* inherited = std::getenv(DISCOVERY_TARGETS_VAR)) value = inherited;
  for (const auto& name : unset)
    if (name == DISCOVERY_TARGETS_VAR) value.reset();
  for (const auto& [k, v] : overrides)
    if (k == DISCOVERY_TARGETS_VAR) value = v;
  require_loopback_discovery(value);
}

std::filesystem::path environment_settings_file(const std::filesystem::path& home) {
  return home / ".cache" / "huggingface" / "lerobot" / "settings" / "desktop_environment.json";
}

namespace {

[[noreturn]] void refuse_service(const std::string& why) {
  throw std::logic_error("refusing to start the program: " + why +
                         "; it would ask a host outside 127.0.0.0/8. Point it at a fake on 127.0.0.1 (or " +
                         SILENT_SERVICE_URL + "), e.g. with write_loopback_environment_settings()");
}

}  // namespace

bool loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://"))
    rest = url.substr(7);
  else if (url.starts_with("https://"))
    rest = url.substr(8);
  else
    return false;
  // The authority is cut off first, so an '@' or ':' in the path or query cannot be taken for part
  // of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    // For "[::1]:80" the ']' is at 4, so three characters from 1 give "::1". Without a ']' the
    // host is empty and is turned down.
    host = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1));
    return host == "::1";
  }
  host = std::string(rest.substr(0, rest.find(':')));
  if (host == "localhost") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

void require_loopback_services(const std::vector<std::string>& environment) {
  std::optional<std::string> home;
  for (const auto& kv : environment) {
    const auto eq = kv.find('=');
    const std::string name = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (name == "HOME") home = value;
    // A variable that is present but empty is refused as well, since an empty string is not a
    // loopback URL.
    for (const char* var : SERVICE_URL_VARS)
      if (name == var && !loopback_url(value)) refuse_service(name + " is " + value);
  }
  if (!home || home->empty()) refuse_service("HOME is not set, so its environment settings are unknown");
  const auto file = environment_settings_file(*home);
  std::ifstream in(file);
  if (!in) refuse_service("no environment settings at " + file.string() + " (the built-in hosts would be used)");
  // Text that is not valid JSON gives a discarded value instead of an exception; it is no object,
  // so the environment name stays empty and is refused below.
  const auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  const std::string environment_name = doc.is_object() ? doc.value("environment", std::string()) : std::string();
  if (environment_name != "local" && environment_name != "dev" && environment_name != "developer" &&
      environment_name != "custom")
    refuse_service(file.string() + " selects the environment '" + environment_name + "', not the developer one");
  for (const char* key : {"custom_graphql_api_url", "custom_studio_web_url", "custom_updater_manifest_url"}) {
    if (!doc.contains(key)) continue;  // the developer environment's default is this machine
    const auto& v = doc[key];
    // A key that is present must hold a string: null is refused, whereas an absent key is
    // accepted.
    if (!v.is_string() || !loopback_url(v.get<std::string>()))
      refuse_service(file.string() + " names " + key + " " + v.dump());
  }
}

void write_loopback_environment_settings(const std::filesystem::path& home, const LoopbackServices& services) {
  const auto file = environment_settings_file(home);
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so a check that follows reads the
  // finished file.
  std::ofstream(file) << nlohmann::json{{"environment", "local"},
                                        {"custom_graphql_api_url", services.graphql},
                                        {"custom_studio_web_url", services.studio_web},
                                        {"custom_updater_manifest_url", services.updater_manifest}}
                             .dump();
}

void point_services_at_loopback(const std::vector<std::string>& environment) {
  for (const auto& kv : environment) {
    if (!kv.starts_with("HOME=")) continue;
    const std::filesystem::path home = kv.substr(5);
    // With a temporary folder of /tmp, the home /tmp/t1 gives "t1" and /home/u gives "../home/u",
    // so only the first counts as a test home. A relative home gives an empty path and does not
    // count either.
    const auto rel = home.lexically_relative(std::filesystem::temp_directory_path());
    const bool test_home = !rel.empty() && *rel.begin() != "..";
    // Settings a test has already written are left as they are.
    if (test_home && !std::filesystem::exists(environment_settings_file(home)))
      write_loopback_environment_settings(home);
  }
  // This also covers homes that were not written to: they are refused unless their own settings
  // already point at loopback.
  require_loopback_services(environment);
}

}  // namespace pelmor::test
