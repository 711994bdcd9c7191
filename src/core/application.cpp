/*
 * Builds the program's core and decides whether it runs as a kiosk. create() makes the context,
 * registers the shared states in it, fills the command table and then builds the dispatcher over
 * context and table. run_setup_hook() works on that finished object, setting the base folder and
 * registering AppMode; the destructor ends with shutdown().
 */
#include "core/application.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/register_all.hpp"
#include "modules/control/kiosk_control/kiosk_states.hpp"
#include "modules/control/remote_control/process_registry.hpp"
#include "services/directory/directory.hpp"

namespace pelmor {

namespace {
std::string trim_lower(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  // An all-space string is already emptied here, so the trim from the right erases an empty range.
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Turns a refused registration into an exception, so create() and the set-up hook stop at the
// first failure.
void must(std::expected<void, std::string> r) {
  if (!r) throw std::runtime_error(r.error());
}
}  // namespace

bool detect_kiosk_mode(const std::optional<std::string>& env, int argc, const char* const* argv) {
  if (env) {
    const std::string v = trim_lower(*env);
    // Any other value, such as "0", does not rule the kiosk out: the arguments are still checked.
    if (v == "1" || v == "yes" || v == "true" || v == "kiosk") return true;
  }
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::string_view(argv[i]) == "--kiosk") return true;
  }
  return false;
}

bool detect_kiosk_mode_from_environment(int argc, const char* const* argv) {
  const char* env = std::getenv("TANDRELL_APP_MODE");
  return detect_kiosk_mode(env ? std::optional<std::string>(env) : std::nullopt, argc, argv);
}

std::unique_ptr<Application> Application::create(bool kiosk, std::shared_ptr<EventSink> events) {
  std::unique_ptr<Application> app(new Application());
  app->m_context = std::make_unique<AppContext>(kiosk, std::move(events));
  auto& states = app->m_context->states();
  must(states.manage(std::make_shared<RemoteTeleopProcess>()));
  must(states.manage(std::make_shared<RemoteRecordProcess>()));
  must(states.manage(std::make_shared<RemoteReplayProcess>()));
  must(states.manage(std::make_shared<RemoteRolloutProcess>()));
  must(states.manage(std::make_shared<RemoteInferenceProcess>()));
  must(states.manage(std::make_shared<KioskHostProcess>()));
  must(states.manage(std::make_shared<KioskManualDriveProcess>()));
  must(states.manage(std::make_shared<KioskPairingState>()));
  register_all_commands(app->m_table);
  app->m_dispatcher = std::make_unique<Dispatcher>(*app->m_context, app->m_table);
  return app;
}

Application::~Application() { shutdown(); }

void Application::run_setup_hook() {
  if (m_setup_done) return;
  // Set before the work, so a hook that threw part way is not run again.
  m_setup_done = true;
  // 1. Base folder.
  if (kiosk()) {
    directory::set_base_dir(directory::KIOSK_PROJECT_DIR);
  } else if (auto dir = directory::app_data_dir()) {
    // Without an app data folder the base folder is left as it was.
    directory::set_base_dir(*dir);
  }
  // 2. Database (lands with the database layer).
  // 3. The window is presented by the shell.
  // 4. AppMode.
  must(m_context->states().manage(std::make_shared<AppMode>(AppMode{kiosk()})));
  // 5. Kiosk discovery responder (lands with the kiosk host).
  std::fflush(stdout);
}

void Application::shutdown() {
  // Null when create() threw before making the dispatcher, since the destructor still comes here.
  if (m_dispatcher) m_dispatcher->shutdown();
}

}  // namespace pelmor
