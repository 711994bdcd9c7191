/*
 * Keeps the access-point credentials in a JSON file and moves the robot between access point and
 * Wi-Fi client by running connection scripts. Storing and loading share one validation, so a file
 * edited by hand is held to the same rules as a saved one. set_access_point and set_wifi each fill
 * a ConnectionScript and leave the run to run_connection_script, which turns exit status and
 * output into a JSON document or one error text. Settings are read again on each call; nothing is
 * cached here.
 */
#include "modules/settings/services/access_point.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/env.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "modules/settings/services/tool_runner.hpp"
#include "platform/process.hpp"
#include "services/environment/environment_settings.hpp"

namespace pelmor::settings {

namespace {

void print_line(const std::string& line) { write_console_line(stdout, line); }

// A line feed or carriage return would break a value that travels as one line, and a NUL would cut
// it short wherever it is read as a C string.
bool has_forbidden(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

}  // namespace

// The SSID is judged trimmed, the password as given: an SSID of two spaces is refused as empty, a
// password of two spaces passes. "Lab" followed by a line feed also passes, since trimming removes
// the break and store_access_point_credentials saves the trimmed form.
Result<void> validate_access_point_credentials(std::string_view ssid, std::string_view password) {
  const std::string trimmed = trim_unicode(ssid);
  if (trimmed.empty()) return std::unexpected(std::string("SSID is required"));
  if (password.empty()) return std::unexpected(std::string("Password is required"));
  if (has_forbidden(trimmed) || has_forbidden(password)) {
    return std::unexpected(std::string("SSID/password cannot contain control characters"));
  }
  return {};
}

Result<fs::path> access_point_credentials_path() {
  auto home = PELMOR_TRY(directory::get_lerobot_home_dir());
  return home / "settings" / "access_point_credentials.json";
}

Result<void> store_access_point_credentials(std::string_view ssid, std::string_view password) {
  // Comes before any disk access, so refused input leaves the folder and an earlier file
  // untouched.
  PELMOR_TRY_VOID(validate_access_point_credentials(ssid, password));
  const fs::path path = PELMOR_TRY(access_point_credentials_path());
  const fs::path dir = path.parent_path();
  if (auto ec = create_dir_all(dir)) {
    return std::unexpected(fmt::format("Failed to create access point credentials directory {}: {}",
                                       lossy_path_text(dir), os_error_text(ec)));
  }
  // The folder is shared with the environment settings; the secret in it is kept to the owner.
  ::chmod(dir.c_str(), 0700);
  // The SSID is saved as it was validated, trimmed; the password keeps its spaces, which may be
  // part of it.
  const AccessPointCredentials record{trim_unicode(ssid), std::string(password)};
  if (auto w = environment::write_settings_file(path, records::to_pretty_text(record), true); !w) {
    return std::unexpected(
        fmt::format("Failed to write access point credentials {}: {}", lossy_path_text(path), w.error()));
  }
  return {};
}

Result<std::optional<AccessPointCredentials>> load_access_point_credentials() {
  const fs::path path = PELMOR_TRY(access_point_credentials_path());
  // Tested before reading so that a missing file means "none stored" and not a read error.
  if (!environment::path_present(path)) return std::optional<AccessPointCredentials>{};
  auto text = environment::read_settings_file(path);
  if (!text) {
    return std::unexpected(
        fmt::format("Failed to read access point credentials {}: {}", lossy_path_text(path), text.error()));
  }
  auto record = records::parse_text<AccessPointCredentials>(*text);
  if (!record) {
    return std::unexpected(
        fmt::format("Failed to parse access point credentials {}: {}", lossy_path_text(path), record.error()));
  }
  PELMOR_TRY_VOID(validate_access_point_credentials(record->ssid, record->password));
  return std::optional<AccessPointCredentials>{std::move(*record)};
}

namespace {
// Unset, empty and blank values all count as not set, so both folder functions then fall back to
// the kiosk project folder.
std::optional<fs::path> set_script_dir() {
  if (auto set = env_text(CONNECTION_SCRIPT_DIR_VAR)) {
    const std::string dir = trim_unicode(*set);
    if (!dir.empty()) return fs::path(dir);
  }
  return std::nullopt;
}

bool is_folder(const fs::path& dir) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return fs::is_directory(dir, ec);
}
}  // namespace

fs::path connection_script_dir() {
  if (auto dir = set_script_dir()) return *dir;
  return fs::path(directory::KIOSK_PROJECT_DIR) / "scripts" / "connection" / "local";
}

// With the variable set to /opt/net, this and connection_script_dir() both give /opt/net. Without
// it, the scripts lie in scripts/connection/local below the folder returned here.
fs::path connection_script_work_dir() {
  if (auto dir = set_script_dir()) return *dir;
  return fs::path(directory::KIOSK_PROJECT_DIR);
}

std::optional<std::string> error_line(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a further line feed nl is npos and substr takes the rest, so a last line without a
    // line end is still searched. For the lines "start", "  ERROR: no device" and "end" the result
    // is "ERROR: no device".
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("ERROR:") != std::string_view::npos) return trim_unicode(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Checks run from the most to the least telling: folders and file, start of the tool, exit status,
// an ERROR: line, then the JSON and its status. The first that fails gives the error text, so
// changing the order changes what the user reads.
Result<Json> run_connection_script(const ConnectionScript& script, const fs::path& script_dir, const fs::path& work_dir,
                                   const std::optional<std::string>& input, const ScriptRun& how) {
  print_line(script.log_line);
  if (!is_folder(script_dir))
    return std::unexpected(fmt::format("Connection script folder not found at: {}", lossy_path_text(script_dir)));
  const fs::path path = script_dir / script.script_file;
  if (!environment::path_present(path))
    return std::unexpected(fmt::format("Script not found at: {}", lossy_path_text(path)));
  // Started in a folder that is gone, the child would fail with a bare "No such file or directory".
  if (!is_folder(work_dir))
    return std::unexpected(
        fmt::format("Working folder of the connection scripts not found at: {}", lossy_path_text(work_dir)));
  ToolRun run{"sudo", {"python", path.string()}, work_dir, input};
  run.args.insert(run.args.end(), script.args.begin(), script.args.end());
  run.limit = how.limit;
  run.cancel = how.cancel;
  // Also serves as the mark by which the error check after run_tool tells a timeout or cancel from
  // a failed start; the two must keep using the same text.
  run.helper = fmt::format("The network switch program ({})", script.script_file);
  auto out = run_tool(run);
  // A script that hung or was cancelled says so itself; a failed start is said as before.
  if (!out && out.error().starts_with(run.helper)) return std::unexpected(out.error());
  if (!out) return std::unexpected(fmt::format("Failed to execute script: {}", out.error()));
  const std::string so = lossy_utf8(out->stdout_bytes), se = lossy_utf8(out->stderr_bytes);
  if (!out->status.success()) {
    // The script's own ERROR: line on standard error says more than the exit status, which is the
    // fallback.
    if (auto line = error_line(se)) return std::unexpected(*line);
    // fmt::runtime is needed because the format text is a field and not a constant; it may hold
    // one {} at most, as only one value is supplied.
    return std::unexpected(fmt::format(fmt::runtime(script.status_failure), exit_status_text(out->status)));
  }
  // An exit status of zero does not settle it: an ERROR: line on standard output still fails the
  // run, and is looked for before parsing so that its text wins over a parse error.
  if (auto line = error_line(so)) return std::unexpected(*line);
  auto parsed = records::parse_text<Json>(so);
  if (!parsed) {
    if (trim_unicode(so).empty()) return std::unexpected(std::string("Script produced no output"));
    return std::unexpected(std::string("Failed to parse script output"));
  }
  Json doc = std::move(*parsed);
  std::string status;
  // The type tests come first so that get() cannot throw. For [] or {"status": 1} status stays
  // empty and the run fails below; {"status": "BUSY"} gives "Script returned status: BUSY".
  if (doc.is_object() && doc.contains("status") && doc["status"].is_string()) status = doc["status"].get<std::string>();
  if (status != "SUCCESS") return std::unexpected(fmt::format("Script returned status: {}", status));
  return doc;
}

Result<std::optional<std::string>> set_access_point(const std::string& ssid, const std::string& password,
                                                    const fs::path& script_dir, const fs::path& work_dir,
                                                    const ScriptRun& how) {
  // The passphrase goes to the script as one line of its standard input: on a command line any local
  // user could read it (and sudo logs the command). A line break would end that line early.
  if (has_forbidden(ssid) || has_forbidden(password)) {
    return std::unexpected(std::string("SSID/password cannot contain control characters"));
  }
  // "--ssid=<value>" in one argument: a name that starts with "-" can never be read as an option.
  ConnectionScript script{fmt::format("[AccessPoint] Setting access point mode for robot SSID: {}", ssid),
                          "set_access_point.py",
                          {"--ssid=" + ssid, "--password-stdin"},
                          "Script failed with status: {}"};
  const Json doc = PELMOR_TRY(run_connection_script(script, script_dir, work_dir, password + "\n", how));
  // A missing, non-text or empty address is still a successful switch, answered as none.
  if (doc.contains("ip_address") && doc["ip_address"].is_string()) {
    auto ip = doc["ip_address"].get<std::string>();
    if (!ip.empty()) return std::optional<std::string>{std::move(ip)};
  }
  return std::optional<std::string>{};
}

Result<std::string> set_wifi(const std::string& ssid, const fs::path& script_dir, const fs::path& work_dir,
                             const ScriptRun& how) {
  const ConnectionScript script{"[WiFi] Disabling access point mode for robot",
                                "set_wifi.py",
                                {"--ssid=" + ssid},
                                "Script failed w ith status: {}"};
  // Only success or failure counts here; the script's document is dropped and a fixed text is
  // answered.
  PELMOR_TRY(run_connection_script(script, script_dir, work_dir, {}, how));
  return std::string("SUCCESS");
}

Result<bool> is_access_point_active(std::chrono::milliseconds limit) {
  print_line("[AccessPoint] Checking if access point is active");
  // Terse output limited to NAME prints just the names of the active connections, one to a line.
  ToolRun run{"nmcli", {"-t", "-f", "NAME", "connection", "show", "--active"}, {}, {}};
  run.limit = limit;
  run.helper = "The Wi-Fi tool (nmcli)";
  auto out = run_tool(run);
  if (!out) return std::unexpected(fmt::format("Failed to check if access point is active: {}", out.error()));
  // Matches part of a name too, so "Hotspot-1" counts as active; the case must agree.
  return lossy_utf8(out->stdout_bytes).find("Hotspot") != std::string::npos;
}

}  // namespace pelmor::settings
