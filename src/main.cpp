// pelmor-studio: decides the mode, assembles the application on our GTK/WebKitGTK shell and runs the
// event loop until the application exits (desktop: the last window closed; kiosk: an exit request).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/application.hpp"
#include "base/diagnostic.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/updater/services/updater.hpp"
#include "shell/app_config.hpp"
#include "shell/asset_set.hpp"
#include "shell/session_bus.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#ifdef PELMOR_AUTOMATION
#include "shell/automation.hpp"
#endif

namespace {

using namespace pelmor;

// The application context the shell starts from: configuration, assets, permission set (a constant
// table compiled in), updater settings.
struct GeneratedContext {
  shell::WindowSettings main_window;
  const shell::EmbeddedAssetSet* assets = nullptr;
  updater::UpdaterSettings updater;
};

GeneratedContext build_generated_context(const shell::EmbeddedAssetSet& assets) {
  return GeneratedContext{shell::main_window_settings(), &assets, updater::configured_updater_settings()};
}

struct ContextJob {
  GeneratedContext result;
  bool ok = false;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->result = build_generated_context(shell::embedded_assets());
    job->ok = true;
  } catch (const std::exception& e) {
    log_diagnostic("The generated application context failed during creation: {}", e.what());
  }
  return nullptr;
}

// Built on a thread of its own with an 8 MiB stack, joined before the loop starts.
GeneratedContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, context_thread, &job); rc != 0) {
    log_diagnostic("unable to create thread with 8MiB stack: {}", std::strerror(rc));
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.ok) std::exit(101);
  return job.result;
}

// A close while runs finish: the main window stays with a notice of what it waits for and for how
// long, the loop keeps answering (a second start brings the window forward), and the runs end
// through their own stops on a thread of their own. A second SIGTERM or SIGHUP, or a SIGINT, ends
// them at once.
class Closer {
 public:
  Closer(Application& app, shell::Shell& shell) : m_app(app), m_shell(shell) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() { join(); }

  // True: nothing is left to finish and the program ends now.
  bool close(bool at_once) {
    if (m_closing) {
      if (at_once) m_app.end_runs_now();
      present();
      return !m_worker.joinable();
    }
    m_closing = true;
    m_app.begin_close();
    if (at_once) m_app.end_runs_now();
    if (!m_app.runs_live()) {
      m_shell.quit(0, false);
      return true;
    }
    m_worker = std::thread([this] {
      m_app.finish_runs();
      shell::Shell::run_on_main([this] { m_shell.quit(0, false); });
    });
    show_notice();
    return false;
  }

  bool closing() const { return m_closing; }

  void present() {
    if (auto* w = m_shell.find("main")) {
      gtk_widget_show(GTK_WIDGET(w->window));
      gtk_window_present(w->window);
    }
    if (m_notice) gtk_window_present(GTK_WINDOW(m_notice));
  }

  void join() {
    if (m_timer) g_source_remove(m_timer);
    m_timer = 0;
    if (m_worker.joinable()) m_worker.join();
    if (m_notice) gtk_widget_destroy(m_notice);
    m_notice = nullptr;
  }

 private:
  void show_notice() {
    auto* main = m_shell.find("main");
    m_notice = gtk_message_dialog_new(main ? main->window : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                      GTK_BUTTONS_NONE, "%s", "Finishing before closing\u2026");
    gtk_window_set_title(GTK_WINDOW(m_notice), "Pelmor Studio");
    gtk_window_set_deletable(GTK_WINDOW(m_notice), FALSE);
    // Closing it is no answer: the notice stays until the runs have ended.
    g_signal_connect(m_notice, "delete-event", G_CALLBACK(gtk_true), nullptr);
    tick();
    gtk_widget_show(m_notice);
    m_timer = g_timeout_add(
        250,
        [](gpointer p) -> gboolean {
          static_cast<Closer*>(p)->tick();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  void tick() {
    const std::string text = m_app.finishing_text();
    if (!m_notice || text.empty() || text == m_text) return;
    m_text = text;
    g_object_set(m_notice, "text", text.c_str(), nullptr);
  }

  Application& m_app;
  shell::Shell& m_shell;
  bool m_closing = false;
  std::thread m_worker;
  GtkWidget* m_notice = nullptr;
  guint m_timer = 0;
  std::string m_text;
};

// Whether a runtime setup or update of this program is under way (a kiosk window never closes).
bool setup_operation_running(const AppContext& app) {
  auto state = setup::find_setup_state(app);
  return state && state->desktop.snapshot().running;
}

// Closing the main window while setup runs asks first; going on ends the operation's tools, so the
// program ends now instead of finishing the install unseen.
struct CloseQuestion {
  AppContext* app = nullptr;
  shell::Shell* shell = nullptr;
  GtkWidget* dialog = nullptr;
  bool confirmed = false;

  // False: the close waits for the answer.
  bool allow_close(const shell::ShellWindow& win) {
    if (confirmed || win.label != "main" || !setup_operation_running(*app)) return true;
    if (dialog) {
      gtk_window_present(GTK_WINDOW(dialog));
      return false;
    }
    // Flag sets: values that no single enumerator names.
    // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
    dialog = gtk_message_dialog_new(win.window, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                    "Runtime setup is still running");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Closing Pelmor Studio now stops the setup. The robot runtime stays as it was, or the setup page "
        "offers to finish it the next time you open Pelmor Studio.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Keep Pelmor Studio open", GTK_RESPONSE_CANCEL, "Stop setup and close",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(&CloseQuestion::on_response), this);
    gtk_widget_show(dialog);
    return false;
  }

  static void on_response(GtkDialog* d, gint response, gpointer data) {
    auto* self = static_cast<CloseQuestion*>(data);
    self->dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(d));
    if (response != GTK_RESPONSE_ACCEPT) return;
    self->confirmed = true;
    setup::end_setup_tools(*self->app);
    if (auto* main = self->shell ? self->shell->find("main") : nullptr) self->shell->request_close(*main);
  }
};

constexpr const char* USAGE =
    "Usage: pelmor-studio [--kiosk] [GTK option...]\n"
    "       pelmor-studio --version | --help\n"
    "\n"
    "Sets up, drives and records Tandrell robots in a window of its own.\n"
    "\n"
    "Options:\n"
    "  --kiosk    kiosk mode: the robot's own touch screen (hosts the robot, answers LAN discovery)\n"
    "  --version  print the version and exit\n"
    "  -h, --help print this help and exit\n"
    "GTK's own options (--class, --name, --gtk-debug, ...) are taken as GTK takes them;\n"
    "any other option, and any argument, is refused with exit status 2.\n"
    "\n"
    "Environment:\n"
    "  TANDRELL_APP_MODE             \"kiosk\" selects kiosk mode, as --kiosk does\n"
    "  PELMOR_HARDWARE_ACCELERATION  off, on or auto (default): painting with or without the GPU\n"
    "  PELMOR_RUN_GUARD              the run guard, when it is not installed beside the program\n"
    "  TANDRELL_LOG_MAX_BYTES        log size that starts a new log file (default 5 MiB)\n"
    "  TANDRELL_LOG_MAX_FILES        rotated log files kept (default 5; 0 turns rotation off)\n";

// --version and --help are answered without a display: they must work from a terminal, a package
// check or a script. -1: neither was asked.
int answer_information_request(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version") {
      std::printf("pelmor-studio %s\n", PELMOR_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }
  return -1;
}

// Unknown options are refused before a display, a window or the database exists: a mistyped
// "--versoin" must not open the program. GTK's own options (--display, --class, --gtk-debug, …) are
// taken out of argv by its parser first, which opens nothing; what is left may hold --kiosk only.
// The program takes no arguments, so a stray word (or anything after "--") is refused the same way.
// -1: nothing refused.
int refuse_unknown_options(int& argc, char**& argv) {
  // The window's class is the launcher's StartupWMClass whatever the program file is called (an
  // AppImage starts it as AppRun), so docks group the window with its launcher; set before the
  // parser, so --name and --class still win.
  g_set_prgname("pelmor-studio");
  gdk_set_program_class("pelmor-studio");
  gtk_parse_args(&argc, &argv);
  bool after_dashes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--" && !after_dashes) {
      after_dashes = true;
      continue;
    }
    if (!after_dashes && arg == "--kiosk") continue;
    const bool option = !after_dashes && arg.starts_with("-");
    std::fprintf(stderr, "pelmor-studio: %s '%s' (see pelmor-studio --help)\n",
                 option ? "unknown option" : "unexpected argument", argv[i]);
    return 2;
  }
  return -1;
}

bool open_display(int& argc, char**& argv) {
  if (gtk_init_check(&argc, &argv)) return true;
  log_diagnostic("Running the application failed: the display could not be opened");
  return false;
}

// The window-event hook: a kiosk window is never closed; the main window asks first while setup
// runs; every other event goes its default way. `closer` exists once the shell does.
shell::ShellOptions shell_options(bool kiosk, const GeneratedContext& ctx,
                                  std::shared_ptr<shell::ShellEventSink> events, CloseQuestion& close_question,
                                  const std::unique_ptr<Closer>& closer) {
  shell::ShellOptions options;
  options.kiosk = kiosk;
  options.development = shell::development_build();
  options.assets = ctx.assets;
  options.updater = ctx.updater;
  options.events = std::move(events);
  options.window_event_hook = [kiosk, &close_question, &closer](const shell::ShellWindow& win,
                                                                shell::WindowEvent event) {
    if (event != shell::WindowEvent::CloseRequested) return true;
    if (kiosk || !close_question.allow_close(win)) return false;
    // Closing the main window closes the program; runs still finishing keep it open until they end.
    if (win.label != "main" || !closer) return true;
    return closer->close(false);
  };
  return options;
}

#ifdef PELMOR_AUTOMATION
// Test builds: with PELMOR_SETUP_GATE naming a FIFO, the set-up waits until a test has opened it for
// writing and closed it again, so the test sees the page while the set-up still runs.
void wait_for_setup_gate() {
  const char* gate = std::getenv("PELMOR_SETUP_GATE");
  if (!gate || !*gate) return;
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}
#endif

// The page loads at once, while the set-up hook runs on a thread of its own: the GTK thread is free
// to serve the page's files, and the page's calls wait until the set-up has ended, then go in their
// order. The window is presented here, before the page commits (the kiosk's redirect waits for that).
void start_setup_hook(Application& app, shell::Shell& shell, shell::ShellWindow& main_window) {
  std::function<void()> release = shell.hold_calls();
  shell.present_main_window(app.kiosk());
  shell.load_start_page(main_window);
  std::function<void()> hold_back;
#ifdef PELMOR_AUTOMATION
  hold_back = wait_for_setup_gate;
#endif
  app.start_setup_hook(std::move(release), std::move(hold_back));
}

// The system's stop request closes the program as closing its window does; a second one, or an
// interrupt, does not wait for the runs.
std::vector<guint> add_stop_signals(Closer& closer) {
  std::vector<guint> sources;
  for (int sig : {SIGTERM, SIGHUP}) {
    sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Closer*>(p);
          (void)c->close(c->closing());
          return G_SOURCE_CONTINUE;
        },
        &closer));
  }
  sources.push_back(g_unix_signal_add(
      SIGINT,
      [](gpointer p) -> gboolean {
        (void)static_cast<Closer*>(p)->close(true);
        return G_SOURCE_CONTINUE;
      },
      &closer));
  return sources;
}

// How the loop ended: the exit code, and whether the program starts itself again.
struct Outcome {
  int code = 0;
  bool restart = false;
};

// After the loop, in this order.
Outcome end_run(Application& app, shell::Shell& shell, shell::SingleInstance& instance,
                std::unique_ptr<Closer>& closer) {
  // The name and the lock go first: a start made now becomes the program instead of waiting for this end.
  instance.release();
  // Whatever way the loop ended, nothing outstanding holds the end.
  app.begin_close();
  closer->join();
  const Outcome outcome{shell.exit_code(), shell.restart_requested()};
  // A setup tool still running would hold the end of the program for as long as it takes.
  setup::end_setup_tools(app.context());
  // The back end ends while the shell it answers through still exists: its threads may hold
  // the shell (updater checks) and the context, and none may outlive either. Replies they still
  // post to the loop are never run.
  app.shutdown();
  closer.reset();
  return outcome;
}

// The shell, its main window and the loop, until the program closes. `shell_started` sees the
// shell before the loop runs.
Outcome run_shell(shell::ShellOptions options, Application& app, const GeneratedContext& ctx,
                  shell::SingleInstance& instance, CloseQuestion& close_question, std::unique_ptr<Closer>& closer,
                  const std::function<void(shell::Shell&)>& shell_started) {
  shell::Shell shell(std::move(options), app);
  close_question.shell = &shell;
  closer = std::make_unique<Closer>(app, shell);
  shell::ShellWindow* main_window = shell.create_window(ctx.main_window, /*load=*/false);
  // A second start of the program asks for this.
  instance.on_activate([c = closer.get()] { c->present(); });
  if (shell_started) shell_started(shell);
  start_setup_hook(app, shell, *main_window);
  const std::vector<guint> signal_sources = add_stop_signals(*closer);
  gtk_main();
  // Test builds: the loop has ended; the back end's end (which waits for a set-up under way) follows.
  if (const auto& notice = shell.options().automation_notice) notice(Json{{"event", "loop-ended"}});
  for (guint source : signal_sources) g_source_remove(source);
  instance.on_activate(nullptr);
  Outcome outcome = end_run(app, shell, instance, closer);
  // The shell ends with this function; nothing may ask it a close question after.
  close_question.shell = nullptr;
  return outcome;
}

// The new image finds its session bus as this one did: a bus of our own has ended with this one.
int restart_program(std::vector<char*>& argv, std::unique_ptr<shell::OwnSessionBus> own_bus) {
  own_bus.reset();
  execv("/proc/self/exe", argv.data());
  log_diagnostic("Restart failed: {}", std::strerror(errno));
  return 1;
}

// The running program has the window; this start ends before it touches anything.
int handed_over(const shell::SingleInstance& instance) {
  std::printf("Pelmor Studio is already running; its window %s.\n",
              instance.brought_forward() ? "was brought forward" : "could not be brought forward");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (int code = answer_information_request(argc, argv); code >= 0) return code;
  std::vector<char*> saved_argv(argv, argv + argc);
  saved_argv.push_back(nullptr);
  if (int code = refuse_unknown_options(argc, argv); code >= 0) return code;

  const bool kiosk = detect_kiosk_mode_from_environment(argc, argv);
  print_mode_line(kiosk);
  // One program per user and mode: a second start hands over before it starts anything.
  shell::SingleInstance instance(kiosk);
  if (instance.remote()) return handed_over(instance);
  // Before the display opens: GTK's accessibility bridge asks for the session bus as it does.
  std::unique_ptr<shell::OwnSessionBus> own_bus = shell::own_session_bus_if_none_given();
  if (!open_display(argc, argv)) return 1;
  instance.register_application();
  if (instance.remote()) return handed_over(instance);

  auto events = std::make_shared<shell::ShellEventSink>();
  auto app = Application::create(kiosk, events);
  GeneratedContext ctx = build_context_on_big_stack();
  CloseQuestion close_question;
  close_question.app = &app->context();
  std::unique_ptr<Closer> closer;
  shell::ShellOptions options = shell_options(kiosk, ctx, events, close_question, closer);
  std::function<void(shell::Shell&)> shell_started;
#ifdef PELMOR_AUTOMATION
  shell::Automation automation;
  options.automation_notice = [&automation](const Json& notice) { automation.notice(notice); };
  shell_started = [&automation, &app](shell::Shell& shell) { automation.start(shell, *app); };
#endif

  const Outcome outcome = run_shell(std::move(options), *app, ctx, instance, close_question, closer, shell_started);
  app.reset();
  std::fflush(stdout);
  if (outcome.restart) return restart_program(saved_argv, std::move(own_bus));
  return outcome.code;
}
