#pragma once
// Program start shared by the windowed program and pelmor-dispatch: mode selection, the shared
// states, the command table, the dispatcher and the set-up hook. Knows nothing of GTK.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "command/app_context.hpp"
#include "command/command_table.hpp"
#include "command/dispatcher.hpp"

namespace pelmor {

// Kiosk when TANDRELL_APP_MODE, trimmed and lower-cased, is "1", "yes", "true" or "kiosk";
// otherwise when any argument (argv[0] included) equals "--kiosk".
bool detect_kiosk_mode(const std::optional<std::string>& app_mode_env, int argc, const char* const* argv);
bool detect_kiosk_mode_from_environment(int argc, const char* const* argv);

// "kiosk_detected=true" / "kiosk_detected=false" on stdout, flushed; the program's first output line.
void print_mode_line(bool kiosk);

// Steps of the set-up hook that the caller supplies (the windowed program; pelmor-dispatch has none).
struct SetupSteps {
  // Looks up the window "main" and presents it for the mode; runs between the database and AppMode steps.
  std::function<void(bool kiosk)> present_main_window;
};

class Application {
 public:
  // Creates the context, registers the eight shared states and fills the command table.
  static std::unique_ptr<Application> create(bool kiosk, std::shared_ptr<EventSink> events);
  ~Application();

  // The set-up hook, in order: base folder, database, main window, AppMode, kiosk discovery responder.
  // Runs once (later calls do nothing), before any call is dispatched; prints its progress lines.
  void run_setup_hook(const SetupSteps& steps = {});
  // The same hook on a thread of its own, for a window whose page loads meanwhile: the caller presents
  // the window itself (a GTK call) and holds the page's calls until `done`, which runs on that thread
  // once the hook has ended (at once when it has already run). `hold_back` (test builds) runs there
  // first. shutdown() waits for it. Once.
  void start_setup_hook(std::function<void()> done, std::function<void()> hold_back = {});

  // A close (the window, SIGTERM, SIGHUP): every outstanding request and background check is
  // cancelled at once (it fails as cancelled) and every later one fails at its start, and every
  // helper tool ends within the short grace, then its tree, so nothing that hangs holds the end.
  // Any thread, never blocks; once.
  void begin_close();
  // Whether a close has runs to finish first.
  bool runs_live() const;
  // Ends every run through its own stop, their stop windows side by side, and waits for them. Not
  // on the GTK thread (it blocks for the windows); shutdown() does it too when it was not done.
  void finish_runs();
  // A second close: the runs still finishing end at once. Any thread; before finish_runs too.
  void end_runs_now();
  // "Finishing the recording before closing… 12 s" while finish_runs waits, else empty.
  std::string finishing_text() const;

  // Stops accepting calls and ends background work (after begin_close() when the program closes;
  // without it requests under way are waited for): the dispatcher's sync thread, then the runs,
  // then every thread and pool task of the context, all joined. Bounded: threads blocked on a child
  // are woken by their stop token, not waited for. Once (later calls, and the destructor's, do
  // nothing); from the thread that owns the application, never from a command or a pool task.
  void shutdown();

  AppContext& context() { return *m_context; }
  const CommandTable& table() const { return m_table; }
  Dispatcher& dispatcher() { return *m_dispatcher; }
  bool kiosk() const { return m_context->kiosk(); }

 private:
  Application() = default;
  void init_database();
  // While another program holds the database file: retried on a thread of the context until it
  // opens.
  void wait_for_database();
  void finish_interrupted_work();
  void start_discovery_responder();
  std::unique_ptr<AppContext> m_context;
  CommandTable m_table;
  std::unique_ptr<Dispatcher> m_dispatcher;
  bool m_setup_done = false;
  std::thread m_setup_thread;
  bool m_shut_down = false;
  std::atomic<bool> m_closing{false};
};

}  // namespace pelmor
