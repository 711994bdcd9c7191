// The kiosk update commands: the two update commands begin the one update, hand the work to the
// async runtime's pool and answer at once; the front end follows it through kiosk_update_progress.
#include "modules/setup/controllers/register_kiosk_update.hpp"

#include "command/command_table.hpp"
#include "modules/setup/services/kiosk_update_progress.hpp"
#include "modules/setup/services/kiosk_update_service.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/setup_state.hpp"

namespace pelmor {

namespace {

Answer start_update(Invocation& inv, const std::shared_ptr<http::HttpClient>& http,
                    const std::shared_ptr<setup::SetupState>& state, std::string action) {
  // Held until the work ends, so another process of this user answers busy meanwhile.
  auto lock = std::make_shared<setup::SetupOperationLock>(
      PELMOR_TRY(setup::lock_setup_operation(inv.app(), "A kiosk update is already running.")));
  auto sources = setup::read_kiosk_sources();
  PELMOR_TRY_VOID(state->kiosk.begin(action));
  AppContext& app = inv.app();
  // The kiosk host is not started while the update runs (the gate is the kiosk's shared state).
  auto gate = app.states().get<hand_offs::KioskUpdateGate>();
  if (gate) gate->running = true;
  app.spawn([&app, http, state, action = std::move(action), lock, gate, sources = std::move(sources)] {
    setup::run_kiosk_update_action(setup::KioskUpdateEnv{app.events(), *http, *state, app.base_dir(), sources, gate},
                                   action);
  });
  return Json(nullptr);
}

}  // namespace

void register_kiosk_update(Registrar& r, const std::shared_ptr<http::HttpClient>& http,
                           const std::shared_ptr<setup::SetupState>& state) {
  // "force" is the check a person asked for: the listings are asked anew, not told a held failure.
  r.command({.name = "kiosk_update_check",
             .runs = Runs::Async,
             .arg_keys = {"force"},
             .handler = [http, state](Invocation& inv) -> Answer {
               const auto force = PELMOR_TRY(inv.opt_arg<bool>("force"));
               const auto ask = force.value_or(false) ? setup::TagAsk::Anew : setup::TagAsk::Cached;
               auto result = PELMOR_TRY(
                   setup::check_kiosk_updates(inv.app().base_dir(), *state, *http, setup::read_kiosk_sources(), ask));
               return setup::encode(result);
             },
             .abnormal_end =
                 [](const char* what) { return task_panicked_text("Kiosk update check failed", std::nullopt, what); }});

  r.command({"kiosk_update_progress", Runs::Sync, {}, [state](Invocation&) -> Answer {
               return setup::encode(state->kiosk.snapshot());
             }});

  r.command({"kiosk_setup_update", Runs::Sync, {}, [http, state](Invocation& inv) -> Answer {
               return start_update(inv, http, state, "app");
             }});

  r.command({"kiosk_setup_repair", Runs::Sync, {}, [http, state](Invocation& inv) -> Answer {
               return start_update(inv, http, state, "modules");
             }});
}

}  // namespace pelmor
