/*
 * Settles once per process whether the web views keep WebKit's own acceleration policy or have
 * acceleration switched off, together with the reason. process_acceleration_decision reads the
 * environment setting, lets find_usable_render_node probe the device folder and gives both to
 * decide_hardware_acceleration, which itself touches neither environment nor disk. A recognised on
 * or off wins over the probe; otherwise a node that opened keeps WebKit's default.
 */
#include "shell/hardware_acceleration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/diagnostic.hpp"
#include "base/text.hpp"

namespace pelmor::shell {

namespace {

bool one_of(const std::string& v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

}  // namespace

AccelerationDecision decide_hardware_acceleration(std::optional<std::string_view> setting,
                                                  const std::optional<std::filesystem::path>& render_node) {
  const std::string var(HARDWARE_ACCELERATION_VAR);
  std::string note;
  if (setting) {
    const std::string v = ascii_lower(trim_unicode(*setting));
    if (one_of(v, {"off", "never", "0", "false", "no"}))
      return {.disable = true, .reason = var + "=" + std::string(*setting) + " turns it off"};
    if (one_of(v, {"on", "always", "1", "true", "yes"}))
      return {.disable = false, .reason = var + "=" + std::string(*setting) + " keeps WebKit's default"};
    // An unknown word decides nothing: the probe does, and the word is only reported. "maybe"
    // without a node gives disable = true and a reason ending in "=maybe is not on, off or auto".
    if (!v.empty() && v != "auto") note = "; " + var + "=" + std::string(*setting) + " is not on, off or auto";
  }
  if (render_node) return {.disable = false, .reason = "GPU render node " + render_node->string() + note};
  return {.disable = true, .reason = "no usable GPU render node under " + std::string(RENDER_NODE_DIR) + note};
}

std::optional<std::filesystem::path> find_usable_render_node(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> nodes;
  // With the error_code forms a missing or unreadable folder ends the loop instead of throwing;
  // names gathered so far are still tried.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    // Opening is the test itself, since a node may exist without this user having access.
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return node;
  }
  return std::nullopt;
}

std::string acceleration_log_line(const AccelerationDecision& d) {
  return std::string("Hardware acceleration ") + (d.disable ? "off" : "left to WebKit") + ": " + d.reason;
}

const AccelerationDecision& process_acceleration_decision() {
  // Initialised on the first call, even with several threads; later changes to the environment or
  // devices go unnoticed.
  static const AccelerationDecision decision = [] {
    const char* v = std::getenv(std::string(HARDWARE_ACCELERATION_VAR).c_str());
    std::optional<std::string_view> setting;
    if (v) setting = v;
    AccelerationDecision d = decide_hardware_acceleration(setting, find_usable_render_node(RENDER_NODE_DIR));
    log_diagnostic("{}", acceleration_log_line(d));
    return d;
  }();
  return decision;
}

}  // namespace pelmor::shell
