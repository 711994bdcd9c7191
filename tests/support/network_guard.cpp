#include "support/network_guard.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>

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
  std::optional<std::string> value;
  if (const char* inherited = std::getenv(DISCOVERY_TARGETS_VAR)) value = inherited;
  for (const auto& name : unset)
    if (name == DISCOVERY_TARGETS_VAR) value.reset();
  for (const auto& [k, v] : overrides)
    if (k == DISCOVERY_TARGETS_VAR) value = v;
  require_loopback_discovery(value);
}

}  // namespace pelmor::test
