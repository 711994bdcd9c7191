#pragma once
// Program start shared by the windowed program and pelmor-dispatch: mode selection, the shared
// states, the command table, the dispatcher and the set-up hook. Knows nothing of GTK.
#include <memory>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"

namespace pelmor {

// Kiosk when TANDRELL_APP_MODE, trimmed and lower-cased, is "1", "yes", "true" or "kiosk";
// otherwise when any argument (argv[0] included) equals "--kiosk".
bool detect_kiosk_mode(const std::optional<std::string>& app_mode_env, int argc, const char* const* argv);
bool detect_kiosk_mode_from_environment(int argc, const char* const* argv);

class Application {
 public:
  // Creates the context, registers the eight shared states and fills the command table.
  static std::unique_ptr<Application> create(bool kiosk, std::shared_ptr<EventSink> events);
  ~Application();

  // The set-up hook: base folder, database, AppMode, kiosk discovery responder. Runs once, before any
  // call is dispatched. Prints its progress as the program does.
  void run_setup_hook();

  // Stops accepting calls and ends background work (called once at exit).
  void shutdown();

  AppContext& context() { return *m_context; }
  const CommandTable& table() const { return m_table; }
  Dispatcher& dispatcher() { return *m_dispatcher; }
  bool kiosk() const { return m_context->kiosk(); }

 private:
  Application() = default;
  std::unique_ptr<AppContext> m_context;
  CommandTable m_table;
  std::unique_ptr<Dispatcher> m_dispatcher;
  bool m_setup_done = false;
};

}  // namespace pelmor
