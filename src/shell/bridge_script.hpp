#pragma once
// The page-side half of the call bridge, injected at document start into the top frame of the
// application's own pages only.
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::shell {

// Name of the isolated script world that alone sees the "ipc" message handler.
inline constexpr const char* BRIDGE_WORLD = "pelmor-bridge";
inline constexpr const char* IPC_HANDLER = "ipc";

// Main world: defines window.__PELMOR_IPC__ {invoke, listen, emit, label, __deliver,
// __deliverBatch}.
std::string main_world_bridge_script(std::string_view window_label, const std::vector<std::string>& origins);
// Isolated world: relays requests to the "ipc" handler and the replies back.
std::string isolated_world_bridge_script(const std::vector<std::string>& origins);

// The one-shot kiosk redirect.
inline constexpr std::string_view KIOSK_REDIRECT_SCRIPT =
    "if (window.location.pathname !== '/kiosk/' && window.location.pathname !== '/kiosk') { "
    "window.location.replace('/kiosk/'); }";

}  // namespace pelmor::shell
