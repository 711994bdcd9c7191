/*
 * Decides what a page may ask of the shell: which bridge calls it may make, which sites a sign-in
 * window may show, and which paths and addresses may be opened. check_call is the gate for calls:
 * it joins the page's class from classify_caller with the window label, narrows sign-in windows to
 * the callback page and its commands, then looks plugin commands up in the granted list. Page and
 * site checks rest on parse_url. Path checks compare exact paths, so scope and request both go
 * through normalize_request_path. No state is kept between calls.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/text.hpp"

namespace pelmor::shell {

namespace {

namespace fs = std::filesystem;

// Granted commands of the core modules and plugins, by module. Everything else of them is refused.
constexpr std::array<std::string_view, 123> GRANTED = {
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|version",
    "app|shell_version",
    "dialog|ask",
    "dialog|confirm",
    "dialog|message",
    "dialog|open",
    "dialog|save",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "fs|copy_file",
    "fs|create",
    "fs|exists",
    "fs|mkdir",
    "fs|open",
    "fs|read",
    "fs|read_dir",
    "fs|read_file",
    "fs|read_text_file",
    "fs|read_text_file_lines",
    "fs|read_text_file_lines_next",
    "fs|remove",
    "fs|rename",
    "fs|write",
    "fs|write_file",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "opener|open_path",
    "opener|open_url",
    "opener|reveal_item_in_dir",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "process|exit",
    "process|restart",
    "resources|close",
    "shell|kill",
    "shell|open",
    "shell|spawn",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "updater|check",
    "updater|download",
    "updater|download_and_install",
    "updater|install",
    "webview|create_webview_window",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|available_monitors",
    "window|close",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|hide",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|theme",
    "window|title",
};

// Scheme and host are held in lower case, so callers compare them with lower-case literals. An
// IPv6 host keeps its brackets.
struct UrlParts {
  std::string scheme, host;
  std::optional<int> port;
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment]; nullopt without an authority.
std::optional<UrlParts> parse_url(std::string_view url) {
  auto colon = url.find("://");
  // An address such as about:blank has no "://" and gives nullopt, which classify_caller turns
  // into Foreign.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts out;
  out.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The authority is cut off first, so that an '@' or ':' in the path, query or fragment is not
  // taken for user info or a port.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts: in "a@b@c" the host is "c", and a familiar name placed before it has no
  // effect.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:3000" gives host "[::1]" and port 3000, while any other character after the bracket
  // makes the address unreadable.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
    if (!authority.empty())
      authority.remove_prefix(1);
    else
      authority = {};
    if (!authority.empty()) {
      int port = 0;
      for (char c : authority) {
        // The bound is tested before the next digit is added, so the int cannot overflow however
        // many digits follow.
        if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      out.port = port;
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    std::string_view digits = authority.substr(pc + 1);
    // A bare colon, as in "localhost:", leaves the port unset, just as if none were written.
    if (!digits.empty()) {
      int port = 0;
      for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      out.port = port;
    }
  }
  out.host = ascii_lower(host);
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The port written, or else the scheme's default. The -1 for other schemes matches no written
// port, as those are never negative.
int effective_port(const UrlParts& u) {
  if (u.port) return *u.port;
  if (u.scheme == "http") return 80;
  if (u.scheme == "https") return 443;
  return -1;
}

}  // namespace

// Outside development the app's own scheme and host, without a port, are the one address that is
// not Foreign.
CallerContext classify_caller(std::string_view page_url, bool development) {
  auto u = parse_url(page_url);
  if (!u) return CallerContext::Foreign;
  if (u->scheme == "pelmor" && u->host == "localhost" && !u->port) return CallerContext::Local;
  if (!development) return CallerContext::Foreign;
  if (u->scheme == "http" && u->host == "localhost" && effective_port(*u) == 3000) return CallerContext::Local;
  const int port = effective_port(*u);
  if (u->scheme == "http" && (u->host == "localhost" || u->host == "127.0.0.1") && port >= 3000 && port <= 3005)
    return CallerContext::Remote;
  return CallerContext::Foreign;
}

bool is_sign_in_window(std::string_view label) { return label.starts_with(SIGN_IN_WINDOW_PREFIX); }

bool is_sign_in_callback(std::string_view page_url, bool development) {
  if (classify_caller(page_url, development) == CallerContext::Foreign) return false;
  // An address that is not Foreign has been parsed, so "://" is certain to be found here.
  std::string_view rest = page_url.substr(page_url.find("://") + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Query and fragment are dropped, so values carried there do not affect the match. The path
  // itself is compared as written, with no decoding and no folding of case or dot segments.
  path = path.substr(0, path.find_first_of("?#"));
  return path == "/desktop/auth/callback/" || path == "/desktop/auth/callback" ||
         path == "/desktop/auth/callback/index.html";
}

// Any https site is accepted; plain http only when the host is this computer.
bool sign_in_may_show_site(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  if (u->host == "localhost" || u->host == "[::1]") return true;
  // A dotted quad in 127.0.0.0/8.
  std::string_view h = u->host;
  int fields = 0;
  bool loopback = false;
  while (!h.empty()) {
    const auto dot = h.find('.');
    const std::string_view part = h.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    if (fields == 0) loopback = part == "127";
    ++fields;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return loopback && fields == 4;
}

// Whole labels are compared, unlike the prefix test of is_sign_in_window: a label that merely
// begins with the sign-in prefix gets no calls through check_call.
bool window_admitted(std::string_view label) {
  return label == "main" || label == "desktop-oauth-github" || label == "desktop-oauth-google";
}

// Takes the name without "plugin:", as "module|command". The list is not strictly sorted
// ("app|version" stands before "app|shell_version"), so the search is linear. Its declared size
// must follow the entries: a larger one would leave empty names at the end, and an empty name
// would then count as granted.
bool plugin_command_granted(std::string_view name) {
  return std::find(GRANTED.begin(), GRANTED.end(), name) != GRANTED.end();
}

// Every refusal in check_call uses this one text, so the caller cannot tell from it which check
// failed.
std::string acl_refusal_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

bool sign_in_may_emit(std::string_view event) { return event == SIGN_IN_PAGE_EVENT_NAME; }

// The first failed check ends the call, and success is an empty result. Local and Remote pages are
// treated alike here; only Foreign is told apart.
Result<void> check_call(std::string_view command, std::string_view window_label, std::string_view page_url,
                        bool development) {
  if (classify_caller(page_url, development) == CallerContext::Foreign || !window_admitted(window_label))
    return std::unexpected(acl_refusal_text(command));
  // A sign-in window shows a foreign site that may send it anywhere: of the app's pages, only the
  // callback page gets the bridge there.
  if (is_sign_in_window(window_label) && !is_sign_in_callback(page_url, development))
    return std::unexpected(acl_refusal_text(command));
  // And there only what hands the result over: any site shown in that window can send it there.
  if (is_sign_in_window(window_label) && std::find(SIGN_IN_CALLBACK_COMMANDS.begin(), SIGN_IN_CALLBACK_COMMANDS.end(),
                                                   command) == SIGN_IN_CALLBACK_COMMANDS.end())
    return std::unexpected(acl_refusal_text(command));
  // The list governs plugin commands alone. A command without this prefix has passed once the page
  // and window checks above let it through.
  constexpr std::string_view PREFIX = "plugin:";
  if (command.substr(0, PREFIX.size()) == PREFIX && !plugin_command_granted(command.substr(PREFIX.size())))
    return std::unexpected(acl_refusal_text(command));
  return {};
}

// Gives one spelling per path, so that plain equality works as the scope test. Relative and empty
// paths give nullopt.
std::optional<fs::path> normalize_request_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  fs::path fp(p);
  if (!fp.is_absolute()) return std::nullopt;
  // Dot segments are resolved as text, before symbolic links are looked at: "/a/b/../c/" becomes
  // "/a/c/", and the trailing slash goes next because "/a/c/" and "/a/c" compare as different
  // paths. The root keeps its slash.
  fp = fp.lexically_normal();
  std::string s = fp.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fp = s;
  std::error_code ec;
  // Links can be resolved only for a path that exists; otherwise, or when resolving fails, the
  // textual form stands. The result therefore depends on the disk at the time of the call.
  if (fs::exists(fp, ec)) {
    auto real = fs::canonical(fp, ec);
    if (!ec) fp = real;
  }
  return fp;
}

std::vector<fs::path> open_path_scope() {
  std::vector<fs::path> out;
  // The rest is joined as text because path's own operator would let a part starting with '/'
  // replace the base. A missing base folder adds no entry.
  auto add = [&](std::optional<fs::path> base, std::string_view rest) {
    if (!base) return;
    std::string joined = base->string() + std::string(rest);
    if (auto n = normalize_request_path(joined)) out.push_back(*n);
  };
  auto home = directory::home_dir();
  auto app = directory::app_data_dir();
  add(home, "/.cache/huggingface/lerobot/ai_models");
  add(home, "/Desktop/Projects/Pelmor/tandrell-desktop/modules/lerobot-pelmor");
  add(home, "/Desktop/Projects/Pelmor/tandrell-desktop/modules");
  add(app, "/logs");  // $APPDATA/logs
  add(app, "/logs");  // $APPLOCALDATA/logs: the same folder on Linux
  add(app, "");
  add(app, "");
  return out;
}

// The path must equal a scope entry: a file inside a listed folder is refused unless listed
// itself. What comes back is the normalised path that was compared, not the text given.
Result<fs::path> admit_open_path(std::string_view path, const std::vector<fs::path>& scope) {
  auto n = normalize_request_path(path);
  if (n && std::find(scope.begin(), scope.end(), *n) != scope.end()) return *n;
  return std::unexpected(fmt::format("Not allowed to open path {}", path));
}

// Only the prefix is examined, in any letter case; what follows it is not checked.
Result<void> admit_open_url(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.size() >= prefix.size() && ascii_lower(url.substr(0, prefix.size())) == prefix) return {};
  }
  return std::unexpected(fmt::format("Not allowed to open url {}", url));
}

Result<void> admit_shell_open(std::string_view target) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // Stricter than admit_open_url: the prefix must be in lower case and followed by at least two
    // characters, the first a letter, digit or underscore. "tel:55" passes, while "tel:5" and
    // "TEL:55" do not.
    if (target.substr(0, prefix.size()) == prefix && target.size() >= prefix.size() + 2 && word(target[prefix.size()]))
      return {};
  }
  return std::unexpected(fmt::format("Not allowed to open {}", target));
}

}  // namespace pelmor::shell
