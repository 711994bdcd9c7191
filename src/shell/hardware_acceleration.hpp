#pragma once
// Whether the web views paint through the GPU. Without a usable GPU render node WebKit's GPU painting
// runs on the software rasteriser (llvmpipe): first paint then costs seconds of shader compiling and
// the web process holds far more memory, while the front end uses no WebGL, canvas or video. The
// environment setting PELMOR_HARDWARE_ACCELERATION overrides the probe either way.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::shell {

inline constexpr std::string_view HARDWARE_ACCELERATION_VAR = "PELMOR_HARDWARE_ACCELERATION";
inline constexpr std::string_view RENDER_NODE_DIR = "/dev/dri";

struct AccelerationDecision {
  bool disable = false;  // true: WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER; false: WebKit's own default
  std::string reason;    // for the start-up log line
};

// `setting`: the environment value, if set ("off"/"never"/"0"/"false"/"no" disable, "on"/"always"/"1"/
// "true"/"yes" keep WebKit's default, "auto" or empty follow the probe). `render_node`: the path of the
// first render node that opened, or nothing.
AccelerationDecision decide_hardware_acceleration(std::optional<std::string_view> setting,
                                                  const std::optional<std::filesystem::path>& render_node);

// The first renderD* device under `dir` that opens for reading and writing (as the GPU process would).
std::optional<std::filesystem::path> find_usable_render_node(const std::filesystem::path& dir);

// The decision for this process from its environment and /dev/dri, printed once on the standard error
// stream the first time it is asked for.
const AccelerationDecision& process_acceleration_decision();

// The start-up log line for a decision.
std::string acceleration_log_line(const AccelerationDecision& d);

}  // namespace pelmor::shell
