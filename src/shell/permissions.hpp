#pragma once
// The permission check every bridge call passes before anything runs: window label, the caller's
// committed page address, command name. Also the scope decisions of the opener and the refusals of the
// file-system and shell modules. Pure functions, any thread.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/events.hpp"

namespace pelmor::shell {

enum class CallerContext { Local, Remote, Foreign };

// pelmor://localhost pages are local (and, in development builds, the dev server's origin); in
// development builds http on localhost/127.0.0.1 ports 3000–3005 is remote; everything else foreign.
CallerContext classify_caller(std::string_view page_url, bool development);

// The three windows that may call anything.
bool window_admitted(std::string_view label);

// The social sign-in windows ("desktop-oauth-" and the provider) and the one app page they may show:
// the callback page "/desktop/auth/callback/" (also without its final slash or as its index.html, with
// any query or fragment) on a local or, in development builds, remote origin.
inline constexpr std::string_view SIGN_IN_WINDOW_PREFIX = "desktop-oauth-";
bool is_sign_in_window(std::string_view label);
bool is_sign_in_callback(std::string_view page_url, bool development);
// The outside pages a sign-in window may show: https anywhere, plain http only on this computer
// (localhost, 127.0.0.0/8, [::1]), where nobody on the way can read or change the page.
bool sign_in_may_show_site(std::string_view url);

// What the callback page needs to hand the result to the main window and go: the sign-in window's
// only commands. Its one event is the result.
inline constexpr std::array<std::string_view, 4> SIGN_IN_CALLBACK_COMMANDS = {
    "plugin:window|hide", "plugin:window|close", "plugin:event|emit", "write_frontend_log"};
inline constexpr std::string_view SIGN_IN_PAGE_EVENT_NAME = events::DESKTOP_OAUTH_RESULT.name();
bool sign_in_may_emit(std::string_view event);

// True when `name` (the part after "plugin:") is one of the granted module commands ("opener|open_url").
bool plugin_command_granted(std::string_view module_and_command);

// Admits the call or refuses it with "Command {} not allowed by ACL". Application commands (no
// "plugin:" prefix) are admitted for every admitted caller, even unknown names: the dispatcher then
// answers "Command {} not found". A sign-in window is admitted only on the callback page, and there
// only for SIGN_IN_CALLBACK_COMMANDS.
Result<void> check_call(std::string_view command, std::string_view window_label, std::string_view page_url,
                        bool development);

std::string acl_refusal_text(std::string_view command);

// The open-path scope, variables resolved ($HOME, $APPDATA, $APPLOCALDATA); entries that cannot be
// named (no home folder) are left out.
std::vector<std::filesystem::path> open_path_scope();

// Absolute form with "\" read as "/", "." and ".." collapsed, symlinks resolved when the path exists.
std::optional<std::filesystem::path> normalize_request_path(std::string_view path);

// Each admits or fails with the module's text.
Result<std::filesystem::path> admit_open_path(std::string_view path, const std::vector<std::filesystem::path>& scope);
Result<void> admit_open_url(std::string_view url);
// The shell module's default rule for `open`.
Result<void> admit_shell_open(std::string_view target);

}  // namespace pelmor::shell
