/*
 * Gathers the environment a window program is to run with and hands it out as a
 * WindowProgram::Start. The constructor fills m_env with folders under a temporary home and with
 * service addresses, and the setters then change it. start() copies the state of that moment, so
 * later changes do not reach a Start already handed out. The destructor prints the saved stderr
 * files when the test went wrong.
 */
#include "support/window_start.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/network_guard.hpp"

namespace pelmor::test {

namespace fs = std::filesystem;

namespace {

// Nothing of the caller's environment may point the program anywhere else, or change its mode.
constexpr const char* INHERITED_UNSET[] = {"TANDRELL_APP_MODE",
                                           "TANDRELL_PROJECT_ROOT",
                                           "TANDRELL_ENFORCE_LEROBOT_CHECKSUM",
                                           "TANDRELL_LEROBOT_ZIP_SHA256",
                                           "PELMOR_HARDWARE_ACCELERATION",
                                           "http_proxy",
                                           "https_proxy",
                                           "HTTP_PROXY",
                                           "HTTPS_PROXY",
                                           "all_proxy",
                                           "ALL_PROXY"};

}  // namespace

WindowStart::WindowStart() {
  // A runtime folder is the user's alone.
  fs::create_directories(run_dir());
  fs::permissions(run_dir(), fs::perms::owner_all);
  const std::string silent = SILENT_SERVICE_URL;
  // Each name stands here once; set() relies on that, as it replaces only the first match.
  m_env = {{"HOME", m_home.home().string()},
           {"XDG_DATA_HOME", m_home.data_home().string()},
           {"XDG_CACHE_HOME", (m_home.home() / ".cache").string()},
           {"XDG_CONFIG_HOME", (m_home.root() / "config").string()},
           {"XDG_RUNTIME_DIR", run_dir().string()},
           {"NO_PROXY", "127.0.0.1,localhost"},
           {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS},
           // The desktop's own address is given, never probed.
           {"PELMOR_DISCOVERY_LOCAL_IPV4", "192.168.77.10"},
           {"TANDRELL_UPDATER_URL", silent + "/latest.json"},
           {"TANDRELL_LEROBOT_TAGS_URL", silent + "/tags"},
           {"PELMOR_DATASET_SYNC_API_BASE_URL", silent},
           {"NO_AT_BRIDGE", "1"},
           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

// The members are destroyed after this body, so the stderr files under m_home can still be read
// here.
WindowStart::~WindowStart() {
  // An exception from the test body unwinds through here before the test records it as a failure.
  if (!::testing::Test::HasFailure() && std::uncaught_exceptions() == 0) return;
  std::error_code ec;
  // The stem gives back the name that start() was called with: "main.stderr" becomes "main".
  for (const auto& entry : fs::directory_iterator(m_home.root(), ec))
    if (entry.path().extension() == ".stderr") print_stderr(entry.path().stem().string());
}

// The destructor finds these files by their extension. Two starts under one name share a file, and
// the later one empties it, since WindowProgram opens it with O_TRUNC.
fs::path WindowStart::stderr_path(const std::string& name) const { return m_home.root() / (name + ".stderr"); }

// The last call for a name wins: it also leaves m_unset, and an existing entry is replaced where
// it stands.
void WindowStart::set(const std::string& name, const std::string& value) {
  std::erase(m_unset, name);
  const auto same = std::find_if(m_env.begin(), m_env.end(), [&](const auto& kv) { return kv.first == name; });
  if (same != m_env.end())
    same->second = value;
  else
    m_env.emplace_back(name, value);
}

// Removing the entry from m_env alone would let an inherited value through, so the name is also
// listed for removal. Listing it twice does no harm, as set() erases every copy.
void WindowStart::unset(const std::string& name) {
  std::erase_if(m_env, [&](const auto& kv) { return kv.first == name; });
  m_unset.push_back(name);
}

// Top-level keys in `addresses` win over the default, so an "environment" given there replaces
// "local". It must be a JSON object, or update() throws.
void WindowStart::write_environment_settings(const nlohmann::json& addresses) const {
  nlohmann::json doc{{"environment", "local"}};
  doc.update(addresses);
  write_file(environment_settings_file(m_home.home()), doc.dump());
}

void WindowStart::kiosk(std::uint16_t discovery_port) {
  set("TANDRELL_APP_MODE", "kiosk");
  set("PELMOR_KIOSK_DISCOVERY_ADDRESS", "127.0.0.1");
  set("PELMOR_KIOSK_DISCOVERY_PORT", std::to_string(discovery_port));
}

::testing::AssertionResult WindowStart::start_window_manager() {
  // This is the test process's own DISPLAY, not one that own_screen() put into m_env. Unset or
  // empty, nothing is started and the result is a failure.
  const char* display = std::getenv("DISPLAY");
  m_window_manager = display && *display ? start_matchbox_on(display, WindowProgram::DEADLINE) : nullptr;
  if (!m_window_manager) return ::testing::AssertionFailure() << "matchbox did not take the screen";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WindowStart::own_screen(int width, int height) {
  // Ends the earlier screen first; the assignment alone would start the new one while the old one
  // still ran.
  m_screen.reset();
  m_screen = std::make_unique<OwnDisplay>(width, height);
  // An empty name is how a failed start shows. DISPLAY is set only after the window manager has
  // the screen too.
  if (m_screen->name().empty()) return ::testing::AssertionFailure() << "Xvfb did not start";
  if (!m_screen->start_matchbox()) return ::testing::AssertionFailure() << "matchbox did not take the screen";
  set("DISPLAY", m_screen->name());
  return ::testing::AssertionSuccess();
}

const std::string& WindowStart::display() const {
  // A reference is returned, so the empty answer needs a string that outlives the call.
  static const std::string none;
  return m_screen ? m_screen->name() : none;
}

// The caller adds any arguments, as `args` stays empty. WindowProgram applies `env` after `unset`,
// so a name in both ends up set: TANDRELL_APP_MODE is dropped from the inherited environment, yet
// kiosk() still gets its value through.
WindowProgram::Start WindowStart::start(const std::string& program, const std::string& name) const {
  WindowProgram::Start s;
  s.program = program;
  s.unset.assign(std::begin(INHERITED_UNSET), std::end(INHERITED_UNSET));
  s.unset.insert(s.unset.end(), m_unset.begin(), m_unset.end());
  s.env = m_env;
  s.stderr_path = stderr_path(name);
  return s;
}

void WindowStart::print_stderr(const std::string& name) const {
  std::string text = read_file(stderr_path(name));
  // Keeps the last 8000 bytes: of 8500, the first 500 go, and the text may then begin in the
  // middle of a line.
  if (text.size() > 8000) text = text.substr(text.size() - 8000);
  std::cerr << "--- " << name << " stderr (end) ---\n" << text << "\n";
}

}  // namespace pelmor::test
