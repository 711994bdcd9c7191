// The runtime setup and update commands: thin handlers over the setup services. The long ones run
// on the async runtime's pool; desktop_setup_start hands its work over and answers at once.
#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text.hpp"
#include "command/register_commands.hpp"
#include "modules/setup/controllers/register_kiosk_update.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/runtime_setup.hpp"
#include "modules/setup/services/setup_operation.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/uv_provisioning.hpp"
#include "services/http/http_client.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor {

namespace {

// The setup feature's shared state: the HTTP client, the folder of the packaged uv and the setup state.
struct SetupServices {
  static constexpr const char* STATE_NAME = "SetupServices";
  std::shared_ptr<http::HttpClient> http;
  std::filesystem::path resources;
  std::shared_ptr<setup::SetupState> state;
};

setup::SetupEnv env_of(AppContext& app, const SetupServices& s) {
  return setup::SetupEnv{app, *s.state, s.http, s.resources, {}};
}

constexpr std::string_view DESKTOP_BUSY = "A desktop runtime operation is already running.";

Answer done(const Result<void>& r) {
  PELMOR_TRY_VOID(r);
  return Json(nullptr);
}

// An operation's cancel is the task's abnormal end; so is an exception out of the service, which the
// dispatcher's catch-all tells in the same words (task_panicked).
template <class F>
Answer as_task(setup::SetupState& state, F&& f) {
  Answer a = f();
  if (!a && a.error() == setup::SETUP_CANCELLED_TEXT)
    return std::unexpected(setup::setup_task_cancelled(setup::next_setup_task_number(state)));
  return a;
}
AbnormalEnd task_panicked(const std::shared_ptr<setup::SetupState>& state) {
  return [state](const char* what) { return setup::setup_task_panicked(setup::next_setup_task_number(*state), what); };
}
CommandSpec task_command(std::string name, std::vector<std::string> keys, Handler handler, AbnormalEnd words) {
  return {.name = std::move(name),
          .runs = Runs::Async,
          .arg_keys = std::move(keys),
          .handler = std::move(handler),
          .abnormal_end = std::move(words)};
}

// The commands that change the runtime's folders: each holds the setup operation for its whole run,
// as another process (or a running operation of this one) may be changing the same folders.
template <class F>
Answer in_operation(Invocation& inv, const SetupServices& services, F&& run) {
  return as_task(*services.state, [&]() -> Answer {
    const auto op = PELMOR_TRY(setup::open_setup_operation(inv.app(), DESKTOP_BUSY));
    auto env = env_of(inv.app(), services);
    return done(run(env, op));
  });
}

}  // namespace

void register_setup(Registrar& r) {
  auto services = std::make_shared<SetupServices>();
  services->http = http::make_curl_client();
  if (auto res = setup::resource_dir()) services->resources = *res;
  services->state = std::make_shared<setup::SetupState>();
  r.state(services);
  r.state(services->state);
  r.state(std::make_shared<runs::UvResolverState>(runs::UvResolverState{setup::setup_uv_resolver}));

  const AbnormalEnd panicked = task_panicked(services->state);
  r.command(task_command(
      "setup_check", {},
      [services](Invocation& inv) -> Answer {
        return as_task(*services->state, [&]() -> Answer {
          auto result = PELMOR_TRY(setup::check_runtime_setup(inv.app()));
          return setup::encode(result);
        });
      },
      panicked));

  r.command(task_command(
      "setup_run", {"force"},
      [services](Invocation& inv) -> Answer {
        auto force = PELMOR_TRY(inv.opt_arg<bool>("force"));
        return in_operation(inv, *services, [&](auto& env, const auto& op) {
          return setup::ensure_runtime_setup(env, op, force.value_or(false));
        });
      },
      panicked));

  r.command(task_command(
      "setup_reset", {},
      [services](Invocation& inv) -> Answer {
        return in_operation(inv, *services,
                            [](auto& env, const auto& op) { return setup::reinstall_newest_runtime(env, op); });
      },
      panicked));

  r.command(task_command(
      "setup_desktop_extras_check", {},
      [services](Invocation& inv) -> Answer {
        return as_task(*services->state, [&]() -> Answer {
          auto env = env_of(inv.app(), *services);
          auto result = PELMOR_TRY(setup::check_desktop_extras(env));
          return setup::encode(result);
        });
      },
      panicked));

  r.command(task_command(
      "setup_desktop_extras_run", {},
      [services](Invocation& inv) -> Answer {
        return in_operation(inv, *services,
                            [](auto& env, const auto& op) { return setup::install_desktop_extras(env, op); });
      },
      panicked));

  r.command(task_command(
      "check_lerobot_update", {},
      [services](Invocation& inv) -> Answer {
        return as_task(*services->state, [&]() -> Answer {
          auto env = env_of(inv.app(), *services);
          return setup::encode(setup::check_runtime_update(env, setup::read_release_sources()));
        });
      },
      panicked));

  r.command({"desktop_setup_start", Runs::Sync, {"action", "force"}, [services](Invocation& inv) -> Answer {
               auto action = PELMOR_TRY(inv.arg<std::string>("action"));
               auto force = PELMOR_TRY(inv.opt_arg<bool>("force")).value_or(false);
               // "cancel" ends the setup operation that runs (one of these or setup_run, setup_reset,
               // setup_desktop_extras_run); with none running there is nothing to do.
               if (action == "cancel") {
                 services->state->tools.request_cancel();
                 return Json(nullptr);
               }
               if (action != "repair" && action != "update") {
                 return std::unexpected(fmt::format("Unsupported desktop runtime action: {}", action));
               }
               // The lock first: a second process answers busy before this one's record changes.
               auto op = std::make_shared<const setup::SetupOperation>(
                   PELMOR_TRY(setup::open_setup_operation(inv.app(), DESKTOP_BUSY)));
               PELMOR_TRY_VOID(services->state->desktop.begin(action));
               AppContext& app = inv.app();
               app.spawn([&app, services, action, force, op] {
                 auto env = env_of(app, *services);
                 setup::run_desktop_runtime_action(env, *op, action, force);
               });
               return Json(nullptr);
             }});

  r.command({"desktop_setup_progress", Runs::Sync, {}, [services](Invocation&) -> Answer {
               return setup::encode(services->state->desktop.snapshot());
             }});

  register_kiosk_update(r, services->http, services->state);
}

}  // namespace pelmor
