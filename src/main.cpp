// pelmor-studio: decides the mode, assembles the application on our GTK/WebKitGTK shell and runs the
// event loop until the application exits (desktop: the last window closed; kiosk: an exit request).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/application.hpp"
#include "shell/app_config.hpp"
#include "shell/asset_set.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"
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
  shell::UpdaterSettings updater;
};

GeneratedContext build_generated_context(const shell::EmbeddedAssetSet& assets) {
  return GeneratedContext{shell::main_window_settings(), &assets, shell::configured_updater_settings()};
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
    std::fprintf(stderr, "The generated application context failed during creation: %s\n", e.what());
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
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.ok) std::exit(101);
  return job.result;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<char*> saved_argv(argv, argv + argc);
  saved_argv.push_back(nullptr);

  const bool kiosk = detect_kiosk_mode_from_environment(argc, argv);
  print_mode_line(kiosk);

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Running the application failed: the display could not be opened\n");
    return 1;
  }

  auto events = std::make_shared<shell::ShellEventSink>();
  auto app = Application::create(kiosk, events);
  GeneratedContext ctx = build_context_on_big_stack();

  shell::ShellOptions options;
  options.kiosk = kiosk;
  options.development = shell::development_build();
  options.assets = ctx.assets;
  options.updater = ctx.updater;
  options.events = events;
  // The window-event hook: a kiosk window is never closed; every other event goes its default way.
  options.window_event_hook = [kiosk](const shell::ShellWindow&, shell::WindowEvent event) {
    return !(kiosk && event == shell::WindowEvent::CloseRequested);
  };
#ifdef PELMOR_AUTOMATION
  options.automation_notice = [](const Json& notice) { shell::automation_print(notice); };
#endif

  int code = 0;
  bool restart = false;
  {
    shell::Shell shell(std::move(options), *app);
    shell::ShellWindow* main_window = shell.create_window(ctx.main_window, /*load=*/false);
#ifdef PELMOR_AUTOMATION
    shell::start_automation(shell, *app);
#endif
    struct Start {
      Application* app;
      shell::Shell* shell;
      std::uint64_t main_id;
    };
    // The set-up hook runs once the loop has started; the page loads only after it, so no call is
    // dispatched before the hook has ended.
    auto* start = new Start{app.get(), &shell, main_window->id};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
          auto* s = static_cast<Start*>(p);
          SetupSteps steps;
          steps.present_main_window = [s](bool k) { s->shell->present_main_window(k); };
          s->app->run_setup_hook(steps);
          if (auto* w = s->shell->find_by_id(s->main_id)) s->shell->load_start_page(*w);
          return G_SOURCE_REMOVE;
        },
        start, [](gpointer p) { delete static_cast<Start*>(p); });
    // The system's stop request ends the loop the same way an exit request does.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          sig,
          [](gpointer p) -> gboolean {
            static_cast<shell::Shell*>(p)->quit(0, false);
            return G_SOURCE_REMOVE;
          },
          &shell);
    }
    gtk_main();
    code = shell.exit_code();
    restart = shell.restart_requested();
    // The back end ends while the shell it answers through still exists: its threads may hold
    // the shell (updater checks) and the context, and none may outlive either. Replies they still
    // post to the loop are never run.
    app->shutdown();
  }
  app.reset();
  std::fflush(stdout);
  if (restart) {
    execv("/proc/self/exe", saved_argv.data());
    std::fprintf(stderr, "Restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  return code;
}
