#pragma once
// The page-side half of the call bridge, injected at document start into the top frame of the
// application's own pages only.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pelmor::shell {

// Name of the isolated script world that alone sees the "ipc" message handler.
inline constexpr const char* BRIDGE_WORLD = "pelmor-bridge";
inline constexpr const char* IPC_HANDLER = "ipc";

// Main world: defines window.__PELMOR_IPC__ {invoke, listen, emit, label, __deliver,
// __deliverBatch}.
std::string main_world_bridge_script(std::string_view window_label, const std::vector<std::string>& origins);
// Isolated world: relays requests to the "ipc" handler and the replies back.
std::string isolated_world_bridge_script(const std::vector<std::string>& origins);

// A call as the bridge world posts it: "<command as JSON>\n<arguments as JSON>", the arguments line
// empty for raw bytes.
struct CallText {
  std::string cmd;
  std::optional<Json> args;  // none: the call carries raw bytes
};
// "malformed call" when the command is not there; arguments JSON cannot carry (a lone surrogate) read
// "malformed call: the arguments of {} are not JSON", and those nested beyond the record reader's
// limit "malformed call: recursion limit exceeded" (copying or writing a tree is recursive). Null
// arguments are none given ({}).
Result<CallText> read_call_text(std::string_view text);

// The one-shot kiosk redirect.
inline constexpr std::string_view KIOSK_REDIRECT_SCRIPT =
    "if (window.location.pathname !== '/kiosk/' && window.location.pathname !== '/kiosk') { "
    "window.location.replace('/kiosk/'); }";

}  // namespace pelmor::shell
