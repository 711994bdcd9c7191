#include "app/application.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "app/register_all.hpp"
#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/env.hpp"
#include "base/private_dir.hpp"
#include "base/text.hpp"
#include "database/database_manager.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "modules/kiosk/services/discovery_responder.hpp"
#include "modules/kiosk/services/pairing_store.hpp"
#include "modules/models/services/model_download.hpp"
#include "modules/robot/services/rename_journal.hpp"
#include "modules/setup/services/kiosk_update_journal.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "platform/adopted_children.hpp"
#include "platform/process.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/http/http_client.hpp"
#include "services/log/log_folder.hpp"
#include "services/runs/run_journal.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor {

namespace {
// Unicode white space trimmed, ASCII letters lowered, everything else kept.
std::string trim_lower(std::string_view raw) { return ascii_lower(trim_unicode(raw)); }

}  // namespace

bool detect_kiosk_mode(const std::optional<std::string>& env, int argc, const char* const* argv) {
  if (env) {
    const std::string v = trim_lower(*env);
    if (v == "1" || v == "yes" || v == "true" || v == "kiosk") return true;
  }
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::string_view(argv[i]) == "--kiosk") return true;
  }
  return false;
}

bool detect_kiosk_mode_from_environment(int argc, const char* const* argv) {
  // A value that is not text counts as unset.
  return detect_kiosk_mode(env_text("TANDRELL_APP_MODE"), argc, argv);
}

void print_mode_line(bool kiosk) {
  write_console_line(stdout, kiosk ? "kiosk_detected=true" : "kiosk_detected=false");
  std::fflush(stdout);
}

std::unique_ptr<Application> Application::create(bool kiosk, std::shared_ptr<EventSink> events) {
  // What a run leaves when its guard is killed alone comes to us, not to init, so its end can find it.
  if (auto adopted = adopt_orphans(); !adopted)
    log_diagnostic("Cannot take the orphans of the program's children: {}", adopted.error());
  std::unique_ptr<Application> app(new Application());
  app->m_context = std::make_unique<AppContext>(kiosk, std::move(events));
  register_all(app->m_table, app->m_context->states());
  app->m_dispatcher = std::make_unique<Dispatcher>(*app->m_context, app->m_table);
  return app;
}

Application::~Application() { shutdown(); }

void Application::run_setup_hook(const SetupSteps& steps) {
  if (m_setup_done) return;
  m_setup_done = true;
  // 1. Base folder: the robot-side project folder in kiosk mode, else the app data folder when known.
  if (kiosk()) {
    m_context->base_dir().set(directory::KIOSK_PROJECT_DIR);
  } else if (auto dir = m_context->app_data_dir()) {
    m_context->base_dir().set(*dir);
  }
  // 2. Database, waited for before anything else runs.
  init_database();
  // 2b. What an earlier start left unfinished when it ended without warning (a crash, a kill): its
  // runs are ended, its nickname changes completed and its kiosk update put back, before any command
  // can touch them.
  finish_interrupted_work();
  // 3. Main window for the mode (the shell's part).
  if (steps.present_main_window) steps.present_main_window(kiosk());
  // 4. AppMode; a second registration is not an error here.
  (void)m_context->states().manage(std::make_shared<AppMode>(AppMode{kiosk()}));
  // 5. Kiosk only: the discovery responder.
  if (kiosk()) start_discovery_responder();
  std::fflush(stdout);
  std::fflush(stderr);
}

void Application::start_setup_hook(std::function<void()> done, std::function<void()> hold_back) {
  if (m_setup_thread.joinable()) return;
  if (m_setup_done) {
    // Nothing left to wait for: what waits on `done` goes on now.
    if (done) done();
    return;
  }
  m_setup_thread = std::thread([this, done = std::move(done), hold_back = std::move(hold_back)] {
    if (hold_back) hold_back();
    run_setup_hook();
    if (done) done();
  });
}

namespace {

// A start does not wait long for another program's lock: the window comes up, and the file is
// retried in the background.
constexpr std::chrono::milliseconds START_LOCK_WAIT{1'000};
constexpr std::chrono::milliseconds BACKGROUND_LOCK_WAIT{0};

void finish_interrupted_renames(DatabaseManager& db) {
  const auto renames = robot::recover_nickname_renames(*db.connection());
  if (renames.journals > 0) {
    log_diagnostic("Finished {} interrupted nickname change(s): {} undone, {} completed", renames.journals,
                   renames.rolled_back, renames.rolled_forward);
  }
  for (const auto& failure : renames.failures) log_diagnostic("{}", failure);
}

void database_opened(AppContext& context, const std::shared_ptr<DatabaseManager>& manager) {
  if (const auto& kept = manager->set_aside()) {
    log_diagnostic(
        "Database file {} failed its integrity check: kept it as {} "
        "and started a new database",
        kept->original.c_str(), kept->kept_at.c_str());
  }
  if (manager->read_only()) {
    log_diagnostic("Database opened read-only: {}", manager->connection()->read_only_write_text());
  }
  write_console_line(stdout, "Database initialized successfully");
  (void)context.states().manage(manager);
  write_console_line(stdout, "Database manager added to app state");
  std::fflush(stdout);
  // Desktop only, and nothing waits for it: a service that is down never holds up the start.
  if (!context.kiosk() && !manager->read_only())
    (void)dataset_sync::start_dataset_sync_startup(context, manager->connection());
}

}  // namespace

void Application::init_database() {
  // Database step: build DatabaseManager (its connection runs on a thread of its own) and block until
  // it is done. On success print "Database initialized successfully", manage it, print "Database
  // manager added to app state", and on desktop start the dataset-sync start-up task (detached). On
  // failure print "Failed to initialize database: {}" to stderr and go on without it.
  // The cause is kept for every database command's answer and the page's notice.
  auto manager = db::database_manager_new(*m_context, db::OpenOptions{START_LOCK_WAIT});
  if (!manager && db::is_lock_failure(manager.error())) {
    log_diagnostic("{}; waiting for it in the background", manager.error());
    wait_for_database();
    return;
  }
  if (!manager) {
    log_diagnostic("Failed to initialize database: {}", manager.error());
    (void)m_context->states().manage(
        std::make_shared<db::DatabaseStartFailure>(db::DatabaseStartFailure{manager.error()}));
    return;
  }
  database_opened(*m_context, *manager);
}

void Application::wait_for_database() {
  auto waiting = std::make_shared<db::DatabaseWaiting>();
  (void)m_context->states().manage(waiting);
  AppContext& context = *m_context;
  const bool started = context.threads().start([&context, waiting](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
      auto manager = db::database_manager_new(context, db::OpenOptions{BACKGROUND_LOCK_WAIT});
      if (!manager && db::is_lock_failure(manager.error())) {
        std::unique_lock lock(mutex);
        pause.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
        continue;
      }
      if (!manager) {
        log_diagnostic("Failed to initialize database: {}", manager.error());
        (void)context.states().manage(
            std::make_shared<db::DatabaseStartFailure>(db::DatabaseStartFailure{manager.error()}));
      } else {
        // What an earlier start left is finished before any command can reach the database.
        if (!(*manager)->read_only()) {
          (void)runs::end_runs_left_by_gone_instances(*manager);
          finish_interrupted_renames(**manager);
        }
        database_opened(context, *manager);
      }
      waiting->waiting.store(false);
      return;
    }
  });
  if (!started) waiting->waiting.store(false);
}

void Application::finish_interrupted_work() {
  // What private writers a kill cut short left behind (a password, a token, a passphrase).
  (void)environment::remove_stale_settings_temps();
  remove_private_dir_leftovers();
  kiosk::remove_pairing_leftovers();
  auto db = m_context->states().get<DatabaseManager>();
  const auto runs = runs::end_runs_left_by_gone_instances(db);
  if (runs.runs > 0) {
    log_diagnostic("Ended {} run(s) of an earlier start ({} process(es), {} still alive)", runs.runs, runs.processes,
                   runs.still_alive);
  }
  if (auto downloads = m_context->states().get<models::ModelDownloads>())
    models::tell_cut_short_download(*downloads, runs.left);
  // A kiosk update cut short: both checkouts go back before any command can read them.
  setup::finish_interrupted_kiosk_update(*m_context);
  if (!db || db->read_only()) return;
  finish_interrupted_renames(*db);
}

void Application::start_discovery_responder() {
  // On failure the program runs on without a responder (and without the battery poll).
  auto started = kiosk::start_discovery_responder(*m_context, m_context->states().get<kiosk::KioskHostProcess>());
  if (!started) log_diagnostic("Failed to start kiosk discovery responder: {}", started.error());
}

void Application::begin_close() {
  if (m_closing.exchange(true)) return;
  http::cancel_all_requests();
  // A hung helper (a network switch script, a scan, the untorque tool, the battery reader, a setup
  // step) must not hold the quit: each ends within the short grace, then its tree.
  end_helpers_for_exit();
}

bool Application::runs_live() const {
  auto supervisor = m_context->states().get<runs::RunSupervisor>();
  return supervisor && supervisor->any_live();
}

void Application::finish_runs() {
  begin_close();
  if (auto supervisor = m_context->states().get<runs::RunSupervisor>()) (void)supervisor->stop_all(*m_context);
}

void Application::end_runs_now() {
  begin_close();
  if (auto supervisor = m_context->states().get<runs::RunSupervisor>()) supervisor->end_now();
}

std::string Application::finishing_text() const {
  auto supervisor = m_context->states().get<runs::RunSupervisor>();
  if (!supervisor) return {};
  return runs::finishing_text(supervisor->finishing(), std::chrono::steady_clock::now());
}

void Application::shutdown() {
  if (m_shut_down) return;
  m_shut_down = true;
  // A set-up still under way ends first (it is bounded: a short lock wait, the migrations), so nothing
  // below races it and no file it writes is left half done.
  if (m_setup_thread.joinable()) m_setup_thread.join();
  // A setup tool still running (a package install may take most of an hour) is ended, not waited for.
  if (m_context) setup::cancel_setup_for_exit(*m_context);
  // Calls already queued still run and answer; nothing new reaches the sync thread.
  if (m_dispatcher) m_dispatcher->shutdown();
  if (!m_context) return;
  // The runs end through their own stops, whose watchdogs still need the thread group.
  if (auto supervisor = m_context->states().get<runs::RunSupervisor>()) (void)supervisor->stop_all(*m_context);
  // Then every background thread and pool task is ended and joined; the states stay until the
  // context itself goes.
  m_context->shutdown();
}

}  // namespace pelmor
